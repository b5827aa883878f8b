// The divert-mode data plane with real loopback sockets: a test peer speaks
// the rpc formats to the listener and the UDP socket, and a fake message
// target hands every new flow an output that records what it gets.

#include "daemon/rpc/rpcManager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/rpc/rpcWire.h"
#include "platform/netlink/socketOwner.h"
#include "tests/rpc/rpcFakes.h"
#include "tests/session/logLines.h"

namespace zvproxy {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using rpctest::FakeTarget;
using rpctest::runUntil;

// The configured game. Flows whose own game has no filter are served under this id.
constexpr uint32_t kGame = 2048;
// No routing rule names this address, so it takes the default outTag, "tunnel".
constexpr uint32_t kGameServer = 0x0AC90202u;  // 10.201.2.2
constexpr uint32_t kLanServer = 0x0AC90203u;   // 10.201.2.3, routed direct
constexpr uint32_t kBlocked = 0x0AC90209u;     // 10.201.2.9, refused

// The text names no game_id, so it is filed under the configured game; FiltersPerGame removes it
// again by deleting game 2048.
const char* kDivert = R"({"divert":{"apiVersion":"2",
  "dns":{"servers":[{"outTag":"local","domains":["lan.example"]}],"defaultOutTag":"tunnel"},
  "routing":{"rules":[{"outTag":"local","ip":["10.201.2.3/32"]},{"outTag":"block","ip":["10.201.2.9/32"]}],
             "defaultOutTag":"tunnel"}}})";

// Builds the 16-byte request that opens a flow or, in addressed mode, precedes each datagram. The
// tests use action 0 to bind, 1 for addressed UDP and 4 for ICMP. The parameter order differs from
// the field order, where kind comes first.
std::string header(uint32_t action, uint32_t address, uint16_t port, uint32_t gameId = kGame,
                   uint8_t kind = 0, uint8_t socketType = 0) {
    const auto bytes = RpcBindRequest{kind, action, port, address, gameId, socketType}.toBytes();
    return std::string(bytes.begin(), bytes.end());
}

