// The multi-link tunnels against plain UDP sockets standing in for entry
// nodes: the connect record of each link, the framing and rewrites of every
// datagram on every link, the first copy of a reply winning, connect replies
// from any link, and the tunnel without links.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/multiLinkTunnels.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/multi_hop_session/hopTestSupport.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;
using hoptest::Bytes;
using hoptest::fromHex;

// One stand-in entry node: a bound UDP socket read from the test thread.
struct FakeNode {
    boost::asio::io_context io;
    udp::socket socket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    udp::endpoint peer;

    udp::endpoint endpoint() const { return socket.local_endpoint(); }
    // Polling first turns a missing datagram into nullopt once the limit has passed, where a plain
    // blocking receive would hang the test; a poll error gives nullopt too. Reading also stores
    // the sender in peer, which is where reply() sends.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = 5s) {
        pollfd fd{socket.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) {
            return std::nullopt;
        }
        // 65536 bytes hold any UDP datagram, so nothing is cut off and the size after the resize
        // is the true length on the wire.
        Bytes bytes(65536);
        const size_t n = socket.receive_from(boost::asio::buffer(bytes), peer);
        bytes.resize(n);
        return bytes;
    }
    // Answers the sender of the last datagram read, so a test must receive the connect record of a
    // link before it can reply on that link.
    void reply(const Bytes& bytes) { socket.send_to(boost::asio::buffer(bytes), peer); }
};

