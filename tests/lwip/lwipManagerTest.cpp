// The TUN-mode data plane with a recording message target: bring-up and the
// packet path, flow acceptance for TCP, UDP and ICMP, the divert operations,
// routing of raw packets and the session sweep.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <set>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/packetFilter.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/lwipIcmp.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/lwip/lwipUdp.h"
#include "daemon/lwip/rateLimiter.h"
#include "tests/lwip/bridgeFakes.h"

namespace zvproxy {
namespace {

using bridgetest::FakeOutput;
using bridgetest::FakeTarget;
using bridgetest::GamePeer;
using bridgetest::LogLines;
using stacktest::Bytes;

// Every packet the fixture's helpers build has this source address, and answers are expected to
// come back to it.
constexpr const char* kGame = "10.10.10.2";

// Walks lwIP's process-wide list of UDP control blocks. The plane's own listener is in that list
// too, so tests compare with a count taken beforehand, or expect 1 rather than 0 once all flows
// are gone.
size_t countUdpBlocks() {
    size_t n = 0;
    for (udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}
// The same walk over lwIP's raw blocks, which carry the ICMP flows; compare with a count taken
// before the first echo.
size_t countRawBlocks() {
    size_t n = 0;
    for (raw_pcb* p = raw_pcbs; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}
// Counts connections still alive and those in time-wait. lwIP keeps listening blocks in a separate
// list that is not walked here, so the result can be 0 while the plane is running.
size_t countTcpBlocks() {
    size_t n = 0;
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
        n++;
    }
    for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
        n++;
    }
    return n;
}

// Builds a DNS query message for one name, to be wrapped in a UDP datagram. Labels are not checked
// against DNS's limit of 63 bytes, so callers pass short, ordinary names.
Bytes dnsQuery(const std::string& name, uint16_t id = 0x1234) {
    // The 12-byte header: the id in network order, flags 0x0100 (recursion desired), one question
    // and no other records.
    Bytes b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Each round writes one label as a length byte and its text. For "play.example" the first dot
    // is at 4, giving 4 and "play"; then start is 5, no dot is left, dot becomes 12, giving 7 and
    // "example". start is then 13, past the size of 12, which ends the loop.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The zero-length root label ends the name; type A and class IN follow it.
    b.push_back(0);
    b.insert(b.end(), {0, 1, 0, 1});
    return b;
}

// Runs one manager between a simulated game and a fake target. Packets enter through inject(), the
// plane asks the target for an output for each flow it admits, and packets the stack sends wait in
// the target until take() fetches them. lwIP's block lists and the settings are process-wide, so
// every test has to leave both as it found them.
class Plane : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings are a singleton, so this comes before the manager is built and started;
        // otherwise values from an earlier test could shape it.
        ClientConfigure::instance()->resetToDefaults();
        ClientConfigure::instance()->sessionSize = 0;
        target = std::make_shared<FakeTarget>();
        plane = std::make_shared<LwipManager>(io);
        plane->setTarget(target);
        // Both lookups read the maps at the time of the call, so a test may add routes after init
        // and they apply to the next flow. A port or name without an entry is routed to "tunnel".
        plane->setRouteCallBack(
            [this](const FlowTuple& tuple, bool) {
                auto it = routes.find(tuple.destPort);
                return it == routes.end() ? std::string("tunnel") : it->second;
            },
            [this](const std::string& name, bool, bool&) {
                auto it = domains.find(name);
                return it == domains.end() ? std::string("tunnel") : it->second;
            },
            nullptr);
        plane->init();
    }
    // The order matters: the manager is stopped and dropped first, then leftover handlers run, and
    // only then are the remaining lwIP blocks released, so no handler runs after the blocks are
    // gone.
    void TearDown() override {
        plane->stop();
        plane.reset();
        // The completions that the stop aborted hold what they belong to, as
        // in the engine: they are run once.
        io->restart();
        // Ends as soon as a poll finds nothing ready. The cap of 64 rounds keeps a handler that
        // posts itself again from hanging the teardown.
        for (int round = 0; round < 64 && io->poll() > 0; ++round) {
        }
        stacktest::releaseAllPcbs();
        ClientConfigure::instance()->resetToDefaults();
    }

    // The one way packets reach the fixture's plane; udp(), echo() and the peers all end up here.
    // The stack handles the packet within this call, so tests can check most results right
    // afterwards without running the io_context.
    void inject(const Bytes& packet) {
        BufferPtr b = bytesToBuffer(packet.data(), packet.size());
        plane->inputPacket(b);
    }
    void udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& data) {
        inject(stacktest::ipv4(IP_PROTO_UDP, src, dst,
                               stacktest::udpDgram(sport, dport, Bytes(data.begin(), data.end()))));
    }
    // Sends an ICMP echo request (type 8) with 16 filler bytes. Echoes with the same id and
    // destination belong to one flow; tests change the id to get another.
    void echo(const char* dst, uint16_t id, uint16_t seq) {
        inject(stacktest::ipv4(IP_PROTO_ICMP, kGame, dst, stacktest::icmpEcho(8, id, seq, Bytes(16, 0x5a))));
    }
    // The peer reads replies by draining the target's packet queue, so a take() in the test body
    // would steal packets from it. Its callbacks hold the fixture's pointer, so it must not
    // outlive the test.
    GamePeer peer(uint16_t sport, const char* dst, uint16_t dport) {
        return GamePeer([this](const Bytes& b) { inject(b); }, [this] { return target->take(); }, kGame,
                        sport, dst, dport);
    }
    // The output of the newest flow the target was asked for, or null when there has been none.
    // Refused flows are recorded too, so the newest entry is not necessarily one that was
    // accepted.
    std::shared_ptr<FakeOutput> lastOutput() const {
        return target->flows.empty() ? nullptr : target->flows.back().output;
    }

    // Nobody runs this in the background: handlers run only where a test calls run_one_for(), and
    // in TearDown.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<FakeTarget> target;
    std::shared_ptr<LwipManager> plane;
    // Route by destination port. ICMP has no ports and is looked up under 0, which is why the echo
    // tests set routes[0].
    std::map<uint16_t, std::string> routes;
    // Route by queried domain name, used for DNS packets in place of the port table.
    std::map<std::string, std::string> domains;
};

