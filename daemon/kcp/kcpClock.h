#pragma once

#include <cstdint>

namespace zvproxy {

// Milliseconds for driving a KCP control block: a monotonic count truncated to
// 32 bits. KCP compares its times by signed distance, so the wrap every 49 days
// is harmless, whereas a wall clock stepped by the system would stall
// retransmission or flush everything at once.
uint32_t kcpClockMs();

}  // namespace zvproxy
