// The management socket's request datagram, and the session documents the console reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/management/managementConsole.h"
#include "daemon/management/managementRequest.h"

// Aborts when an accepted request does not build back to exactly the input, or when four bytes or
// more are refused; the session reader then gets the same input either way.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto request = zvproxy::parseManagementRequest(std::span<const uint8_t>(data, size));
    if (request) {
        const auto again = zvproxy::emitManagementRequest(*request);
        // The sizes are compared first, so memcmp stays inside the rebuilt request.
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) {
            std::abort();
        }
    } else if (size >= 4) {
        std::abort();
    }
    zvproxy::console::SessionDescription session;
    zvproxy::console::parseSessionJson(reinterpret_cast<const char*>(data), size, session);
    return 0;
}