// Covers the ways a packet can fail to get through: a manager that was never started, input the
// stack refuses, and output with nowhere to go.
TEST_F(Plane, PacketPathEdges) {
    LogLines log;
    // A second manager that never sees init(), so it leaves the running plane's stack alone. Input
    // has to be logged and dropped, and stop() has to do nothing.
    auto idle = std::make_shared<LwipManager>(io);
    BufferPtr early = bytesToBuffer(reinterpret_cast<const uint8_t*>("x"), 1);
    idle->inputPacket(early);
    EXPECT_TRUE(log.has("lwip manager has not been initial while receiving data!"));
    idle->stop();  // before init: nothing
    idle.reset();

    // A bare 40-byte header with version 6 in its upper four bits, which the plane's input does
    // not accept.
    Bytes v6(40, 0);
    v6[0] = 0x60;
    inject(v6);
    EXPECT_TRUE(log.has("tun read: input failed"));

    // Without a target nothing the stack sends can leave.
    plane->setTarget(nullptr);
    log.clear();
    // The SYN still gets into the stack, but the SYN-ACK cannot be carried out, so the handshake
    // never completes from the game's side.
    GamePeer game = peer(40001, "198.51.100.7", 80);
    EXPECT_FALSE(game.connect());
    EXPECT_TRUE(log.has("contruct buffer from pbuf failed"));
    plane->setTarget(target);
}

// stop() may be called repeatedly, and it must remove the listeners as well as the flows: all
// three counts have to be exactly 0 here, whereas a running plane keeps a UDP listener.
TEST_F(Plane, StopTwiceAndInitAgain) {
    GamePeer game = peer(40002, "198.51.100.7", 80);
    ASSERT_TRUE(game.connect());
    EXPECT_EQ(plane->sessionCount(), 1u);
    plane->stop();
    plane->stop();
    EXPECT_FALSE(plane->isRunning());
    EXPECT_EQ(plane->sessionCount(), 0u);
    EXPECT_EQ(countTcpBlocks(), 0u);
    EXPECT_EQ(countUdpBlocks(), 0u);
    EXPECT_EQ(countRawBlocks(), 0u);
    // The same sequence as in SetUp, target first and then init(). A completed handshake shows
    // that the stack and its listeners came up a second time.
    plane->setTarget(target);
    plane->init();
    GamePeer again = peer(40003, "198.51.100.7", 80);
    EXPECT_TRUE(again.connect());
}

// Follows one connection through the handshake, the end points handed to the target, and data in
// both directions.
TEST_F(Plane, TcpFlowBecomesASessionWithItsEndPoints) {
    GamePeer game = peer(40010, "198.51.100.7", 8080);
    ASSERT_TRUE(game.connect());
    ASSERT_EQ(target->flows.size(), 1u);
    const FakeTarget::Flow& flow = target->flows[0];
    EXPECT_EQ(flow.destination.getAddressString(), "198.51.100.7");
    EXPECT_EQ(flow.destination.getPort(), 8080);
    // 6 is the IP protocol number of TCP.
    EXPECT_EQ(flow.destination.getTransportProtocol(), 6);
    EXPECT_EQ(flow.destination.getType(), "tunnel");
    EXPECT_EQ(flow.source.getAddressString(), kGame);
    EXPECT_EQ(flow.source.getPort(), 40010);
    game.send("ping");
    // Upload is synchronous: the bytes are at the output when send() returns.
    EXPECT_EQ(flow.output->stream(), "ping");
    flow.output->deliver("pong");
    // Download takes one step more: deliver() only makes the stack queue segments, and pump() lets
    // the game read and acknowledge them.
    game.pump();
    EXPECT_EQ(game.received, "pong");
}

// Three independent reasons to get no output. Each must end in a reset, with neither a session nor
// a TCP block left behind.
TEST_F(Plane, TcpFlowsWithoutAnOutputAreResetAndLeaveNothing) {
    routes[9999] = "block";
    struct Row {
        const char* name;
        uint16_t port;
        bool refuse;
    };
    // Ports 853 and 7000 have no route entry, so the callback answers "tunnel" for both. The reset
    // on 853 is therefore the plane's own decision, while the one on 7000 comes from the target's
    // refusal.
    const std::vector<Row> rows = {
        {"port 853", 853, false}, {"block", 9999, false}, {"no output", 7000, true}};
    uint16_t sport = 40100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        target->refuse = row.refuse;
        GamePeer game = peer(sport++, "198.51.100.9", row.port);
        // The result is not asserted, because the test only cares that a reset arrives; pump()
        // then collects whatever is still waiting.
        game.connect();
        game.pump();
        EXPECT_TRUE(game.gotRst);
        EXPECT_EQ(plane->sessionCount(), 0u);
        EXPECT_EQ(countTcpBlocks(), 0u);
    }
}

TEST_F(Plane, SessionsWithTheSameHandleAllStay) {
    // Socketless outputs all answer -1; a table keyed by it kept one of them.
    for (uint16_t i = 0; i < 5; ++i) {
        // Only the source port differs, which is enough to make five separate flows.
        udp(kGame, static_cast<uint16_t>(50000 + i), "198.51.100.20", 3000, "x");
    }
    EXPECT_EQ(plane->sessionCount(), 5u);
    for (const auto& flow : target->flows) {
        EXPECT_EQ(flow.output->stream(), "x");
    }
}

// Datagrams with the same addresses and ports share one flow, and an answer leaves with the two
// end points swapped.
TEST_F(Plane, UdpFlowsAndTheirAnswers) {
    udp(kGame, 50100, "198.51.100.30", 4000, "one");
    udp(kGame, 50100, "198.51.100.30", 4000, "two");
    ASSERT_EQ(target->flows.size(), 1u);
    auto out = lastOutput();
    EXPECT_EQ(out->sent, (std::vector<std::string>{"one", "two"}));
    // Each datagram is handed over together with its destination, not just its bytes.
    ASSERT_TRUE(out->endPoints[0]);
    EXPECT_EQ(out->endPoints[0]->getAddressString(), "198.51.100.30");
    EXPECT_EQ(out->endPoints[0]->getPort(), 4000);
    // Empties the queue so that the next take() can hold only the answer.
    target->take();
    // deliver() returns the number of bytes the session took, here all 4 of "back".
    EXPECT_EQ(out->deliver("back"), 4u);
    auto packets = target->take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].proto(), IP_PROTO_UDP);
    EXPECT_EQ(packets[0].src(), "198.51.100.30");
    EXPECT_EQ(packets[0].dst(), kGame);
    EXPECT_EQ(packets[0].sport(), 4000);
    EXPECT_EQ(packets[0].dport(), 50100);
}

