// A UDP or ICMP tunnel's connect header and the relay's acknowledgement are
// datagrams and may be lost: the tunnel sends the header again until it is
// acknowledged (the flow's data waiting with the input meanwhile) and gives
// the flow up when the relay never answers; the relay node takes a repeated
// header of the same flow as that flow's, not as a new one. Runs against the
// test relay node behind the impairment relay (deterministic drop patterns)
// and against a scripted relay, on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <string>
#include <vector>

#include "daemon/common/optionInfo.h"
#include "daemon/session/tunnelIcmpV2.h"
#include "daemon/session/tunnelUdp.h"
#include "daemon/session/tunnelWire.h"
#include "testbed/relay-node/relayRig.h"
#include "tests/session/fakePeer.h"
#include "tests/session/logLines.h"
#include "tests/session/tunnelFixtures.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// Short waits, so that a test that loses several headers stays quick.
const ConnectRetryPlan kQuickPlan{20, 80, 30};

Impairment dropAll() {
    Impairment how;
    how.dropEvery = 1;
    return how;
}

// A tunnel of one of the three kinds, with the quick plan.
struct AnyTunnel {
    std::shared_ptr<TunnelUdp> udp;
    std::shared_ptr<TunnelICMPV2> icmp;

    AnyTunnel(bool isIcmp, bool kcp, uint16_t echoPort, const ConnectRetryPlan& plan) {
        OptionInfo options;
        options.addMtu(1400);
        if (kcp) {
            options.addKcpFlag(1);
        }
        if (isIcmp) {
            icmp = std::make_shared<TunnelICMPV2>(options, loopbackDestination(0, 1), 0x31, token());
            icmp->setConnectRetryPlan(plan);
        } else {
            udp = std::make_shared<TunnelUdp>(options, loopbackDestination(echoPort, 17), 0x31, token(), 0);
            udp->setConnectRetryPlan(plan);
        }
    }
    std::shared_ptr<OutputTransportBase> output() const {
        return udp ? std::static_pointer_cast<OutputTransportBase>(udp) : icmp;
    }
    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay) const {
        if (udp) {
            udp->connect(io, relay);
        } else {
            icmp->connect(io, relay);
        }
    }
    bool acknowledged() const { return udp ? udp->isAcknowledged() : icmp->isAcknowledged(); }
    uint32_t headersSent() const { return udp ? udp->connectHeadersSent() : icmp->connectHeadersSent(); }
};

}  // namespace

TEST(TunnelConnectRetry, LostHeaderOrAcknowledgementIsAskedAgain) {
    struct Case {
        const char* name;
        bool headerLost;  // else the acknowledgement is lost
        bool kcp;
        bool icmp;
    };
    for (const Case& c :
         {Case{"udp, header lost", true, false, false}, Case{"udp, ack lost", false, false, false},
          Case{"kcp, header lost", true, true, false}, Case{"kcp, ack lost", false, true, false},
          Case{"icmp, header lost", true, false, true}, Case{"icmp, ack lost", false, false, true}}) {
        SCOPED_TRACE(c.name);
        const Impairment none;
        RelayRig rig({}, &none);
        rig.impair->setImpairment(c.headerLost ? dropAll() : none, c.headerLost ? none : dropAll());
        EngineThread engine;
        AnyTunnel tunnel(c.icmp, c.kcp, rig.echo->udpPort(), kQuickPlan);
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel.output());
            tunnel.connect(engine.io(), rig.udpEndpoint());
            if (!c.icmp) {
                // Sent before any acknowledgement: the input keeps them.
                f.input->offer(bytesOf("early-0"));
                f.input->offer(bytesOf("early-1"));
            }
            return f;
        });
        // Two tries go missing, then the line clears. With the acknowledgements lost, the wait is for
        // the second acknowledgement to be dropped, not for the second header to arrive: that header's
        // acknowledgement could still pass once the line is cleared.
        ASSERT_TRUE(waitUntil([&] { return rig.impair->dropped.load() >= 2; }, milliseconds(5000)));
        if (!c.headerLost) {
            EXPECT_GE(rig.relay->connectHeaders().size(), 2u);
        }
        EXPECT_FALSE(tunnel.acknowledged());
        rig.impair->setImpairment(none, none);
        ASSERT_TRUE(waitUntil([&] { return tunnel.acknowledged(); }, milliseconds(5000)));
        EXPECT_GE(tunnel.headersSent(), 3u);
        // One flow at the node, however many headers it took.
        EXPECT_EQ(rig.relay->udpFlows.load(), 1u);
        if (!c.headerLost) {
            EXPECT_GE(rig.relay->repeatedHeaders.load(), 2u);
        }
        EXPECT_EQ(rig.relay->kcpFlows.load(), c.kcp ? 1u : 0u);
        if (!c.icmp) {
            ASSERT_TRUE(flow.input->waitFor([](const auto& d) { return d.size() >= 2; }, milliseconds(5000)));
            engine.run([&] { flow.input->offer(bytesOf("later")); });
            ASSERT_TRUE(flow.input->waitFor([](const auto& d) { return d.size() >= 3; }, milliseconds(5000)));
            const auto d = flow.input->deliveries();
            EXPECT_EQ(d[0].bytes, bytesOf("early-0"));
            EXPECT_EQ(d[1].bytes, bytesOf("early-1"));
            EXPECT_EQ(d[2].bytes, bytesOf("later"));
            EXPECT_FALSE(engine.run([&] { return flow.session->isClosed(); }));
        }
        releaseFlow(engine, flow);
    }
}