// Builds a DNS query for one A record. "who.lan.example" becomes 3 "who" 3 "lan" 7 "example" and a
// closing zero, then type and class. The name must not be empty or end in a dot, since either
// would add an empty label that ends the name too early.
std::string dnsQuery(const std::string& name) {
    // The explicit length keeps the zero bytes, at which a plain literal would stop.
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        q.push_back(static_cast<char>(dot - start));
        q += name.substr(start, dot - start);
        // After the last label this moves start past the end of the name, which ends the loop.
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

// Runs one manager per test on real loopback sockets. The engine moves only while runUntil drives
// io; peerIo is never run, because the peer sockets are used through direct calls alone. A test
// therefore writes first and then drives io until the effect shows.
class RpcManagerTest : public ::testing::Test {
  protected:
    // Settings, target and divert table must be in place before init, which binds the sockets by
    // the settings and reports its result to the target.
    void SetUp() override {
        ClientConfigure* settings = ClientConfigure::instance();
        // The settings are one object for the whole process, so what an earlier test left behind
        // is cleared first.
        settings->resetToDefaults();
        settings->rpcAddress = "127.0.0.1";
        // Port 0 lets the system choose a free port, which is read back from the manager below.
        settings->rpcPort = 0;
        settings->gameId = kGame;
        setAuthorisedLocalPeer(std::nullopt);
        io = boost::make_shared<boost::asio::io_context>();
        target = std::make_shared<FakeTarget>();
        manager = std::make_shared<RpcManager>(io);
        manager->setTarget(target);
        ASSERT_TRUE(manager->setDivertConfig(kDivert));
        manager->init();
        ASSERT_TRUE(manager->tcpEndpoint());
        ASSERT_EQ(target->tunMessages, std::vector<uint32_t>{RPC_INPUT_READY});
        rpcTcp = *manager->tcpEndpoint();
        rpcUdp = *manager->udpEndpoint();
        // TCP and UDP share one port number; ForeignUsersAreRefused relies on this when it sends a
        // datagram to the TCP port.
        ASSERT_EQ(rpcTcp.port(), rpcUdp.port());
    }
    void TearDown() override {
        manager->stop();
        // The condition never holds, so the loop runs its full 20 ms. Handlers that stop()
        // cancelled can finish while the manager still exists.
        runUntil(
            *io, [] { return false; }, std::chrono::milliseconds(20));
        manager.reset();
        setAuthorisedLocalPeer(std::nullopt);
        ClientConfigure::instance()->resetToDefaults();
    }

    // Accepts a socket that is already bound, for tests that must know the local port beforehand.
    // The connect returns without io being driven because the kernel completes the handshake for a
    // listening socket.
    std::unique_ptr<tcp::socket> connectPeer(std::unique_ptr<tcp::socket> socket = nullptr) {
        if (!socket) {
            socket = std::make_unique<tcp::socket>(peerIo);
        }
        socket->connect(rpcTcp);
        // Reads must return at once when there is nothing, or drain would block the one thread
        // that also drives the engine.
        socket->non_blocking(true);
        return socket;
    }
    // Every call binds a port of its own, so the engine sees each of these sockets as a separate
    // peer.
    std::unique_ptr<udp::socket> udpPeer() {
        auto socket =
            std::make_unique<udp::socket>(peerIo, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        socket->non_blocking(true);
        return socket;
    }
    static void write(tcp::socket& socket, const std::string& bytes) {
        // Blocking mode lets the write finish in full; a non-blocking socket with a full send
        // buffer would make it throw.
        socket.non_blocking(false);
        boost::asio::write(socket, boost::asio::buffer(bytes));
        socket.non_blocking(true);
    }
    // Collects what the peer can read into `into`; sets eof when the engine closed.
    static void drain(tcp::socket& socket, std::string& into, bool* eof = nullptr) {
        // Reads until an error, and "would block" is the usual one. Bytes are appended, so a
        // caller can gather an answer over several calls. The eof flag is set but never cleared,
        // so it must be reset before it is used again.
        char chunk[4096];
        boost::system::error_code error;
        for (;;) {
            const size_t n = socket.read_some(boost::asio::buffer(chunk), error);
            if (error) {
                // A socket closed with unread data sends a reset instead of an orderly end, so
                // both count as closed.
                if (eof &&
                    (error == boost::asio::error::eof || error == boost::asio::error::connection_reset)) {
                    *eof = true;
                }
                return;
            }
            into.append(chunk, n);
        }
    }
    // An empty result stands for an error, for nothing waiting and for an empty datagram alike, so
    // waitDatagram can't wait for an empty one.
    static std::string receive(udp::socket& socket) {
        char chunk[4096];
        boost::system::error_code error;
        const size_t n = socket.receive(boost::asio::buffer(chunk), 0, error);
        return error ? std::string() : std::string(chunk, n);
    }
    bool waitDatagram(udp::socket& socket, std::string& into) {
        return runUntil(*io, [&] {
            into = receive(socket);
            return !into.empty();
        });
    }
    // Throws std::out_of_range when there is no such flow yet, which is why wait conditions look
    // at flows first. The pointer is null if the target refused the flow.
    std::shared_ptr<rpctest::FakeOutput> output(size_t i = 0) { return target->flows.at(i).output; }

    zvtest::LogLines logs;
    // Outlives the peer sockets, which are locals of the test bodies.
    boost::asio::io_context peerIo;
    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FakeTarget> target;
    std::shared_ptr<RpcManager> manager;
    tcp::endpoint rpcTcp;
    udp::endpoint rpcUdp;
};

TEST_F(RpcManagerTest, TcpBindRequestWithPayloadMakesTheFlowBothWays) {
    auto peer = connectPeer();
    // Header and payload arrive in one write, so the bytes after the first 16 must be passed on
    // and not lost with the header.
    write(*peer, header(0, kGameServer, 7007) + "hello");
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == "hello"; }));
    const auto& flow = target->flows[0];
    EXPECT_EQ(flow.destination.getAddressString(), "10.201.2.2");
    EXPECT_EQ(flow.destination.getPort(), 7007);
    EXPECT_EQ(flow.destination.getTransportProtocol(), 6);
    EXPECT_EQ(flow.destination.getType(), "tunnel");
    EXPECT_EQ(flow.gameId, kGame);
    EXPECT_TRUE(logs.has("tcp delay, gameid:2048, remote:10.201.2.2:7007"));
    // Once bound, the connection is no longer counted among those that wait for their request.
    EXPECT_EQ(manager->pendingTcpCount(), 0u);

    output()->answer("world");
    std::string got;
    // Besides the bytes reaching the peer, the flow must have called startReceive on its output,
    // which resumes counts.
    ASSERT_TRUE(runUntil(*io, [&] {
        drain(*peer, got);
        return got == "world" && output()->resumes > 0;
    }));
}