TEST_F(Plane, UdpFlowsWithoutAnOutputLeaveNoBlock) {
    routes[5000] = "block";
    // Taken before any flow exists, so it counts just the blocks the plane itself needs.
    const size_t listeners = countUdpBlocks();
    udp(kGame, 50200, "198.51.100.31", 5000, "blocked");
    EXPECT_EQ(countUdpBlocks(), listeners);
    // A "block" route is settled before the target is asked, unlike a refusal, which does leave a
    // record in flows.
    EXPECT_TRUE(target->flows.empty());

    target->refuse = true;
    udp(kGame, 50201, "198.51.100.31", 5001, "first");
    EXPECT_EQ(countUdpBlocks(), listeners);
    EXPECT_EQ(plane->sessionCount(), 0u);
    // The next datagram asks again instead of vanishing in a stale block.
    target->refuse = false;
    udp(kGame, 50201, "198.51.100.31", 5001, "second");
    // One record for the refused attempt and one for the accepted one. Had the first block
    // survived, lwIP would have matched the second datagram to it and the target would not have
    // been asked again.
    ASSERT_EQ(target->flows.size(), 2u);
    EXPECT_EQ(lastOutput()->stream(), "second");
}

// Checks when a flow's block gets the hashed bind flag. With the setting off, none does; with it
// on and no ports configured, every flow does; otherwise a match in either list is enough.
TEST_F(Plane, NatOpenDecision) {
    struct Row {
        const char* name;
        bool natOpen;
        std::set<uint32_t> src, dst;
        uint16_t sport, dport;
        bool expected;
    };
    // The 9 is simply a port no row uses: it makes a list non-empty without matching. In the third
    // row source 50302 is listed while destination 6002 is not, and the flow still qualifies.
    const std::vector<Row> rows = {
        {"off", false, {}, {}, 50300, 6000, false},
        {"on, no ports: every flow", true, {}, {}, 50301, 6001, true},
        {"source port listed", true, {50302}, {9}, 50302, 6002, true},
        {"destination port listed", true, {9}, {6003}, 50303, 6003, true},
        {"neither listed", true, {9}, {9}, 50304, 6004, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientConfigure* settings = ClientConfigure::instance();
        settings->natOpen = row.natOpen;
        settings->natOpenSrcPorts = row.src;
        settings->natOpenDstPorts = row.dst;
        // Has to be set along with the lists: it tells "no ports given, so all flows" apart from
        // "ports given, none of them matched".
        settings->natOpenConfigured = !row.src.empty() || !row.dst.empty();
        udp(kGame, row.sport, "198.51.100.40", row.dport, "n");
        bool hashed = false;
        for (udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) {
            // To the stack the game is the remote side, so its source port is the block's
            // remote_port. Each row uses its own source port, so blocks left by earlier rows
            // cannot match.
            if (p->remote_port == row.sport) {
                hashed = (p->netif_bind_flags & NETIF_BIND_HASHED) != 0;
            }
        }
        EXPECT_EQ(hashed, row.expected);
    }
}

// Port 53 has no entry in the port table, which would give "tunnel"; "local" can therefore only
// have come from the name lookup. The name also travels with the destination.
TEST_F(Plane, DnsQueriesTakeTheirDomainsOutTag) {
    domains["play.example"] = "local";
    const Bytes query = dnsQuery("play.example");
    inject(stacktest::ipv4(IP_PROTO_UDP, kGame, "198.51.100.53", stacktest::udpDgram(50400, 53, query)));
    ASSERT_EQ(target->flows.size(), 1u);
    EXPECT_EQ(target->flows[0].destination.getType(), "local");
    EXPECT_EQ(target->flows[0].destination.getDnsName(), "play.example");
    EXPECT_EQ(target->flows[0].destination.getPort(), 53);
}

// Covers an ordinary echo and its answer, an echo to the virtual gateway, and a route that ICMP
// does not follow.
TEST_F(Plane, IcmpFlows) {
    echo("198.51.100.60", 7, 1);
    ASSERT_EQ(target->flows.size(), 1u);
    auto out = lastOutput();
    ASSERT_EQ(out->sent.size(), 1u);
    // The output receives the ICMP message without its IP header, so the first byte is the type, 8
    // for an echo request.
    EXPECT_EQ(static_cast<uint8_t>(out->sent[0][0]), 8);
    EXPECT_EQ(target->flows[0].destination.getAddressString(), "198.51.100.60");
    // The answer goes back to the game from the destination.
    std::string reply = out->sent[0];
    // Type 0 is an echo reply. The id and sequence number stay those of the request, as a real
    // answer's would.
    reply[0] = 0;
    target->take();
    out->deliver(reply);
    auto packets = target->take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].src(), "198.51.100.60");
    EXPECT_EQ(packets[0].dst(), kGame);
    EXPECT_EQ(packets[0].l4()[0], 0);

    // The virtual gateway is asked of the node's own address.
    echo(LwipManager::kGatewayAddress, 8, 1);
    ASSERT_EQ(target->flows.size(), 2u);
    // Only the destination is rewritten; the source remains the game's address.
    EXPECT_EQ(target->flows[1].destination.getAddressString(), "127.0.0.1");
    EXPECT_EQ(target->flows[1].source.getAddressString(), kGame);

    // Never sent directly.
    routes[0] = "local";
    echo("198.51.100.61", 9, 1);
    EXPECT_EQ(target->flows.back().destination.getType(), "tunnel");
}

