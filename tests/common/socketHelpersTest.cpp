/*
 * Checks host lookup and the loopback UDP pairs, the pairs by passing real datagrams. A pair
 * arrives packed in one 64-bit value, which split() turns into two descriptors that the test then
 * uses and closes itself. Replies go through receive(), whose bounded wait turns a lost datagram
 * into a mismatched string instead of a hang.
 */
#include "daemon/common/socketHelpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zvproxy {
namespace {

// The first descriptor sits in the high 32 bits and the second in the low 32, so
// 0x0000000700000008 gives {7, 8}. A value of -1 gives {-1, -1}, which the ASSERT_GE checks catch.
std::pair<int, int> split(int64_t pair) {
    return {static_cast<int>(pair >> 32), static_cast<int>(pair & 0xFFFFFFFF)};
}

// Receives one datagram within a bounded wait.
std::string receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) {
        return "<timeout>";
    }
    char buffer[64];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
}

// Reads back the port the socket is bound to, in host byte order; it stays 0 if getsockname fails,
// because the address starts zeroed.
uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

TEST(SocketHelpersTest, HostsByName) {
    EXPECT_EQ(getHostsByName("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(getHostsByName("10.1.2.3"), std::vector<std::string>{"10.1.2.3"});
    std::vector<std::string> local = getHostsByName("localhost");
    ASSERT_FALSE(local.empty());
    for (const std::string& a : local) {
        EXPECT_EQ(a.rfind("127.", 0), 0u) << a;
    }
    EXPECT_TRUE(getHostsByName("no-such-host.invalid").empty());
    EXPECT_TRUE(getHostsByName("").empty());
}

TEST(SocketHelpersTest, HostsByNameFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the vector never reallocates and each thread writes its
    // own element without a lock.
    std::vector<std::vector<std::string>> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back(
            [&results, i] { results[i] = getHostsByName(i % 2 ? "localhost" : "127.0.0.2"); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_FALSE(results[i].empty());
        if (i % 2 == 0) {
            EXPECT_EQ(results[i], std::vector<std::string>{"127.0.0.2"});
        }
    }
}

TEST(SocketHelpersTest, LocalAddressAndMaskAreEmpty) {
    EXPECT_EQ(getLocalNetAddress(), "");
    EXPECT_EQ(getLocalNetMask(), "");
}

TEST(SocketHelpersTest, PairCarriesBothWays) {
    auto [first, second] = split(makeLoopbackUdpPair());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(send(first, "ping", 4, 0), 4);
    EXPECT_EQ(receive(second), "ping");
    ASSERT_EQ(send(second, "pong", 4, 0), 4);
    EXPECT_EQ(receive(first), "pong");
    close(first);
    close(second);
}

TEST(SocketHelpersTest, OneWayPairSecondHearsOtherSenders) {
    auto [first, second] = split(makeLoopbackUdpPairOneWay());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(send(first, "cmd", 3, 0), 3);
    EXPECT_EQ(receive(second), "cmd");

    // This socket is not part of the pair. Had the second socket been connected to the first, the
    // kernel would drop this datagram.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(localPort(second));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(other, "other", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    EXPECT_EQ(receive(second), "other");
    close(other);
    close(first);
    close(second);
}

}  // namespace
}  // namespace zvproxy
