/*
 * These tests start the RpcDivertManager singleton on a loopback UDP port, send it raw datagrams
 * and collect what its callback reports. The io_context runs only while a test calls await, so
 * callback and test share one thread and the list of received commands needs no lock. The manager,
 * the settings and the authorised user are process-wide, which is why each test ends by stopping
 * the manager and clearing the user.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/rpcDivertManager.h"
#include "platform/netlink/socketOwner.h"
#include "tests/divert/testSupport.h"
#include "tests/session/logLines.h"

using zvproxy::RpcDivertManager;
using zvproxy::Singleton;

namespace {

// Binds to port 0 so that the kernel picks a number, reads it back, and closes the socket so that
// the manager can bind it. Nothing reserves the number after that.
uint16_t freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class DivertSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        port = freeUdpPort();
        auto* c = Singleton<zvproxy::ClientConfigure>::instance();
        c->divertRpcAddress = "127.0.0.1";
        c->divertRpcPort = port;
    }
    // The manager outlives the fixture and its callback captures this, so it is stopped before the
    // members go away. Clearing the authorised user keeps one test's user from being admitted in
    // the next.
    void TearDown() override {
        Singleton<RpcDivertManager>::instance()->stop();
        zvproxy::setAuthorisedLocalPeer(std::nullopt);
        for (int fd : senders) {
            ::close(fd);
        }
    }

    sockaddr_in target() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }
    // The sending socket stays open until the test ends: its owner is looked
    // up when the datagram is read.
    void send(const std::vector<uint8_t>& bytes) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in addr = target();
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        senders.push_back(fd);
    }
    // Sends as another user, from a child process that keeps its socket
    // until told to end (by the returned pipe, whose closing ends it).
    pid_t sendAs(uid_t uid, const std::vector<uint8_t>& bytes, int* release) {
        // sent carries one byte from the child once its datagram is out or has failed, so the
        // caller knows the order of datagrams. done carries no data and only blocks the child
        // until the parent closes its write end.
        int sent[2];
        int done[2];
        if (::pipe(sent) != 0 || ::pipe(done) != 0) {
            return -1;
        }
        const sockaddr_in addr = target();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(sent[0]);
            ::close(done[1]);
            char ok = 0;
            // The group is changed first, because after setuid has given up root the setgid call
            // would no longer be permitted.
            if (::setgid(65534) == 0 && ::setuid(uid) == 0) {
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                if (fd >= 0 &&
                    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                             sizeof(addr)) == static_cast<ssize_t>(bytes.size())) {
                    ok = 1;
                }
            }
            (void)!::write(sent[1], &ok, 1);
            char ignored;
            (void)!::read(done[0], &ignored, 1);
            ::_exit(ok ? 0 : 1);
        }
        ::close(sent[1]);
        ::close(done[0]);
        char ok = 0;
        // If the child dies before reporting, the read returns end of file, which counts as a
        // failure just as a zero byte does. That works because the parent has already closed its
        // own copy of the write end.
        const bool reported = ::read(sent[0], &ok, 1) == 1 && ok == 1;
        ::close(sent[0]);
        *release = done[1];
        return reported ? child : -1;
    }
    // The pipe is closed before waiting: the child blocks on it, so waitpid would otherwise not
    // return.
    static void finish(pid_t child, int release) {
        ::close(release);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    std::vector<int> senders;
    // Runs the io_context until count commands arrived or two seconds passed.
    void await(size_t count) {
        // count is the total received since the test began, not the number still to come, so a
        // later call has to include the earlier commands.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
            io->run_one_for(std::chrono::milliseconds(20));
        }
    }

    divertTest::SettingsGuard guard;
    uint16_t port = 0;
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::vector<std::pair<uint32_t, std::string>> received;
};

TEST_F(DivertSocket, CommandsRouteAddressesLocal) {
    auto* manager = Singleton<RpcDivertManager>::instance();
    manager->start(io, [this](uint32_t a, const std::string& tag) { received.emplace_back(a, tag); });
    ASSERT_TRUE(manager->isStarted());
    // A second start changes nothing, not even the callback.
    manager->start(io, [](uint32_t, const std::string&) { FAIL() << "replaced callback called"; });

    // A command is a type in little-endian order followed by an IPv4 address in network order: 5,
    // 0, 0, 0 is type 5 and 10, 0, 0, 1 is 0x0A000001. With the type bytes reversed the value
    // becomes 5 * 16777216 = 83886080.
    send({5, 0, 0, 0, 10, 0, 0, 1});
    send({0, 0, 0, 5, 10, 0, 0, 2});                          // unknown type 83886080
    send({5, 0, 0, 0, 10, 0, 0});                             // 7 bytes: length error
    send({5, 0, 0, 0, 10, 0, 0, 3, 0xAA, 0xBB, 0xCC, 0xDD});  // extra bytes ignored
    // Only the two valid commands are counted. The last one sent is valid and datagrams are read
    // in order, so by then the two bad ones have been read and dropped.
    await(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::make_pair(0x0A000001u, std::string("local")));
    EXPECT_EQ(received[1], std::make_pair(0x0A000003u, std::string("local")));

    // Stopped, the port is free again at once and a new start binds it.
    manager->stop();
    EXPECT_FALSE(manager->isStarted());
    manager->start(io, [this](uint32_t a, const std::string& tag) { received.emplace_back(a, tag); });
    ASSERT_TRUE(manager->isStarted());
    send({5, 0, 0, 0, 10, 0, 0, 4});
    await(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].first, 0x0A000004u);
}

// Any local user can reach the loopback port; only root's and the app user's
// commands change routing.
TEST_F(DivertSocket, CommandsOfOtherUsersAreDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to send as another user";
    }
    constexpr uid_t kNobody = 65534;
    auto* manager = Singleton<RpcDivertManager>::instance();
    zvtest::LogLines log;
    manager->start(io, [this](uint32_t a, const std::string& tag) { received.emplace_back(a, tag); });
    ASSERT_TRUE(manager->isStarted());

    int release = -1;
    const pid_t child = sendAs(kNobody, {5, 0, 0, 0, 10, 0, 0, 7}, &release);
    ASSERT_GT(child, 0);
    // Datagrams are read in order: once root's command is in, nobody's was read before it.
    send({5, 0, 0, 0, 10, 0, 0, 8});
    await(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, 0x0A000008u);
    EXPECT_TRUE(log.has("sender user 65534 is not authorised"));
    finish(child, release);

    // The app's user is admitted.
    zvproxy::setAuthorisedLocalPeer(kNobody);
    // The manager was not restarted after the user was authorised, so the setting is consulted as
    // datagrams are read and not fixed at start.
    const pid_t app = sendAs(kNobody, {5, 0, 0, 0, 10, 0, 0, 9}, &release);
    ASSERT_GT(app, 0);
    await(2);
    finish(app, release);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].first, 0x0A000009u);
}

TEST_F(DivertSocket, OnlyLoopbackAddressesAreBound) {
    auto* manager = Singleton<RpcDivertManager>::instance();
    auto* c = Singleton<zvproxy::ClientConfigure>::instance();
    // Covers the IPv4 and IPv6 wildcards, a non-loopback address and a text that is no address.
    // start must return without throwing and leave the manager stopped.
    for (const char* address : {"0.0.0.0", "192.0.2.1", "::", "not an address"}) {
        SCOPED_TRACE(address);
        c->divertRpcAddress = address;
        manager->start(io, [](uint32_t, const std::string&) {});
        EXPECT_FALSE(manager->isStarted());
    }
    c->divertRpcAddress = "";
    manager->start(io, [](uint32_t, const std::string&) {});
    EXPECT_FALSE(manager->isStarted());
}

TEST_F(DivertSocket, PortTakenByAnotherSocketIsNotShared) {
    // Without address reuse a second listener on the same port cannot bind.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // On Linux two UDP sockets can share a port when both set SO_REUSEADDR. With the option set on
    // this one, the failed start shows that the manager does not set it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    zvtest::LogLines log;
    auto* manager = Singleton<RpcDivertManager>::instance();
    manager->start(io, [](uint32_t, const std::string&) {});
    EXPECT_FALSE(manager->isStarted());
    // The log names the port and whose program holds it.
    EXPECT_TRUE(
        log.has("initial divert rpc failed , message:divert rpc port 127.0.0.1:" + std::to_string(port) +
                " is already in use by another program of user " + std::to_string(::geteuid())));
    ::close(fd);
}

}  // namespace