TEST(TunnelConnectRetry, SilentRelayEndsTheFlowAfterTheLastTry) {
    for (bool icmp : {false, true}) {
        SCOPED_TRACE(icmp ? "icmp" : "udp");
        LogLines log;
        const Impairment lost = dropAll();
        RelayRig rig({}, &lost);
        EngineThread engine;
        AnyTunnel tunnel(icmp, false, rig.echo->udpPort(), ConnectRetryPlan{10, 40, 4});
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel.output());
            tunnel.connect(engine.io(), rig.udpEndpoint());
            return f;
        });
        ASSERT_TRUE(flow.input->waitClosed(milliseconds(5000)));
        EXPECT_EQ(engine.run([&] { return tunnel.headersSent(); }), 4u);
        EXPECT_EQ(rig.impair->dropped.load(), 4u);
        EXPECT_EQ(rig.relay->udpFlows.load(), 0u);
        EXPECT_TRUE(log.has("acknowledged none of 4 connect headers, flow closed"));
        releaseFlow(engine, flow);
    }
}

// The line drops every third datagram each way (5 % loss does the same to one
// flow in twenty): connect headers, acknowledgements and data alike. Every new
// flow is answered all the same, each one a single flow at the node.
TEST(TunnelConnectRetry, EveryNewFlowIsAnsweredWhileTheLineDropsEveryThirdDatagram) {
    for (bool kcp : {false, true}) {
        SCOPED_TRACE(kcp ? "kcp" : "udp");
        Impairment everyThird;
        everyThird.dropEvery = 3;
        RelayRig rig({}, &everyThird);
        EngineThread engine;
        constexpr size_t kFlows = 20;
        std::vector<AnyTunnel> tunnels;
        std::vector<TestFlow> flows;
        for (size_t i = 0; i < kFlows; ++i) {
            tunnels.emplace_back(false, kcp, rig.echo->udpPort(), ConnectRetryPlan{30, 200, 30});
            flows.push_back(engine.run([&] {
                TestFlow f = attachFlow(engine, tunnels.back().output());
                tunnels.back().connect(engine.io(), rig.udpEndpoint());
                f.input->offer(bytesOf("flow-" + std::to_string(i)));
                return f;
            }));
        }
        auto answered = [&] {
            size_t n = 0;
            for (const auto& f : flows) {
                n += f.input->deliveries().empty() ? 0 : 1;
            }
            return n;
        };
        // Plain datagrams lost after the acknowledgement are the game's to
        // send again, as a game does; KCP sends its own again.
        for (int round = 0; round < 100 && answered() < kFlows; ++round) {
            waitUntil([&] { return answered() == kFlows; }, milliseconds(100));
            if (!kcp) {
                engine.run([&] {
                    for (size_t i = 0; i < kFlows; ++i) {
                        if (tunnels[i].acknowledged() && flows[i].input->deliveries().empty()) {
                            flows[i].input->offer(bytesOf("flow-" + std::to_string(i)));
                        }
                    }
                });
            }
        }
        EXPECT_EQ(answered(), kFlows);
        for (size_t i = 0; i < kFlows; ++i) {
            const auto d = flows[i].input->deliveries();
            if (!d.empty()) {
                EXPECT_EQ(d[0].bytes, bytesOf("flow-" + std::to_string(i)));
            }
        }
        EXPECT_GT(rig.impair->dropped.load(), 0u);
        EXPECT_EQ(rig.relay->udpFlows.load(), kFlows);
        EXPECT_EQ(rig.relay->kcpFlows.load(), kcp ? kFlows : 0u);
        for (auto& f : flows) {
            releaseFlow(engine, f);
        }
    }
}

