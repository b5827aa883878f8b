// The least a user-space UDP hop can cost, for the data-path benchmark: a bare
// forwarder that takes datagrams on a local address, sends them on to one
// target from a socket of its own and sends the target's answers back to the
// last sender. Its thread never sleeps (non-blocking reads in a loop, no
// event loop, no parsing, no copies beyond the kernel's), so two of them in
// the places of the engine and the relay node show what any relay with two
// user-space hops costs on the machine at hand.
// With --sleep it waits in poll() for the next datagram instead, as a relay
// that does not spin must: the same two hops, with a wake-up on each.
//   zv-udp-forward LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT [--sleep]
// Prints "ready" once both sockets are up; ends at SIGINT or SIGTERM. Exit
// status 2 for bad arguments, 1 when a socket cannot be made.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "testbed/accel/forwarderArgs.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zv-udp-forward LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT [--sleep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in listenAt{};
    sockaddr_in target{};
    const bool sleeping = argc == 6 && std::strcmp(argv[5], "--sleep") == 0;
    if ((argc != 5 && !sleeping) || !zvtest::addressOf(argv[1], argv[2], listenAt) ||
        !zvtest::addressOf(argv[3], argv[4], target)) {
        return usage();
    }
    const int front = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int back = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (front < 0 || back < 0 ||
        ::bind(front, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0 ||
        ::connect(back, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        std::perror("zv-udp-forward");
        return 1;
    }
    zvtest::stopOnSignals();
    std::printf("ready\n");
    std::fflush(stdout);

    std::array<char, 65536> buffer{};
    sockaddr_in sender{};
    bool haveSender = false;
    while (zvtest::g_forwarderStop == 0) {
        if (sleeping) {
            pollfd ready[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
            if (::poll(ready, 2, 200) <= 0) {
                continue;
            }
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(front, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n >= 0 && fromLength == sizeof from) {
            sender = from;
            haveSender = true;
            ::send(back, buffer.data(), static_cast<size_t>(n), 0);
        }
        n = ::recv(back, buffer.data(), buffer.size(), 0);
        if (n >= 0 && haveSender) {
            ::sendto(front, buffer.data(), static_cast<size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&sender), sizeof sender);
        }
    }
    ::close(front);
    ::close(back);
    return 0;
}
