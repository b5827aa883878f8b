// The redirect listeners with real loopback sockets; the TCP flow case runs in
// a network namespace of its own, where a packet-filter rule redirects a
// connection to the listener as a firewall of the host would.

#include "daemon/redirect/redirectManager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

#include "daemon/common/clientConfigure.h"
#include "tests/rpc/peerNet.h"
#include "tests/rpc/rpcFakes.h"
#include "tests/session/logLines.h"

namespace zvproxy {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using rpctest::FakeTarget;
using rpctest::runUntil;

// The port is free again once the acceptor closes on return, and a listener can then bind it. The
// tests use the number for TCP and UDP alike.
uint16_t freePort() {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// The two callbacks decide and record: the first notes each destination it is asked about and
// answers with flowTag, the second notes each DNS payload it is shown and answers "local". Flows
// end in the fake target, whose outputs show what was received and can send an answer back.
class RedirectManagerTest : public ::testing::Test {
  protected:
    void start(const std::string& address = "127.0.0.1") {
        ClientConfigure* settings = ClientConfigure::instance();
        settings->resetToDefaults();
        settings->redirectAddress = address;
        settings->redirectPort = freePort();
        settings->gameId = 2048;
        io = boost::make_shared<boost::asio::io_context>();
        target = std::make_shared<FakeTarget>();
        manager = std::make_shared<RedirectManager>(
            io,
            [this](const std::shared_ptr<EndPointAdapter>&,
                   const std::shared_ptr<EndPointAdapter>& destination, uint32_t&, bool) {
                routed.push_back(destination->toString());
                return flowTag;
            },
            [this](const uint8_t* data, uint32_t length) {
                dnsSeen.emplace_back(reinterpret_cast<const char*>(data), length);
                return std::string("local");
            });
        // init() doesn't throw for an address it refuses; that shows in the log and in an empty
        // tcpEndpoint().
        manager->init();
        manager->setTarget(target);
    }
    void TearDown() override {
        if (manager) {
            manager->stop();
            // The condition is never true, so this runs the loop for the full 20 ms and lets
            // handlers cancelled by stop() finish while the manager still exists.
            runUntil(
                *io, [] { return false; }, std::chrono::milliseconds(20));
            manager.reset();
        }
        ClientConfigure::instance()->resetToDefaults();
    }
    udp::endpoint listener() const {
        return {boost::asio::ip::address_v4::loopback(), ClientConfigure::instance()->redirectPort};
    }
    // Non-blocking, so a receive inside a runUntil condition returns at once with an error and the
    // manager's loop goes on. peerIo is never run; its sockets only make direct calls.
    std::unique_ptr<udp::socket> udpPeer() {
        auto s =
            std::make_unique<udp::socket>(peerIo, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        s->non_blocking(true);
        return s;
    }

    zvtest::LogLines logs;
    boost::asio::io_context peerIo;
    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FakeTarget> target;
    std::shared_ptr<RedirectManager> manager;
    // Read again for each routing question, so changing it affects the next connection.
    std::string flowTag = "tunnel";
    std::vector<std::string> routed;
    std::vector<std::string> dnsSeen;
};

TEST_F(RedirectManagerTest, EveryDatagramIsADnsFlow) {
    start();
    auto peer = udpPeer();
    // Both come from the same socket, yet each becomes a flow and a session of its own: datagrams
    // aren't grouped by sender.
    peer->send_to(boost::asio::buffer(std::string("query-1")), listener());
    peer->send_to(boost::asio::buffer(std::string("query-2")), listener());
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 2; }));
    for (const auto& flow : target->flows) {
        // The destination is the DNS port on loopback, not the listener's own port that the
        // datagram was sent to.
        EXPECT_EQ(flow.destination.toString(), "127.0.0.1:53");
        EXPECT_EQ(flow.destination.getType(), "local");
        EXPECT_EQ(flow.destination.getTransportProtocol(), 17);
    }
    EXPECT_EQ(target->flows[0].output->received, "query-1");
    EXPECT_EQ(manager->sessionCount(), 2u);

