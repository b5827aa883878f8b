// Game UDP over multi-link in a test network: the engine in the client
// namespace, three entry nodes and the last node in the host namespace, each
// entry's UDP data path through an impairment relay of its own (30 % loss,
// 40 ms delay, clean). Every game datagram arrives once, with no more loss
// than the best path; when the clean path is cut mid-game, nothing is lost.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"
#include "daemon/multi_hop_session/multiLinkTunnels.h"
#include "testbed/hop-node/multiLinkRig.h"
#include "testbed/impair/impairRelay.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/multi_hop_session/hopTestSupport.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using hoptest::QuietDelegator;
using zvtest::EngineThread;
using zvtest::Impairment;
using zvtest::waitUntil;

constexpr const char* kLast = "10.200.2.2";
const std::vector<std::string> kEntries = {"10.200.2.3", "10.200.2.4", "10.200.2.5"};

TEST(MultiLinkNet, GameUdpArrivesOnceOverThreeImpairedPathsAndSurvivesACut) {
    zvtest::TestNet net("zml" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(net.ok()) << net.error();
    for (const auto& address : kEntries) {
        ASSERT_EQ(zvtest::TestNet::exec(net.host(),
                                        {"ip", "addr", "add", address + "/24", "dev", net.host() + "u"}),
                  0);
    }
    EngineThread host(net.host());
    EngineThread engine(net.client());
    ASSERT_TRUE(host.ok() && engine.ok());

    ClientConfigure& settings = hoptest::useLoginSettings("net-pass", 1200);

    // The worst path is the owner's own: 30 % loss both ways; then 40 ms
    // each way; then a clean one.
    const Impairment lossy{.loss = 0.3};
    const Impairment slow{.delayMs = 40};
    const std::vector<Impairment> paths = {lossy, slow, Impairment{}};
    zvtest::MultiLinkRig rig;
    host.run([&] {
        rig.start(host.io(), kLast, kEntries, paths, 11, "net-pass");
        return 0;
    });
    const auto& table = rig.table;
    auto& nodes = rig.nodes;
    auto& relays = rig.relays;
    auto& echo = rig.echo;
    settings.hopPaths = table;

    QuietDelegator delegator;
    std::shared_ptr<HopControlSession> owner;
    zvtest::TestFlow flow;
    engine.run([&] {
        owner = std::make_shared<HopControlSession>(&delegator, engine.ioPtr(), 77, 0);
        owner->setHopPaths(table);
        owner->start(kEntries[0],
                     std::vector<uint16_t>{static_cast<uint16_t>(table[0].hops.nodes(0).tcp_ports(0))});
        return 0;
    });
    ASSERT_TRUE(waitUntil(
        [&] {
            return engine.run([&] {
                if (!owner->isConnected() || owner->children().size() != 2) {
                    return false;
                }
                for (const auto& child : owner->children()) {
                    if (!child->isConnected()) {
                        return false;
                    }
                }
                return true;
            });
        },
        30s));
    flow = engine.run([&] {
        zvtest::TestFlow made;
        EndPointAdapter destination(boost::asio::ip::make_address_v4(kLast), echo->udpPort(), 17, "tunnel", 0,
                                    0);
        EndPointAdapter source(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 17, "tunnel", 0, 0);
        made.output = owner->createUdpSession(destination, source);
        made.input = std::make_shared<zvtest::RecordingInput>();
        made.session = std::make_shared<Session>(engine.ioPtr(), made.input, made.output);
        made.input->setSession(made.session);
        made.output->setSession(made.session);
        return made;
    });
    auto* tunnel = dynamic_cast<MultiLinkTunnelUdp*>(flow.output.get());
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(engine.run([&] { return tunnel->linkCount(); }), 3u);

    uint32_t sent = 0;
    auto play = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++sent) {
            std::vector<uint8_t> datagram(64, static_cast<uint8_t>(sent));
            datagram[0] = static_cast<uint8_t>(sent >> 8);
            datagram[1] = static_cast<uint8_t>(sent);
            engine.run([&] {
                flow.input->offer(datagram);
                return 0;
            });
            std::this_thread::sleep_for(5ms);  // the game's send rate
        }
    };
    auto delivered = [&] {
        std::set<std::vector<uint8_t>> seen;
        size_t copies = 0;
        for (const auto& d : flow.input->deliveries()) {
            seen.insert(d.bytes);
            ++copies;
        }
        EXPECT_EQ(seen.size(), copies) << "a reply was delivered twice";
        return seen.size();
    };

    play(200);
    // The clean path loses nothing, so neither does the flow.
    EXPECT_TRUE(flow.input->waitFor([&](const auto& all) { return all.size() >= sent; }, 20s))
        << flow.input->deliveries().size() << " of " << sent;
    EXPECT_EQ(delivered(), sent);

    // The clean path is cut mid-game: the delayed one carries everything.
    relays[2]->setImpairment(Impairment{.loss = 1.0}, Impairment{.loss = 1.0});
    play(200);
    EXPECT_TRUE(flow.input->waitFor([&](const auto& all) { return all.size() >= sent; }, 20s))
        << flow.input->deliveries().size() << " of " << sent;
    EXPECT_EQ(delivered(), sent);
    // The game server saw each datagram once.
    EXPECT_EQ(host.run([&] { return nodes[3]->linkedPayloads(); }), sent);

    engine.run([&] {
        flow.session->close();
        flow = {};
        owner->stop();
        owner.reset();
        return 0;
    });
    host.run([&] {
        rig.stop();
        return 0;
    });
    engine.stop();
    host.stop();
    settings.resetToDefaults();
}

}  // namespace
}  // namespace zvproxy
