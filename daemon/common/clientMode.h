#pragma once

#include <cstdint>

namespace zvproxy {

// The client mode as the start document and the relay handshake name it:
// 6 "nfs", 7 "hook", 8 "vpn", 9 "wfp", 13 "ntkernel"; any other "Unknown".
const char* modeTypeName(int32_t mode);

}  // namespace zvproxy