// An acknowledgement that answers a repeated header may come after the flow
// is acknowledged; it is no wrong head then. Without a repeated header a
// second acknowledgement still is one.
TEST(TunnelConnectRetry, LateAcknowledgementOfARepeatedHeaderIsIgnored) {
    for (bool repeated : {true, false}) {
        SCOPED_TRACE(repeated ? "after a repeated header" : "after a single header");
        FakeUdpRelay relay;
        EngineThread engine;
        auto tunnel = std::make_shared<TunnelUdp>(OptionInfo(), loopbackDestination(9, 17), 0x31, token(), 0);
        tunnel->setConnectRetryPlan(ConnectRetryPlan{30, 30, 30});
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
            return f;
        });
        ASSERT_TRUE(relay.recv());  // the first header, left unanswered when repeated
        if (repeated) {
            ASSERT_TRUE(relay.recv());
        }
        std::vector<uint8_t> ack(14, 0);
        ack[0] = 5;
        relay.reply(ack);
        ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
        relay.reply(ack);
        // A datagram from the far end after it.
        std::vector<uint8_t> data = {0, 6, 0, 0, 0, 9, 127, 0, 0, 1, 'h', 'i'};
        relay.reply(data);
        if (repeated) {
            ASSERT_TRUE(flow.input->waitFor([](const auto& d) { return !d.empty(); }, milliseconds(2000)));
            EXPECT_EQ(flow.input->deliveries()[0].bytes, bytesOf("hi"));
            EXPECT_FALSE(engine.run([&] { return flow.session->isClosed(); }));
        } else {
            EXPECT_TRUE(flow.input->waitClosed(milliseconds(2000)));
        }
        releaseFlow(engine, flow);
    }
}

// The node takes a repeated connect header as the same flow: acknowledged
// again, no new flow made, its datagrams relayed as before.
TEST(RelayNodeUdp, RepeatedConnectHeaderOfAFlowIsAnsweredAsThatFlow) {
    RelayRig rig;
    FakeUdpRelay client;  // a plain socket in the role of a tunnel
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = 0x31;
    const std::vector<uint8_t> tokenBytes(12, 0x5A);
    input.token = tokenBytes;
    const std::vector<uint8_t> header = tunnelwire::buildConnectHeader(input);
    auto toRelay = [&](const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(rig.relay->udpPort());
        return client.sendTo(bytes, to);
    };
    tunnelwire::UdpHeader h;
    h.port = rig.echo->udpPort();
    h.address = {127, 0, 0, 1};
    std::vector<uint8_t> datagram(h.size());
    tunnelwire::writeUdpHeader(datagram.data(), h);
    const std::string payload = "same flow";
    datagram.insert(datagram.end(), payload.begin(), payload.end());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(toRelay(header));
        const auto ack = client.recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->size(), 14u);
        ASSERT_TRUE(toRelay(datagram));
        const auto echoed = client.recv();
        ASSERT_TRUE(echoed);
        ASSERT_GT(echoed->size(), h.size());
        EXPECT_EQ(std::string(echoed->begin() + static_cast<long>(h.size()), echoed->end()), payload);
    }
    EXPECT_EQ(rig.relay->udpFlows.load(), 1u);
    EXPECT_EQ(rig.relay->repeatedHeaders.load(), 2u);
    EXPECT_EQ(rig.relay->badDatagrams.load(), 0u);
}
