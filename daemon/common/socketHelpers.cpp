#include "daemon/common/socketHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace zvproxy {

namespace {

// unique_ptr skips its deleter for null, so freeaddrinfo runs only on a real list.
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Port "0" leaves the choice of port to the later bind; null on failure.
AddrInfoPtr resolveLoopback() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* result = nullptr;
    if (getaddrinfo("127.0.0.1", "0", &hints, &result) != 0 || result == nullptr) {
        return nullptr;
    }
    return AddrInfoPtr(result);
}

// Opens a UDP socket bound to a system-chosen loopback port and writes the
// bound address back into the resolution. -1 on failure, nothing left open.
int openBound(addrinfo* info) {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    socklen_t length = info->ai_addrlen;
    // After a bind to port 0 only getsockname tells the real port; without it the peer would be
    // connected to port 0.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, info->ai_addr, info->ai_addrlen) != 0 || getsockname(fd, info->ai_addr, &length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t makePair(bool bothWays) {
    AddrInfoPtr firstAddress = resolveLoopback();
    if (!firstAddress) {
        return -1;
    }
    int first = openBound(firstAddress.get());
    if (first < 0) {
        return -1;
    }
    // Needs a resolution of its own: openBound wrote the first socket's port into firstAddress, so
    // binding from that again would ask for the same port.
    AddrInfoPtr secondAddress = resolveLoopback();
    int second = secondAddress ? openBound(secondAddress.get()) : -1;
    if (second < 0) {
        close(first);
        return -1;
    }
    if (connect(first, secondAddress->ai_addr, secondAddress->ai_addrlen) != 0 ||
        (bothWays && connect(second, firstAddress->ai_addr, firstAddress->ai_addrlen) != 0)) {
        close(first);
        close(second);
        return -1;
    }
    // Descriptors 5 and 6 give 0x500000006. Neither is negative here, so the result can't be
    // mistaken for -1.
    return (static_cast<int64_t>(first) << 32) | static_cast<int64_t>(static_cast<uint32_t>(second));
}

}  // namespace

std::vector<std::string> getHostsByName(const std::string& name) {
    std::vector<std::string> hosts;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One entry per address instead of one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) {
        return hosts;
    }
    // Frees the whole list on return; the texts are copied out before that.
    AddrInfoPtr owner(result);
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET || it->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr || text[0] == '\0') {
            continue;
        }
        hosts.emplace_back(text);
    }
    return hosts;
}

std::string getLocalNetAddress() {
    return std::string();
}

std::string getLocalNetMask() {
    return std::string();
}

int64_t makeLoopbackUdpPair() {
    return makePair(true);
}

int64_t makeLoopbackUdpPairOneWay() {
    return makePair(false);
}

}  // namespace zvproxy