TEST_F(RpcManagerTest, BindRequestShapes) {
    // Exactly 16 bytes, then the payload later.
    auto whole = connectPeer();
    write(*whole, header(0, kLanServer, 80));
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 1; }));
    EXPECT_EQ(target->flows[0].destination.getType(), "local");
    write(*whole, "GET /");
    ASSERT_TRUE(runUntil(*io, [&] { return output(0)->received == "GET /"; }));

    // Split across writes: kept until whole.
    auto split = connectPeer();
    // The first byte is 0x5A instead of 0, and the request must bind all the same.
    const std::string request = header(0, kGameServer, 443, kGame, 0x5A);
    write(*split, request.substr(0, 7));
    // Gives the engine 50 ms to act on the seven bytes. After twelve of the sixteen there must
    // still be no second flow.
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(50));
    write(*split, request.substr(7, 5));
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(target->flows.size(), 1u);
    write(*split, request.substr(12) + "tls");
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 2 && output(1)->received == "tls"; }));
    EXPECT_EQ(target->flows[1].destination.getPort(), 443);

    // A bad action binds nothing; the same connection may then bind.
    auto bad = connectPeer();
    // Action 1 belongs to UDP. On a stream it is logged, its 16 bytes are dropped and the
    // connection stays open.
    write(*bad, header(1, kGameServer, 27015));
    ASSERT_TRUE(runUntil(*io, [&] { return logs.has("recv unrecognise rpc action:1"); }));
    EXPECT_EQ(target->flows.size(), 2u);
    write(*bad, header(0, kGameServer, 27015) + "again");
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 3 && output(2)->received == "again"; }));

    // Outputs without a socket all answer the same handle: every flow is kept.
    EXPECT_EQ(manager->sessionCount(), 3u);
}

TEST_F(RpcManagerTest, RefusedBindClosesTheConnection) {
    auto blocked = connectPeer();
    write(*blocked, header(0, kBlocked, 80) + "never");
    bool eof = false;
    std::string got;
    ASSERT_TRUE(runUntil(*io, [&] {
        drain(*blocked, got, &eof);
        return eof;
    }));
    // A blocked address is turned down by the routing rule before the target is asked for an
    // output.
    EXPECT_TRUE(target->flows.empty());
    EXPECT_EQ(manager->pendingTcpCount(), 0u);

    // No output for the flow: refused as well.
    target->refuse = true;
    auto noOutput = connectPeer();
    write(*noOutput, header(0, kGameServer, 80));
    // drain only ever sets the flag, so the value left by the first connection has to go.
    eof = false;
    ASSERT_TRUE(runUntil(*io, [&] {
        drain(*noOutput, got, &eof);
        return eof;
    }));
    // The fake target records the flow even when it refuses, so the log and the closed connection
    // are the evidence here, not an empty flow list.
    EXPECT_TRUE(logs.has("[tcp]: transporter get or seesion get failed ! game_id:2048"));
}