Bytes dataAck(bool accept) {
    DataChannelProtocol::DataAck ack;
    ack.mutable_error()->set_code(accept ? DataChannelProtocol::SEC_SUCCESS
                                         : DataChannelProtocol::SEC_INVALID_ARGUMENT);
    const std::string body = ack.SerializeAsString();
    return encodeHopConnectRecord({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
}

class MultiLinkTunnelTest : public ::testing::Test {
  protected:
    // The configuration is one instance for the whole process, so settings changed by an earlier
    // test would otherwise carry over.
    void SetUp() override { ClientConfigure::instance()->resetToDefaults(); }
    void TearDown() override {
        // The session is set in make(), so a test that built no tunnel has nothing to release. The
        // release is handed the engine and therefore comes before the engine stops.
        if (m_flow.session) {
            zvtest::releaseFlow(m_engine, m_flow);
        }
        m_engine.stop();
    }

    // Link i points at m_nodes[i], so links may be 0 to 3; with 0 the tunnel starts on an empty
    // list. The tunnel becomes the flow's output and a recording input its other side, and both
    // are tied to one session before the tunnel is returned.
    template <typename Tunnel>
    std::shared_ptr<Tunnel> make(const std::string& destination, uint16_t port, uint8_t protocol, int links) {
        return m_engine.run([&] {
            auto tunnel =
                std::make_shared<Tunnel>(EndPointAdapter(boost::asio::ip::make_address_v4(destination), port,
                                                         protocol, "tunnel", 0, 0),
                                         1400);
            std::vector<MultiLinkTunnelUdp::Link> list;
            for (int i = 0; i < links; ++i) {
                PbOptionInfo option;
                // The id differs per link while the flow id 77 is shared, so a node can tell
                // whether it was sent its own link's option.
                option.setConnectId("link-" + std::to_string(i));
                option.setLinkFlowId(77);
                list.emplace_back(m_nodes[static_cast<size_t>(i)].endpoint(), option);
            }
            tunnel->start(m_engine.io(), list);
            m_flow.output = tunnel;
            m_flow.input = std::make_shared<zvtest::RecordingInput>();
            m_flow.session = std::make_shared<Session>(m_engine.ioPtr(), m_flow.input, m_flow.output);
            m_flow.input->setSession(m_flow.session);
            tunnel->setSession(m_flow.session);
            return tunnel;
        });
    }

    // Without `to` the datagram is headed for the destination given to make(). The result is the
    // length the tunnel reports, which counts payload and no headers.
    uint64_t send(const Bytes& payload, std::shared_ptr<EndPointAdapter> to = nullptr) {
        return m_engine.run([&] { return m_flow.output->send(zvtest::makeBuffer(payload), to); });
    }

    // The header bytes of the next datagram at every node; all must agree.
    Bytes nextHeaderEverywhere(size_t nodes, size_t headerSize, size_t* total = nullptr) {
        Bytes first;
        // Takes one datagram off each node's queue, so calls must follow the order of the sends,
        // and connect records must have been read before. The total comes from the first node
        // alone.
        for (size_t i = 0; i < nodes; ++i) {
            auto got = m_nodes[i].receive();
            EXPECT_TRUE(got) << "node " << i;
            if (!got) {
                return {};
            }
            // A datagram shorter than headerSize is taken whole, so it fails the comparison
            // instead of being read past its end.
            const Bytes head(got->begin(),
                             got->begin() + static_cast<std::ptrdiff_t>(std::min(headerSize, got->size())));
            if (i == 0) {
                first = head;
                if (total != nullptr) {
                    *total = got->size();
                }
            } else {
                EXPECT_EQ(head, first) << "node " << i;
            }
        }
        return first;
    }

    zvtest::EngineThread m_engine;
    FakeNode m_nodes[3];
    zvtest::TestFlow m_flow;
};

TEST_F(MultiLinkTunnelTest, EveryDatagramGoesOnEveryLinkUnderOneSequence) {
    make<MultiLinkTunnelUdp>("192.0.2.7", 9000, 17, 3);
    // Each link opens with its own option.
    for (int i = 0; i < 3; ++i) {
        auto record = m_nodes[i].receive();
        ASSERT_TRUE(record);
        const auto parsed = HopDataHeader::parse(*record);
        ASSERT_EQ(parsed.status, HopDataHeader::ParseStatus::kOk);
        DataChannelProtocol::DataOption option;
        ASSERT_TRUE(option.ParseFromArray(parsed.body.data(), static_cast<int>(parsed.body.size())));
        EXPECT_EQ(option.connect_id(), "link-" + std::to_string(i));
        EXPECT_EQ(option.client_session_id(), 77u);
    }
    size_t total = 0;
    EXPECT_EQ(send(Bytes(1400, 1)), 1400u);
    EXPECT_EQ(nextHeaderEverywhere(3, 11, &total), fromHex("c0000000002328c0000207"));
    EXPECT_EQ(total, 1411u);
    // One byte over the size splits the payload in two. Each piece has its own sequence, 1 and 2,
    // and two more header bytes counting the pieces, 0000 and 0001. The sizes are 13 + 1400 = 1413
    // and 13 + 1 = 14, and the last piece starts with f0 instead of e0.
    EXPECT_EQ(send(Bytes(1401, 2)), 1401u);
    EXPECT_EQ(nextHeaderEverywhere(3, 13, &total), fromHex("e00000000100002328c0000207"));
    EXPECT_EQ(total, 1413u);
    EXPECT_EQ(nextHeaderEverywhere(3, 13, &total), fromHex("f00000000200012328c0000207"));
    EXPECT_EQ(total, 14u);
    // DNS to any address goes to the node's loopback; IPv6 sends nothing.
    auto dns = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("8.8.8.8"), 53, 17,
                                                 "tunnel", 0, 0);
    // Port 53 is 0x0035 and stays, while the address becomes 7f000001. The sequence expected here
    // is 4, so 3 is passed over after the split send.
    EXPECT_EQ(send(Bytes{1, 2, 3}, dns), 3u);
    EXPECT_EQ(nextHeaderEverywhere(3, 11), fromHex("c00000000400357f000001"));
    auto v6 = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v6("2001:db8::1"), 9000, 17,
                                                "tunnel", 0, 0);
    // The length is reported although no datagram leaves. The next send shows it: every node reads
    // sequence 5 next, so the IPv6 send used up no number either.
    EXPECT_EQ(send(Bytes{4, 5}, v6), 2u);
    EXPECT_EQ(send(Bytes{6}), 1u);
    EXPECT_EQ(nextHeaderEverywhere(3, 11), fromHex("c0000000052328c0000207"));
}