    target->flows[1].output->answer("answer-2");
    char reply[64];
    udp::endpoint from;
    size_t n = 0;
    ASSERT_TRUE(runUntil(*io, [&] {
        boost::system::error_code error;
        n = peer->receive_from(boost::asio::buffer(reply), from, 0, error);
        return !error;
    }));
    EXPECT_EQ(std::string(reply, n), "answer-2");
    // DNS clients commonly drop replies from an address they didn't ask, so the answer must leave
    // through the listener.
    EXPECT_EQ(from, listener());
    // The DNS rules saw both queries and the answer.
    EXPECT_EQ(dnsSeen, (std::vector<std::string>{"query-1", "query-2", "answer-2"}));
}

// A DNS client closes its socket before the answer comes, and another user
// binds the same address and port: the late answer does not reach it.
TEST_F(RedirectManagerTest, LateAnswerDoesNotReachWhoeverTookTheAddress) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: a network namespace and another user";
    }
    // Must come before start(), since a socket belongs to the namespace it was created in.
    rpctest::FreshNetns net;
    start();
    auto asker = udpPeer();
    const uint16_t port = asker->local_endpoint().port();
    asker->send_to(boost::asio::buffer(std::string("query")), listener());
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 1; }));
    // Frees the port so that the child can bind it; its number was noted before.
    asker.reset();

    // The child's exit code tells the outcome: 10 means the bind failed, 11 that the late answer
    // arrived, 0 that nothing did.
    rpctest::NobodyChild newcomer([&](rpctest::NobodyChild& line) {
        boost::asio::io_context own;
        udp::socket socket(own);
        socket.open(udp::v4());
        boost::system::error_code error;
        socket.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
        if (error) {
            return 10;
        }
        socket.non_blocking(true);
        // The first signal means the port is taken again, and only then does the parent answer;
        // the second means the answer has been handled. The child waits 300 ms more before its one
        // non-blocking receive, which fails when nothing came.
        line.say();
        line.await();
        ::usleep(300 * 1000);
        char byte;
        socket.receive(boost::asio::buffer(&byte, 1), 0, error);
        return error ? 0 : 11;
    });
    ASSERT_EQ(newcomer.await(), '.');
    target->flows[0].output->answer("late answer");
    EXPECT_TRUE(logs.has("dropped, the asking socket is gone"));
    newcomer.say();
    EXPECT_EQ(newcomer.wait(), 0);
    // The namespace object ends with this body, before TearDown runs, so the manager is shut down
    // here while it still stands.
    manager->stop();
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(20));
    manager.reset();
}

TEST_F(RedirectManagerTest, StopEndsTheUdpLoop) {
    start();
    manager->stop();
    auto peer = udpPeer();
    boost::system::error_code error;
    // The error_code overload keeps a failing send from throwing; what counts is that no flow
    // appears.
    peer->send_to(boost::asio::buffer(std::string("late")), listener(), 0, error);
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(target->flows.empty());
    EXPECT_FALSE(manager->tcpEndpoint());
}

TEST_F(RedirectManagerTest, ConnectionWithoutARedirectedDestinationIsClosed) {
    start();
    tcp::socket peer(peerIo);
    // Connected straight to the listener, without a packet-filter rule, so the socket has no
    // original destination to look up.
    peer.connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), ClientConfigure::instance()->redirectPort));
    ASSERT_TRUE(runUntil(*io, [&] { return logs.has("get remote sockaddr failed"); }));
    peer.non_blocking(true);
    bool closed = false;
    ASSERT_TRUE(runUntil(*io, [&] {
        char byte;
        boost::system::error_code error;
        peer.read_some(boost::asio::buffer(&byte, 1), error);
        // Both an orderly end and a reset count as closed; would_block only means that nothing has
        // come yet.
        closed = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        return closed;
    }));
    EXPECT_TRUE(target->flows.empty());
}