TEST_F(RpcManagerTest, PeerCloseEndsTheFlowAndTheSweepReleasesIt) {
    auto peer = connectPeer();
    write(*peer, header(0, kGameServer, 7007));
    ASSERT_TRUE(runUntil(*io, [&] { return manager->sessionCount() == 1; }));
    peer->close();
    ASSERT_TRUE(runUntil(*io, [&] { return output()->cancelled > 0; }));
    // Closing cancels the output, while releasing the session is the sweep's work. Calling the
    // sweep directly saves waiting for a timer.
    manager->sweepExpired();
    EXPECT_EQ(manager->sessionCount(), 0u);
    EXPECT_TRUE(logs.has("release rpc tcp session id:"));

    // A connection that goes before its bind request leaves nothing behind.
    auto early = connectPeer();
    write(*early, header(0, kGameServer, 7007).substr(0, 3));
    // Three bytes are too few for a request, so the connection stays pending until it closes.
    ASSERT_TRUE(runUntil(*io, [&] { return manager->pendingTcpCount() == 1; }));
    early->close();
    ASSERT_TRUE(runUntil(*io, [&] { return manager->pendingTcpCount() == 0; }));
}

TEST_F(RpcManagerTest, BindConnectAnnouncementIsEchoedAndBindsTheConnection) {
    auto tcpPeer = std::make_unique<tcp::socket>(peerIo);
    // Binding before connecting fixes the local port, which the announcement has to name before
    // the connection exists.
    tcpPeer->open(tcp::v4());
    tcpPeer->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const uint16_t localPort = tcpPeer->local_endpoint().port();

    auto announcer = udpPeer();
    const auto bytes = RpcBindConnect{kGame, 0, localPort, 7007, 0x7F000001u, kGameServer}.toBytes();
    // The added text shows that a longer datagram is accepted and returned in full.
    const std::string announce = std::string(bytes.begin(), bytes.end()) + "extra";
    announcer->send_to(boost::asio::buffer(announce), rpcUdp);
    std::string answer;
    ASSERT_TRUE(waitDatagram(*announcer, answer));
    std::string expected = announce;
    // The answer is the announcement itself with its second byte changed to 3.
    expected[1] = 3;
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(manager->pendingTcpCount(), 1u);
    EXPECT_EQ(manager->udpProxyCount(), 0u);

    // A second announcement for the port is answered but prepares nothing new.
    announcer->send_to(boost::asio::buffer(announce), rpcUdp);
    ASSERT_TRUE(waitDatagram(*announcer, answer));
    EXPECT_EQ(manager->pendingTcpCount(), 1u);

    auto peer = connectPeer(std::move(tcpPeer));
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 1; }));
    EXPECT_EQ(target->flows[0].destination.getPort(), 7007);
    // The connection was bound through its announced port, so its first bytes are payload already
    // and are not parsed as a header.
    write(*peer, "no header here");
    ASSERT_TRUE(runUntil(*io, [&] { return output()->received == "no header here"; }));
    EXPECT_EQ(manager->pendingTcpCount(), 0u);

    // Too short: no answer.
    announcer->send_to(boost::asio::buffer(announce.substr(0, 27)), rpcUdp);
    ASSERT_TRUE(
        runUntil(*io, [&] { return logs.has("receive tcp bind connect request buffer length illegal"); }));
}

TEST_F(RpcManagerTest, UdpAddressedMode) {
    auto peer = udpPeer();
    const uint32_t server = 0xCB007105u;  // 203.0.113.5
    // In addressed mode every datagram has its own header, so one socket can reach many servers.
    peer->send_to(boost::asio::buffer(header(1, server, 27015, 42) + "ping"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == "ping"; }));
    EXPECT_EQ(target->flows[0].destination.getTransportProtocol(), 17);
    // Game 42 has no filter: the configured game's filter and id serve it.
    EXPECT_EQ(target->flows[0].gameId, kGame);
    ASSERT_TRUE(output()->endPoints[0]);
    EXPECT_EQ(output()->endPoints[0]->toString(), "203.0.113.5:27015");

    output()->answer("pong", std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(server), 27015, 17,
                                                               "tunnel", 0, 0));
    std::string reply;
    ASSERT_TRUE(waitDatagram(*peer, reply));
    EXPECT_EQ(reply,
              std::string("\x00\x01\x00\x00\x00\x69\x87\xCB\x00\x71\x05\xE8\x03\x00\x00\x00", 16) + "pong");

    // Another address with the same outTag uses the same Session.
    peer->send_to(boost::asio::buffer(header(1, 0xCB007109u, 27015) + "two"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return output()->datagrams.size() == 2; }));
    EXPECT_EQ(target->flows.size(), 1u);
    // The destination goes along with each datagram, which is what lets one output serve both
    // addresses.
    EXPECT_EQ(output()->endPoints[1]->toString(), "203.0.113.9:27015");
    EXPECT_EQ(manager->udpProxyCount(), 1u);
}