// Echoes to the configured range are answered by the plane itself after a delay. Several of them,
// and a UDP flow beside them, must be able to exist together.
TEST_F(Plane, CamouflagedEchoesDoNotReplaceEachOtherOrOtherFlows) {
    plane->setDivertConfig(R"({"divert": {"protocol": {"icmp": [{"rulerName": "delayCamouflage", "rulers": [)"
                           R"({"ip": ["198.18.0.0/16"], "delay": "100"}]}]}}})");
    udp(kGame, 50500, "198.51.100.70", 3000, "u");
    echo("198.18.0.1", 11, 1);
    echo("198.18.0.2", 12, 1);
    // The UDP flow and two echoes make three sessions, yet the target has seen only the UDP flow.
    EXPECT_EQ(plane->sessionCount(), 3u);
    EXPECT_EQ(target->flows.size(), 1u);  // the echoes are answered locally
    for (const auto& [id, filed] : plane->sessions()) {
        EXPECT_FALSE(filed.session->isClosed());
    }
    // Each echo is answered after its delay, from the address it was sent to.
    target->take();
    std::vector<stacktest::Pkt> replies;
    // The delays run in real time on the io_context. The 20 seconds are only an upper bound
    // against hanging; the loop ends once both replies are in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (replies.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        io->run_one_for(std::chrono::milliseconds(50));
        for (auto& p : target->take()) {
            // take() empties the queue of every packet, whatever its protocol, so only ICMP is
            // kept.
            if (p.proto() == IP_PROTO_ICMP) {
                replies.push_back(p);
            }
        }
    }
    ASSERT_EQ(replies.size(), 2u);
    std::set<std::string> from;
    for (const auto& r : replies) {
        EXPECT_EQ(r.l4()[0], 0);
        EXPECT_EQ(r.dst(), kGame);
        from.insert(r.src());
    }
    // Compared as a set because the order in which the two delays end is not part of what is
    // tested.
    EXPECT_EQ(from, (std::set<std::string>{"198.18.0.1", "198.18.0.2"}));
}

// Each row creates four fresh flows, applies one operation and checks which of them it closed.
// Every field given in the operation has to match, and a field left out matches everything.
TEST_F(Plane, BlockOperationsMatchWhatTheyName) {
    struct Flow {
        const char* dst;
        uint16_t port;
        bool tcp;
    };
    // The first flow differs from the second in address, from the third in port and from the
    // fourth in protocol, so ignoring any one field would close a flow too many.
    const std::vector<Flow> flows = {{"198.51.100.81", 27015, false},
                                     {"198.51.100.82", 27015, false},
                                     {"198.51.100.81", 5000, false},
                                     {"198.51.100.81", 27015, true}};
    struct Row {
        const char* name;
        std::string operations;
        std::vector<bool> closed;
    };
    // Opens the document, the array and the operation; each row supplies the inner object and all
    // the closing brackets.
    const std::string pre = R"({"operations": [{"type": "divert", "value": )";
    // Protocol 17 is UDP. With the protocol alone the three UDP flows close and the TCP flow to
    // the same address and port stays; adding port 27015 spares the third flow, and adding the
    // address spares the second.
    const std::vector<Row> rows = {
        {"address, protocol and port",
         pre +
             R"({"option": "add", "outTag": "block", "protocol": 17, "destIp": "198.51.100.81", "destPort": 27015}}]})",
         {true, false, false, false}},
        {"protocol and port",
         pre + R"({"option": "add", "outTag": "block", "protocol": 17, "destPort": 27015}}]})",
         {true, true, false, false}},
        {"protocol only",
         pre + R"({"option": "add", "outTag": "block", "protocol": 17}}]})",
         {true, true, true, false}},
        {"another outTag",
         pre + R"({"option": "add", "outTag": "tunnel", "protocol": 17}}]})",
         {false, false, false, false}},
        {"a delete",
         pre + R"({"option": "delete", "outTag": "block", "protocol": 17}}]})",
         {false, false, false, false}},
        {"malformed address",
         pre + R"({"option": "add", "outTag": "block", "protocol": 17, "destIp": "198.51.100"}}]})",
         {false, false, false, false}},
        {"not a document", "operations: none", {false, false, false, false}},
    };
    uint16_t sport = 51000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::shared_ptr<Session>> made;
        for (const Flow& f : flows) {
            // Sessions of earlier rows are closed but may still be in the table, so the check is
            // for growth by one and not for a fixed total.
            const size_t before = plane->sessionCount();
            if (f.tcp) {
                GamePeer game = peer(sport++, f.dst, f.port);
                ASSERT_TRUE(game.connect());
            } else {
                udp(kGame, sport++, f.dst, f.port, "d");
            }
            ASSERT_EQ(plane->sessionCount(), before + 1);
            // The table is ordered by id, and the last entry is taken as the session just made;
            // this relies on ids growing with each new session.
            made.push_back(plane->sessions().rbegin()->second.session);
        }
        // Created after the flows, so it captures only what the operation logs.
        LogLines log;
        // The call returns true even for text that is not a document, so the result says nothing
        // about whether anything matched.
        EXPECT_TRUE(plane->applyDivertOptions(row.operations));
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i]->isClosed(), row.closed[i]) << "flow " << i;
        }
        // A bad address must void the operation. Treating it as absent would turn the row into
        // "protocol only" and close all three UDP flows.
        if (std::string(row.name) == "malformed address") {
            EXPECT_TRUE(log.has("is not an ipv4 address"));
        }
        // Closes what the operation left open, so the next row's live flows are just its own four.
        for (auto& s : made) {
            s->close();
        }
    }
}