TEST_F(MultiLinkTunnelTest, TheFirstCopyOfAReplyWinsOnWhicheverLink) {
    auto tunnel = make<MultiLinkTunnelUdp>("192.0.2.7", 9000, 17, 2);
    for (int i = 0; i < 2; ++i) {
        // Besides clearing the connect record from the queue, this read gives each node the peer
        // address its replies need.
        ASSERT_TRUE(m_nodes[i].receive());
    }
    // The later link accepts first; the other's acceptance changes nothing.
    m_nodes[1].reply(dataAck(true));
    // Only node 1 has answered so far, so one acceptance is enough for the whole tunnel.
    ASSERT_TRUE(zvtest::waitUntil([&] { return m_engine.run([&] { return tunnel->acked(); }); }, 5s));
    m_nodes[0].reply(dataAck(true));
    const Bytes five = fromHex("c0000000052328c0000207aa");
    m_nodes[0].reply(five);
    m_nodes[1].reply(five);
    m_nodes[1].reply(fromHex("c0000002052328c0000207bb"));  // 517: the same slot, further on
    m_nodes[0].reply(five);                                 // a late copy of 5
    m_nodes[0].reply(fromHex("80000000002328c0000207cc"));  // unsequenced: every copy counts
    m_nodes[1].reply(fromHex("80000000002328c0000207cc"));
    m_nodes[0].reply(fromHex("c0000000062328c0000207dd"));
    // Five deliveries are due: aa, bb and dd once each and cc twice.
    ASSERT_TRUE(m_flow.input->waitFor([](const auto& all) { return all.size() >= 5; }, 5s));
    // The two sockets' datagrams may interleave in any order; what arrives
    // is each sequenced reply once and the unsequenced one twice.
    const auto all = m_flow.input->deliveries();
    // A multiset ignores the order of arrival but still counts copies, so a lost second cc or a
    // repeated aa would show.
    std::multiset<Bytes> payloads;
    for (const auto& d : all) {
        payloads.insert(d.bytes);
        ASSERT_TRUE(d.from);
        // The sender reported to the input is the one in the reply's header, not the loopback
        // address of the node that delivered it.
        EXPECT_EQ(d.from->getAddressString(), "192.0.2.7");
        EXPECT_EQ(d.from->getPort(), 9000);
    }
    EXPECT_EQ(payloads, (std::multiset<Bytes>{{0xaa}, {0xbb}, {0xcc}, {0xcc}, {0xdd}}));
    // A refusal on any link ends the flow.
    m_nodes[0].reply(dataAck(false));
    EXPECT_TRUE(m_flow.input->waitClosed(5s));
}

TEST_F(MultiLinkTunnelTest, IcmpToTheGatewayGoesToTheNodesLoopback) {
    make<MultiLinkTunnelICMP>("10.10.10.1", 0, 1, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_nodes[i].receive());
    }
    EXPECT_EQ(send(Bytes{8, 0, 0, 0}), 4u);
    EXPECT_EQ(nextHeaderEverywhere(2, 11), fromHex("c00000000000007f000001"));
    auto other = std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("192.0.2.9"), 0, 1,
                                                   "tunnel", 0, 0);
    EXPECT_EQ(send(Bytes{8, 0, 0, 0}, other), 4u);
    EXPECT_EQ(nextHeaderEverywhere(2, 11), fromHex("c0000000010000c0000209"));
}

TEST_F(MultiLinkTunnelTest, WithoutLinksNothingIsSentYetSendAnswersTheLength) {
    auto tunnel = make<MultiLinkTunnelUdp>("192.0.2.7", 9000, 17, 0);
    // The caller sees the same answer as for a send that went out, so the return value is no proof
    // that a datagram left.
    EXPECT_EQ(send(Bytes(10, 1)), 10u);
    EXPECT_EQ(m_engine.run([&] { return tunnel->socketHandle(); }), -1);
    EXPECT_EQ(m_engine.run([&] { return tunnel->describe(); }), "udp:");
}

}  // namespace
}  // namespace zvproxy