// A datagram is taken whole or kept whole: an output whose count is not the datagram's size (its own
// header counted, or only the payload) has still sent it entire, and what is kept for an output not ready
// yet goes on once, in order, never cut with its tail sent as a datagram of its own.
TEST_F(RpcManagerTest, UdpDatagramsKeptForABusyOutputGoWholeOnceInOrder) {
    // Set before the first datagram, because the flow's output copies it at the moment it is made.
    target->outputsRefuse = true;
    auto peer = udpPeer();
    for (const char* payload : {"one", "two"}) {
        peer->send_to(boost::asio::buffer(header(1, kGameServer, 27015) + payload), rpcUdp);
    }
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty(); }));
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(output()->datagrams.empty());

    output()->refuse = false;
    // For "one" the output now answers 2 although it sent all three bytes. Code that took the
    // count as progress would send "e" again as a datagram of its own.
    output()->countsShortBy = 1;
    // Queued behind the two kept ones: handing it over offers them first.
    peer->send_to(boost::asio::buffer(header(1, kGameServer, 27015) + "three"), rpcUdp);
    // The result is not checked here; the comparison at the end shows what is missing, doubled or
    // out of order.
    runUntil(
        *io, [&] { return output()->datagrams.size() >= 3; }, std::chrono::seconds(2));
    // One more flush must find nothing left, and the wait after it gives a repeated datagram time
    // to show up.
    output()->getSession()->flushInput();
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(output()->datagrams, (std::vector<std::string>{"one", "two", "three"}));
}

// A stream is taken in part: the rest waits at the front and goes on with the flush timer, every byte once.
TEST_F(RpcManagerTest, TcpBytesTheOutputTakesInPartArriveOnceInOrder) {
    auto peer = connectPeer();
    write(*peer, header(0, kGameServer, 7007));
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty(); }));
    // Ten bytes now need at least four sends, of 3, 3, 3 and 1.
    output()->takesAtMost = 3;
    write(*peer, "abcdefghij");
    ASSERT_TRUE(runUntil(*io, [&] { return output()->received.size() >= 10; }));
    write(*peer, "klm");
    ASSERT_TRUE(runUntil(*io, [&] { return output()->received.size() >= 13; }));
    // Comparing the whole text also catches bytes sent twice, which the length conditions above
    // would let through.
    EXPECT_EQ(output()->received, "abcdefghijklm");
}

TEST_F(RpcManagerTest, UdpBoundModeAndDnsBind) {
    auto bound = udpPeer();
    bound->send_to(boost::asio::buffer(header(0, 0x0A000001u, 3074) + "first"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output(0)->received == "first"; }));
    output(0)->answer("r1");
    std::string reply;
    ASSERT_TRUE(waitDatagram(*bound, reply));
    EXPECT_EQ(reply, "r1");
    bound->send_to(boost::asio::buffer(std::string("second")), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return output(0)->datagrams.size() == 2; }));
    EXPECT_EQ(output(0)->datagrams[1], "second");

    // A DNS bind uploads nothing; the query makes the Session by the DNS rules.
    auto dns = udpPeer();
    dns->send_to(boost::asio::buffer(header(0, 0x0AC90235u, 53)), rpcUdp);
    runUntil(
        *io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(target->flows.size(), 1u);
    const std::string query = dnsQuery("who.lan.example");
    dns->send_to(boost::asio::buffer(query), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 2 && output(1)->received == query; }));
    // By its address the server would go to "tunnel"; the queried name lies under lan.example, so
    // the DNS rule sends it to "local".
    EXPECT_EQ(target->flows[1].destination.getType(), "local");
    EXPECT_EQ(target->flows[1].destination.getPort(), 53);
    output(1)->answer("answer");
    ASSERT_TRUE(waitDatagram(*dns, reply));
    EXPECT_EQ(reply, "answer");
}