// Three flows with the tags "cn2", "cn2_download" and the default "tunnel", closed step by step to
// show which requests reach which.
TEST_F(Plane, CloseSessionsByOutTagOrPort) {
    routes[6100] = "cn2";
    routes[6200] = "cn2_download";
    ClientConfigure::instance()->cn2DownloadActive = true;
    udp(kGame, 52000, "198.51.100.90", 6100, "a");
    udp(kGame, 52001, "198.51.100.90", 6200, "b");
    udp(kGame, 52002, "198.51.100.90", 6300, "c");
    std::vector<std::shared_ptr<Session>> made;
    // Ids follow the order of creation, so made[0], made[1] and made[2] are the flows to ports
    // 6100, 6200 and 6300.
    for (const auto& [id, s] : plane->sessions()) {
        made.push_back(s.session);
    }
    ASSERT_EQ(made.size(), 3u);
    // "ALL" in capitals closes none of the three.
    plane->closeRemotePorts(R"({"operations": [{"type": "closeSessions", "value": {"outTag": "ALL"}}]})");
    EXPECT_FALSE(made[0]->isClosed() || made[1]->isClosed() || made[2]->isClosed());
    // The tag decides here: the flow to 6100 closes although its port is not listed, and the one
    // to 6300 stays although it is. Tags are compared whole, so "cn2" does not reach
    // "cn2_download".
    plane->closeRemotePorts(
        R"({"operations": [{"type": "closeSessions", "value": {"outTag": "cn2", "destPorts": [6300]}}]})");
    EXPECT_TRUE(made[0]->isClosed());
    EXPECT_FALSE(made[1]->isClosed() || made[2]->isClosed());
    // Text that is not a JSON document is taken as the tag itself.
    plane->closeRemotePorts("cn2_download");
    EXPECT_TRUE(made[1]->isClosed());
    EXPECT_FALSE(made[2]->isClosed());
}

