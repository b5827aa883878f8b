#pragma once
// What the benchmark's bare forwarders (zv-udp-forward, zv-tcp-forward) share:
// their addresses from the command line and the flag their signals set.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace zvtest {

// Set by SIGINT and SIGTERM once stopOnSignals() ran; the forwarder's loop ends.
inline volatile std::sig_atomic_t g_forwarderStop = 0;

inline void stopOnSignals() {
    std::signal(SIGINT, [](int) { g_forwarderStop = 1; });
    std::signal(SIGTERM, [](int) { g_forwarderStop = 1; });
}

// An IPv4 address and a port from their texts; false when either is not one.
inline bool addressOf(const char* ip, const char* port, sockaddr_in& out) {
    char* end = nullptr;
    const long number = std::strtol(port, &end, 10);
    if (end == port || *end != '\0' || number <= 0 || number > 65535) {
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(number));
    return ::inet_pton(AF_INET, ip, &out.sin_addr) == 1;
}

}  // namespace zvtest