TEST_F(RpcManagerTest, IcmpFlow) {
    auto peer = udpPeer();
    const uint32_t host = 0xC6336407u;  // 198.51.100.7
    // An echo request: type 8, code 0 and the rest zero, for which the checksum is the complement
    // of 0x0800, 0xF7FF.
    const std::string echo("\x08\x00\xF7\xFF\x00\x00\x00\x00", 8);
    peer->send_to(boost::asio::buffer(header(4, host, 0, 7, 1) + echo), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == echo; }));
    EXPECT_EQ(target->flows[0].destination.getTransportProtocol(), 1);
    EXPECT_EQ(target->flows[0].destination.getType(), "tunnel");
    output()->answer("reply");
    std::string reply;
    ASSERT_TRUE(waitDatagram(*peer, reply));
    // ICMP has no ports, so the port field is zero; C6 33 64 07 is the address of the answering
    // host.
    EXPECT_EQ(reply,
              std::string("\x00\x01\x00\x00\x00\x00\x00\xC6\x33\x64\x07\x00\x00\x00\x00\x00", 16) + "reply");
    // A later header naming another address still feeds the first flow.
    peer->send_to(boost::asio::buffer(header(4, 0x01020304u, 0, 7, 1) + "more"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return output()->datagrams.size() == 2; }));
    EXPECT_EQ(target->flows.size(), 1u);

    // A refused destination is refused for pings too.
    auto blocked = udpPeer();
    blocked->send_to(boost::asio::buffer(header(4, kBlocked, 0, kGame, 1) + echo), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return logs.has("[rpc icmp]: transporter get or seesion get failed"); }));
    EXPECT_EQ(target->flows.size(), 1u);
}

// Needs the rights to change user ids: a child that can't become 65534 exits with 3, and the test
// fails. The children leave through _exit, so they don't run the parent's exit handlers or the
// fixture's destructors.
TEST_F(RpcManagerTest, ForeignUsersAreRefused) {
    const uint16_t tcpPort = rpcTcp.port();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up the user id the process may no
        // longer change it.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        boost::asio::io_context io2;
        udp::socket datagrams(io2, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const std::string addressed = header(1, kGameServer, 27015) + "x";
        datagrams.send_to(boost::asio::buffer(addressed),
                          udp::endpoint(boost::asio::ip::address_v4::loopback(), tcpPort));
        tcp::socket stream(io2);
        boost::system::error_code error;
        // The kernel accepts the connection before the engine has looked at it, so a refusal shows
        // up later, as a close.
        stream.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), tcpPort), error);
        if (error) {
            _exit(4);
        }
        const std::string request = header(0, kGameServer, 7007) + "secret";
        boost::asio::write(stream, boost::asio::buffer(request), error);
        char byte;
        stream.read_some(boost::asio::buffer(&byte, 1), error);
        // Exit status 0 means the engine closed the connection; 5 means the read ended in another
        // way, such as with data.
        _exit(error == boost::asio::error::eof || error == boost::asio::error::connection_reset ? 0 : 5);
    }
    int status = -1;
    // WNOHANG keeps the loop turning while the child runs. A blocking wait would hang, as the
    // child itself waits for the engine to close its connection.
    ASSERT_TRUE(runUntil(*io, [&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logs.has("refused, owner uid:65534"));
    EXPECT_TRUE(target->flows.empty());
    EXPECT_EQ(manager->pendingTcpCount(), 0u);
    EXPECT_EQ(manager->udpProxyCount(), 0u);

    // The app's user, once the helper admitted it, is served.
    setAuthorisedLocalPeer(65534);
    const pid_t allowed = fork();
    ASSERT_GE(allowed, 0);
    if (allowed == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        boost::asio::io_context io2;
        tcp::socket stream(io2);
        boost::system::error_code error;
        stream.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), tcpPort), error);
        const std::string request = header(0, kGameServer, 7007) + "mine";
        boost::asio::write(stream, boost::asio::buffer(request), error);
        // Keeps the connection and its owner alive while the parent's loop accepts it and reads
        // the payload.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        _exit(0);
    }
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == "mine"; }));
    waitpid(allowed, &status, 0);
}