// Asks for the route of a raw IP packet without creating a flow. Packets that are cut short or
// contradict themselves must give "tunnel"; since 7777 is routed to "local", going on with a
// damaged copy of that packet would show as a wrong answer.
TEST_F(Plane, RouteForPacketReadsOnlyWhatIsThere) {
    routes[7777] = "local";
    routes[8888] = "cn2";
    domains["q.example"] = "local";
    const Bytes dns = dnsQuery("q.example");
    const Bytes udpLocal =
        stacktest::ipv4(IP_PROTO_UDP, kGame, "198.51.100.1", stacktest::udpDgram(1000, 7777, {1}));
    const Bytes tcpCn2 = stacktest::ipv4(IP_PROTO_TCP, kGame, "198.51.100.1",
                                         stacktest::tcpSeg(1000, 8888, 1, 0, TCP_SYN, 100));
    const Bytes query =
        stacktest::ipv4(IP_PROTO_UDP, kGame, "198.51.100.1", stacktest::udpDgram(1000, 53, dns));
    Bytes longHeader = udpLocal;
    longHeader[0] = 0x4F;  // 60-byte header in a 29-byte packet
    // 0x44 declares a header of 4 words, 16 bytes, less than the 20 an IPv4 header must have.
    Bytes shortHeader = udpLocal;
    shortHeader[0] = 0x44;
    // Bytes 2 and 3 hold the total length: the packet claims 200 bytes and has 29.
    Bytes overlong = udpLocal;
    wr16(overlong.data() + 2, 200);
    // Two bytes after the IP header hold only the source port; the destination port would have to
    // be read past the end.
    Bytes noPorts = stacktest::ipv4(IP_PROTO_UDP, kGame, "198.51.100.1", {0, 53});
    // Both ports are present, and the destination is even 53, but 5 bytes are fewer than the 8 of
    // a UDP header.
    Bytes noUdpHeader = stacktest::ipv4(IP_PROTO_UDP, kGame, "198.51.100.1", {0, 53, 0, 53, 0});
    struct Row {
        const char* name;
        Bytes packet;
        uint32_t length;
        bool natOpen;
        std::string expected;
    };
    // A length of 0 stands for the packet's real size. The first four rows show that natOpen sends
    // UDP to the tunnel in spite of its port route, while TCP and DNS queries for a known domain
    // keep theirs. In the row with 24, the header still says 29, more than the caller vouches for.
    const std::vector<Row> rows = {
        {"udp routed local, nat open", udpLocal, 0, true, "tunnel"},
        {"udp routed local", udpLocal, 0, false, "local"},
        {"tcp", tcpCn2, 0, true, "cn2"},
        {"dns query by its domain", query, 0, true, "local"},
        {"empty", {}, 0, false, "tunnel"},
        {"shorter than a header", Bytes(udpLocal.begin(), udpLocal.begin() + 12), 0, false, "tunnel"},
        {"header longer than the packet", longHeader, 0, false, "tunnel"},
        {"header length below 20", shortHeader, 0, false, "tunnel"},
        {"total length beyond the bytes", overlong, 0, false, "tunnel"},
        {"length argument shorter than the packet", udpLocal, 24, false, "tunnel"},
        {"ports missing", noPorts, 0, false, "tunnel"},
        {"udp header missing", noUdpHeader, 0, false, "tunnel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClientConfigure::instance()->natOpen = row.natOpen;
        const uint32_t length = row.length != 0 ? row.length : static_cast<uint32_t>(row.packet.size());
        // A copy of exactly that length, so that a read past it is caught.
        std::vector<uint8_t> exact(row.packet.begin(), row.packet.begin() + length);
        // The empty row passes a null pointer with length 0, which the method has to accept.
        EXPECT_EQ(plane->routeForPacket(exact.empty() ? nullptr : exact.data(), length), row.expected);
    }
}

// The switch has to reach flows in two ways: the output of a live flow is told directly, and a
// flow made later carries the flag in its destination.
TEST_F(Plane, BasicFlowSwitchReachesLiveAndNewFlows) {
    udp(kGame, 53000, "198.51.100.95", 3000, "a");
    plane->switchBasicFlow(true);
    EXPECT_EQ(lastOutput()->basicFlow, 1);
    udp(kGame, 53001, "198.51.100.95", 3000, "b");
    EXPECT_EQ(target->flows.back().destination.isBasicFlow(), 1);
}

TEST_F(Plane, SweepClosesIdleSessionsThenReleasesThem) {
    routes[6200] = "cn2_download";
    ClientConfigure::instance()->cn2DownloadActive = true;
    // The first two flows go to 6200 and so count as "cn2_download"; the other 248 do not, and
    // serve to fill the table.
    for (uint16_t i = 0; i < 250; ++i) {
        udp(kGame, static_cast<uint16_t>(20000 + i), "198.51.100.99", i < 2 ? 6200 : 3000, "s");
    }
    ASSERT_EQ(plane->sessionCount(), 250u);
    target->flows[0].output->deliver(std::string(1000, 'd'));
    target->flows[1].output->deliver(std::string(500, 'd'));
    EXPECT_EQ(plane->cn2DownloadTotal(), 1500u);
    // The clock is a counter that tests push forward by hand, so no real time passes. All sessions
    // are now past their idle limit.
    sessionClock.fetch_add(Session::kIdleSeconds + 2);
    // 100 a round: three rounds close every one.
    for (int round = 0; round < 3; ++round) {
        plane->releaseSessions();
    }
    size_t closed = 0;
    for (const auto& [id, s] : plane->sessions()) {
        closed += s.session->isClosed() ? 1 : 0;
    }
    EXPECT_EQ(closed, 250u);
    // Closing frees the lwIP block at once, while the session stays in the table until its grace
    // period is over.
    EXPECT_EQ(countUdpBlocks(), 1u);  // only the listener
    sessionClock.fetch_add(Session::kLingerSeconds + 2);
    for (int round = 0; round < 3; ++round) {
        plane->releaseSessions();
    }
    EXPECT_EQ(plane->sessionCount(), 0u);
    // Released sessions still count.
    EXPECT_EQ(plane->cn2DownloadTotal(), 1500u);
}

// However many sessions the table holds, each is closed when its idle time is
// up and released after its grace period, and a round looks only at those due.
TEST_F(Plane, SweepKeepsUpWithAnyNumberOfSessions) {
    // The highest source port is 10000 + 2999 = 12999, so the 16-bit sum cannot wrap.
    constexpr uint16_t kFlows = 3000;
    for (uint16_t i = 0; i < kFlows; ++i) {
        udp(kGame, static_cast<uint16_t>(10000 + i), "198.51.100.98", 3000, "s");
    }
    ASSERT_EQ(plane->sessionCount(), kFlows);
    // The clock is shared by all tests and SetUp does not set it back, so times are counted from
    // here.
    const uint64_t start = sessionClock.load();
    // The limit is exclusive: a session idle for exactly kIdleSeconds is not yet due, only one
    // idle for a second longer.
    EXPECT_EQ(plane->sessionsDueBy(start + Session::kIdleSeconds), 0u);
    // The first flow stays busy, the others go idle.
    sessionClock.fetch_add(20);
    // Traffic from the target counts as activity, so the first flow's idle time starts again at
    // start + 20.
    target->flows[0].output->deliver("busy");
    // Brings the clock to exactly start + kIdleSeconds, the last moment at which nothing may be
    // closed.
    sessionClock.fetch_add(Session::kIdleSeconds - 20);
    plane->releaseSessions();
    size_t closed = 0;
    for (const auto& [id, s] : plane->sessions()) {
        closed += s.session->isClosed() ? 1 : 0;
    }
    EXPECT_EQ(closed, 0u) << "closed before the idle time was up";
    sessionClock.fetch_add(1);
    // One second later a single call closes all 2999 idle flows.
    plane->releaseSessions();
    closed = 0;
    for (const auto& [id, s] : plane->sessions()) {
        closed += s.session->isClosed() ? 1 : 0;
    }
    EXPECT_EQ(closed, kFlows - 1u);
    // Only the closed ones are due next, at the end of their grace period.
    EXPECT_EQ(plane->sessionsDueBy(sessionClock.load() + Session::kLingerSeconds), 0u);
    // The grace period has the same exclusive limit. The busy flow passes its idle limit 20
    // seconds from now, so it is left out of this count only while the grace period is shorter
    // than that.
    EXPECT_EQ(plane->sessionsDueBy(sessionClock.load() + Session::kLingerSeconds + 1), kFlows - 1u);
    sessionClock.fetch_add(Session::kLingerSeconds + 1);
    plane->releaseSessions();
    EXPECT_EQ(plane->sessionCount(), 1u);
    // Takes the busy flow past its own limit. It is closed but remains in the table, which is why
    // the count is still 1.
    sessionClock.fetch_add(20);
    plane->releaseSessions();
    EXPECT_EQ(plane->sessionCount(), 1u);
    EXPECT_TRUE(plane->sessions().begin()->second.session->isClosed());
    sessionClock.fetch_add(Session::kLingerSeconds + 1);
    plane->releaseSessions();
    EXPECT_EQ(plane->sessionCount(), 0u);
}

TEST_F(Plane, UdpDatagramsAreTakenWholeAndTheQueueIsBounded) {
    // A partial count still means the datagram was taken: nothing of it is
    // offered again.
    target->makeOutput = [](const EndPointAdapter& flow) {
        auto out = std::make_shared<FakeOutput>(flow);
        // The output reports one byte taken, so only the first letter of each datagram is
        // recorded. Two offers for two datagrams show that the remaining "bc" and "ef" were not
        // tried again.
        out->take = [](size_t) { return 1; };
        return out;
    };
    udp(kGame, 54000, "198.51.100.110", 3000, "abc");
    udp(kGame, 54000, "198.51.100.110", 3000, "def");
    auto out = lastOutput();
    EXPECT_EQ(out->offers, 2);
    EXPECT_EQ(out->sent, (std::vector<std::string>{"a", "d"}));

    // Returns to the default output, which takes everything, so "first" goes straight through and
    // is not part of the queue.
    target->makeOutput = nullptr;
    udp(kGame, 54001, "198.51.100.110", 3001, "first");
    out = lastOutput();
    auto session = out->getSession();
    // Taking 0 bytes means the output is busy: the datagram is kept for flushInput(). The 300 that
    // follow must exceed kUploadQueueLimit for the bound to show.
    out->take = [](size_t) { return 0; };
    for (int i = 0; i < 300; ++i) {
        udp(kGame, 54001, "198.51.100.110", 3001, std::to_string(i));
    }
    out->take = nullptr;
    session->flushInput();
    ASSERT_EQ(out->sent.size(), 1 + LwipUdp::kUploadQueueLimit);
    // After "first" come "0", "1", "2" and so on without gaps: the oldest datagrams are kept and
    // those arriving at a full queue are dropped.
    for (size_t i = 1; i < out->sent.size(); ++i) {
        EXPECT_EQ(out->sent[i], std::to_string(i - 1));
    }
}

// The output may close the session from inside the hand-over. The loop that empties the queue has
// to notice this after each datagram.
TEST_F(Plane, AFlowClosedWhileItsKeptDatagramsAreHandedOverStopsThere) {
    udp(kGame, 54002, "198.51.100.110", 3002, "first");
    auto out = lastOutput();
    // The callback set below lives in the output, so it refers to the session weakly and does not
    // keep it alive.
    std::weak_ptr<Session> weak = out->getSession();
    out->take = [](size_t) { return 0; };
    udp(kGame, 54002, "198.51.100.110", 3002, "a");
    udp(kGame, 54002, "198.51.100.110", 3002, "b");
    // The output takes the first kept datagram and ends the flow while doing so.
    out->take = [weak](size_t n) {
        if (auto session = weak.lock()) {
            session->close();
        }
        return n;
    };
    auto session = weak.lock();
    ASSERT_TRUE(session);
    session->flushInput();
    EXPECT_TRUE(session->isClosed());
    // "a" was taken by the call that closed the flow; "b" must not be offered afterwards.
    EXPECT_EQ(out->sent, (std::vector<std::string>{"first", "a"}));
    out->take = nullptr;
    // A further flush on the closed session, now with a willing output, must still hand over
    // nothing.
    session->flushInput();
    EXPECT_EQ(out->sent.size(), 2u);
}

// A UDP datagram's length field has 16 bits, so 70000 bytes cannot fit. The answer is refused
// whole with a result of 0, and the flow stays usable for the next one.
TEST_F(Plane, OversizedAnswersAreDroppedNotCut) {
    LogLines log;
    udp(kGame, 54100, "198.51.100.111", 3000, "q");
    target->take();
    EXPECT_EQ(lastOutput()->deliver(std::string(70000, 'z')), 0u);
    EXPECT_TRUE(target->take().empty());
    EXPECT_TRUE(log.has("larger than a datagram can be"));
    EXPECT_EQ(lastOutput()->deliver(std::string(1200, 'z')), 1200u);
}

TEST_F(Plane, IcmpKeepsAtMostFivePackets) {
    // The refusing output is supplied through makeOutput because the first echo is handed over
    // while its flow is being made, before the test could reach the output.
    target->makeOutput = [](const EndPointAdapter& flow) {
        auto out = std::make_shared<FakeOutput>(flow);
        out->take = [](size_t) { return 0; };
        return out;
    };
    for (uint16_t seq = 1; seq <= 8; ++seq) {
        echo("198.51.100.120", 21, seq);
    }
    ASSERT_EQ(target->flows.size(), 1u);
    auto out = lastOutput();
    out->take = nullptr;
    out->getSession()->flushInput();
    ASSERT_EQ(out->sent.size(), LwipIcmp::kUploadQueueLimit);
    for (size_t i = 0; i < out->sent.size(); ++i) {
        // The sequence number is at offset 6 of the ICMP header, after type, code, checksum and
        // id. Entry 0 has sequence 1, so the earliest echoes are the ones kept.
        EXPECT_EQ(rd16(reinterpret_cast<const uint8_t*>(out->sent[i].data()) + 6), i + 1);
    }
}

// The ICMP counterpart of the UDP test: neither a refusal by the target nor a "block" route may
// leave a raw block or a session behind.
TEST_F(Plane, IcmpFlowsWithoutAnOutputLeaveNoBlock) {
    const size_t listeners = countRawBlocks();
    target->refuse = true;
    echo("198.51.100.130", 31, 1);
    EXPECT_EQ(countRawBlocks(), listeners);
    routes[0] = "block";
    target->refuse = false;
    echo("198.51.100.131", 32, 1);
    EXPECT_EQ(countRawBlocks(), listeners);
    EXPECT_EQ(plane->sessionCount(), 0u);
}

TEST_F(Plane, UdpRatesHoldAgainstTheEngineClock) {
    ClientConfigure::instance()->udpRateLimit = 1;  // 1024 bytes a second, three seconds of burst
    // In microseconds: adding 1'000'000 below refills one second's allowance.
    uint64_t now = 9'000'000;
    RateLimiterManager::instance()->setClock([&now] { return now; });
    RateLimiterManager::instance()->init();
    const std::string datagram(1000, 'r');
    // The burst is 3 x 1024 = 3072 bytes. Three datagrams use 3000 of payload and the 72 left are
    // too few for a fourth.
    for (int i = 0; i < 5; ++i) {
        udp(kGame, 55000, "198.51.100.140", 3000, datagram);
    }
    auto out = lastOutput();
    EXPECT_EQ(out->sent.size(), 3u);  // the rest went over the rate and was dropped
    // One second adds 1024 to the 72 left, giving 1096: enough for one datagram of 1000, not for
    // two.
    now += 1'000'000;
    udp(kGame, 55000, "198.51.100.140", 3000, datagram);
    udp(kGame, 55000, "198.51.100.140", 3000, datagram);
    EXPECT_EQ(out->sent.size(), 4u);
    // Downloads alike.
    target->take();
    // Uploads have just used up their allowance, yet three downloads pass, so each direction has
    // its own.
    size_t delivered = 0;
    for (int i = 0; i < 5; ++i) {
        delivered += out->deliver(datagram) != 0 ? 1 : 0;
    }
    EXPECT_EQ(delivered, 3u);
    EXPECT_EQ(target->take().size(), 3u);
    // A direct flow is never held to the rate.
    routes[3100] = "local";
    for (int i = 0; i < 5; ++i) {
        udp(kGame, 55001, "198.51.100.140", 3100, datagram);
    }
    EXPECT_EQ(lastOutput()->sent.size(), 5u);
    // The clock callback refers to the local variable now, so it must be removed before the test
    // returns. An ASSERT added above could leave early and skip this.
    RateLimiterManager::instance()->reset();
    RateLimiterManager::instance()->setClock(nullptr);
}

// Needs real time, since the timer runs on the io_context. The 30 seconds only bound the wait; the
// loop ends at the fourth tick.
TEST_F(Plane, TheStackTimerRunsOnTheEngineLoop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (plane->tcpTimerCount() < 4 && std::chrono::steady_clock::now() < deadline) {
        io->run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(plane->tcpTimerCount(), 4u);
}

// Records the calls it gets, in order, in a list owned by the test, which therefore has to outlive
// every manager holding this object.
class FakeRedirect : public RedirectListeners {
  public:
    explicit FakeRedirect(std::vector<std::string>& calls) : m_calls(calls) {}
    void init() override { m_calls.push_back("init"); }
    void setTarget(const std::shared_ptr<IntermediaryBase>& target) override {
        m_calls.push_back(target ? "target" : "no target");
    }
    void stop() override { m_calls.push_back("stop"); }
    void releaseExpired() override { m_calls.push_back("sweep"); }

  private:
    std::vector<std::string>& m_calls;
};

TEST_F(Plane, RedirectListenersOnlyWhenConfiguredAndBuilt) {
    std::vector<std::string> calls;
    LwipManager::setRedirectMaker(
        [&calls](LwipManager::IoPtr, LwipManager::RouteFn route, LwipManager::DnsFn dns) {
            // The managers in this test are never given route callbacks, yet the listeners must
            // receive two callable functions.
            EXPECT_TRUE(route && dns);
            return std::make_shared<FakeRedirect>(calls);
        });
    // Not configured: none.
    auto first = std::make_shared<LwipManager>(io);
    first->setTarget(target);
    // Managers share lwIP's global state, so the fixture's plane has to be stopped before another
    // one is started.
    plane->stop();
    first->init();
    first->sessionTick();
    first->stop();
    EXPECT_TRUE(calls.empty());
    // Configured: made, swept once a second, stopped.
    ClientConfigure::instance()->redirectAddress = "127.0.0.1";
    ClientConfigure::instance()->redirectPort = 4500;
    auto second = std::make_shared<LwipManager>(io);
    second->setTarget(target);
    second->init();
    second->sessionTick();
    second->stop();
    // The order is part of the check: the listeners are started before they get their target, and
    // sessionTick() is what triggers the sweep.
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "target", "sweep", "stop"}));
    // The maker is static and refers to the local list, so it is cleared before the test ends; the
    // plane is then started again for TearDown to stop.
    LwipManager::setRedirectMaker(nullptr);
    plane->setTarget(target);
    plane->init();
}