TEST_F(RedirectManagerTest, ListensOnLoopbackOnly) {
    start("0.0.0.0");
    EXPECT_TRUE(
        logs.has("init redirect input failed, messgae:redirect address 0.0.0.0 is not a loopback address"));
    EXPECT_FALSE(manager->tcpEndpoint());
    // No UDP listener either.
    boost::asio::io_context probe;
    udp::socket socket(probe);
    socket.open(udp::v4());
    boost::system::error_code error;
    // This bind would fail with the address in use if a UDP socket of the manager held the port.
    socket.bind(listener(), error);
    EXPECT_FALSE(error);
}

TEST_F(RedirectManagerTest, ForeignUsersAreRefused) {
    start();
    const udp::endpoint to = listener();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id has been given up, the process may no longer
        // change its group.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        boost::asio::io_context io2;
        udp::socket s(io2, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        s.send_to(boost::asio::buffer(std::string("foreign")), to);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The manager's loop runs only now, with the child already gone; the datagram has waited in
    // the listener's socket.
    ASSERT_TRUE(runUntil(*io, [&] { return logs.has("refused, owner uid:"); }));
    EXPECT_TRUE(target->flows.empty());
}

// A connection that the packet filter redirected keeps its destination.
TEST_F(RedirectManagerTest, RedirectedConnectionIsRelayedToItsOriginalDestination) {
    if (geteuid() != 0 || std::system("command -v nft >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and nft (./pondrake deps installs it)";
    }
    // Moves the test's thread for good, as nothing moves it back. The new loopback starts down,
    // and the port and rule below exist only in there.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    const uint16_t port = freePort();
    const std::string rules =
        "nft add table ip zvredirect && nft add chain ip zvredirect out "
        "'{ type nat hook output priority -100; }' && nft add rule ip zvredirect out "
        "ip daddr 127.0.0.77 tcp dport 7007 redirect to :" +
        std::to_string(port);
    ASSERT_EQ(std::system(rules.c_str()), 0);
    ClientConfigure* settings = ClientConfigure::instance();
    start();
    // start() picked a port of its own; listen where the rule points instead.
    manager->stop();
    settings->redirectPort = port;
    manager = std::make_shared<RedirectManager>(
        io,
        [this](const std::shared_ptr<EndPointAdapter>&, const std::shared_ptr<EndPointAdapter>& destination,
               uint32_t&, bool) {
            routed.push_back(destination->toString());
            return flowTag;
        },
        [](const uint8_t*, uint32_t) { return std::string("local"); });
    target = std::make_shared<FakeTarget>();
    manager->init();
    manager->setTarget(target);

    tcp::socket peer(peerIo);
    peer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.77"), 7007));
    boost::asio::write(peer, boost::asio::buffer(std::string("hello")));
    ASSERT_TRUE(runUntil(
        *io, [&] { return !target->flows.empty() && target->flows[0].output->received == "hello"; }));
    EXPECT_EQ(target->flows[0].destination.toString(), "127.0.0.77:7007");
    EXPECT_EQ(routed, std::vector<std::string>{"127.0.0.77:7007"});

    target->flows[0].output->answer("back");
    peer.non_blocking(true);
    std::string got;
    ASSERT_TRUE(runUntil(*io, [&] {
        char chunk[64];
        boost::system::error_code error;
        const size_t n = peer.read_some(boost::asio::buffer(chunk), error);
        if (!error) {
            // TCP may deliver the answer in pieces, so they are gathered until it is complete.
            got.append(chunk, n);
        }
        return got == "back";
    }));

    // "block" closes the connection without a flow.
    flowTag = "block";
    tcp::socket blocked(peerIo);
    blocked.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.77"), 7007));
    blocked.non_blocking(true);
    ASSERT_TRUE(runUntil(*io, [&] {
        char byte;
        boost::system::error_code error;
        blocked.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }));
    // Still the one flow from the first connection.
    EXPECT_EQ(target->flows.size(), 1u);
}

}  // namespace
}  // namespace zvproxy