TEST_F(RpcManagerTest, FiltersPerGame) {
    // The rows run in order and build on each other: game 7 is added, refreshed and deleted, so
    // deleting it again must fail. The deleting row that succeeds starts with a UTF-8 byte order
    // mark, which the parser has to skip.
    struct Case {
        const char* what;
        std::function<bool()> call;
        bool result;
    } cases[] = {
        {"add a game", [&] { return manager->addGameDivert(R"({"divert":{"game_id":7}})"); }, true},
        {"refresh it", [&] { return manager->addGameDivert(R"({"divert":{"game_id":7}})"); }, true},
        {"delete it", [&] { return manager->deleteGameDivert("\xEF\xBB\xBF{\"divert\":{\"game_id\":7}}"); },
         true},
        {"delete again", [&] { return manager->deleteGameDivert(R"({"divert":{"game_id":7}})"); }, false},
        {"never seen", [&] { return manager->deleteGameDivert(R"({"divert":{"game_id":99}})"); }, false},
        {"options", [&] { return manager->applyDivertOptions(R"({"operations":[]})"); }, true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
    }
    EXPECT_TRUE(logs.has("game is exsit, consolidated split table"));
    EXPECT_TRUE(logs.has("filter 99 is not exsit"));

    // Without the configured game's filter nothing is known: flows are refused.
    ASSERT_TRUE(manager->deleteGameDivert(R"({"divert":{"game_id":2048}})"));
    auto peer = connectPeer();
    // Game 5 has no filter, so the configured game is tried next. That filter is gone too, which
    // is why the log names 2048 and not 5.
    write(*peer, header(0, kGameServer, 7007, 5));
    ASSERT_TRUE(runUntil(*io, [&] { return logs.has("game 2048 filter is nullptr, block ip"); }));
    EXPECT_TRUE(target->flows.empty());
    // With no filter left, both route questions are answered with an empty outTag.
    EXPECT_EQ(manager->routeForPacket(nullptr, 0), "");
    EXPECT_EQ(manager->routeForDns(nullptr, 0), "");
}

// Stands outside the fixture, whose SetUp requires init to succeed.
TEST(RpcManagerInit, RefusesWhatIsNotLoopback) {
    zvtest::LogLines logs;
    ClientConfigure* settings = ClientConfigure::instance();
    auto io = boost::make_shared<boost::asio::io_context>();
    // One address is valid but covers all interfaces, the other can't be parsed. Both must end in
    // a single failure message and no listener.
    for (const char* address : {"0.0.0.0", "not an address"}) {
        settings->rpcAddress = address;
        settings->rpcPort = 0;
        auto target = std::make_shared<FakeTarget>();
        auto manager = std::make_shared<RpcManager>(io);
        manager->setTarget(target);
        manager->init();
        EXPECT_EQ(target->tunMessages, std::vector<uint32_t>{RPC_INPUT_FAILED}) << address;
        EXPECT_FALSE(manager->tcpEndpoint()) << address;
    }
    EXPECT_TRUE(logs.has("init rpc input failed, messgae:rpc address 0.0.0.0 is not a loopback address"));
    // The settings outlive this test, so the bad address must not stay for the next one.
    settings->resetToDefaults();
}

}  // namespace
}  // namespace zvproxy