// The game connects to the shop's address, but the flow is redirected to the configured local
// service. The original destination is kept under the local port of the onward connection.
TEST_F(Plane, InterceptedHttpGoesToTheHttpServiceAndRemembersItsDestination) {
    ClientConfigure* settings = ClientConfigure::instance();
    settings->superProxyRpcAddress = "127.0.0.1";
    settings->superProxyServiceAddress = "127.0.0.1";
    settings->superProxyServicePort = 8118;
    settings->httpInterceptDomains = {"shop.example"};
    plane->packetFilter().createHttpIntercept();
    boost::asio::ip::address_v4 shop = boost::asio::ip::make_address_v4("198.51.100.150");
    // to_uint() gives the address in host order, while the filter is given it in network order,
    // hence the htonl().
    plane->addHttpInterceptIps("shop.example", {htonl(shop.to_uint())});
    GamePeer game = peer(56000, "198.51.100.150", 80);
    ASSERT_TRUE(game.connect());
    ASSERT_EQ(target->flows.size(), 1u);
    const FakeTarget::Flow& flow = target->flows[0];
    EXPECT_EQ(flow.destination.getAddressString(), "127.0.0.1");
    EXPECT_EQ(flow.destination.getPort(), 8118);
    EXPECT_EQ(flow.destination.getType(), "local");
    EXPECT_EQ(flow.destination.toHttpService(), 1);
    // The output reports the local port it was given: false records the mapping, and true, further
    // down, removes it.
    flow.output->reportLocalPort(45000, false);
    auto recorded = plane->getLocalPortMapping(45000);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->address().to_string(), "198.51.100.150");
    EXPECT_EQ(recorded->port(), 80);
    flow.output->reportLocalPort(45000, true);
    EXPECT_EQ(plane->getLocalPortMapping(45000), nullptr);
}

