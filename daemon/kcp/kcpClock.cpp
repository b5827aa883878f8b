/*
 * Reads the steady clock in milliseconds and lets the cast keep the low 32 bits.
 */
#include "daemon/kcp/kcpClock.h"

#include <chrono>

namespace zvproxy {

uint32_t kcpClockMs() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace zvproxy