TEST_F(Plane, ANewConnectionOnThePortsOfOneInTimeWaitIsAccepted) {
    GamePeer first = peer(57000, "198.51.100.160", 80);
    ASSERT_TRUE(first.connect());
    // The far side ends first: the stack's side goes through time-wait.
    lastOutput()->getSession()->close();
    first.pump();
    ASSERT_TRUE(first.gotFin);
    // The game acknowledged the stack's FIN in pump() and now sends its own, which moves the block
    // from the active list to time-wait.
    first.fin();
    size_t timeWait = 0;
    for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
        timeWait++;
    }
    ASSERT_EQ(timeWait, 1u);
    // The game reuses its port at once, with a later sequence number.
    GamePeer again([this](const Bytes& b) { inject(b); }, [this] { return target->take(); }, kGame, 57000,
                   "198.51.100.160", 80, 5'000'000);
    EXPECT_TRUE(again.connect());
    EXPECT_EQ(target->flows.size(), 2u);
    again.send("second");
    EXPECT_EQ(lastOutput()->stream(), "second");
}

// Absent entries give null and can be removed without harm. The lookup returns the very pointer
// that was stored, and removal needs no end point.
TEST_F(Plane, LocalPortTable) {
    auto endPoint = std::make_shared<boost::asio::ip::tcp::endpoint>(
        boost::asio::ip::make_address_v4("198.51.100.1"), 80);
    plane->updateLocalPortMapping(4000, true, nullptr);  // absent: nothing
    EXPECT_EQ(plane->getLocalPortMapping(4000), nullptr);
    plane->updateLocalPortMapping(4000, false, endPoint);
    EXPECT_EQ(plane->getLocalPortMapping(4000), endPoint);
    plane->updateLocalPortMapping(4000, true, nullptr);
    EXPECT_EQ(plane->getLocalPortMapping(4000), nullptr);
}

// One tick is one step of the clock that idle and grace periods are measured with; the sweep tests
// advance the same counter directly.
TEST_F(Plane, SessionTickAdvancesTheClock) {
    const uint64_t before = sessionClock.load();
    plane->sessionTick();
    EXPECT_EQ(sessionClock.load(), before + 1);
}

}  // namespace
}  // namespace zvproxy
