// The tunnels against the test relay node (and the impairment relay) on
// loopback: streams and datagrams relayed both ways, fragments, KCP under
// loss with and without duplication, ICMP echo and the basic-flow switch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <map>
#include <numeric>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/session/kcpUdpClient.h"
#include "daemon/session/tunnelIcmpV2.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/netns/freshNetns.h"
#include "testbed/relay-node/relayRig.h"
#include "tests/session/fakePeer.h"
#include "tests/session/tunnelFixtures.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// Multiplying by the odd number 131 runs through all 256 byte values before repeating, and the i
// >> 8 term moves each block of 256 on by one, so neighbouring blocks differ and a misplaced piece
// shows. With seed 1, byte 0 is 7, byte 1 is 138 and byte 256 is 8. The whole sequence repeats
// after 65536 bytes, so a shift by exactly that much would not show.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

// Puts process-wide settings back to fixed values, not to the ones it found. Tests declare it
// before the rig and the engine: locals are destroyed in reverse order, so the settings change
// back only after those two are gone.
struct SettingsGuard {
    ~SettingsGuard() {
        auto* s = ClientConfigure::instance();
        s->fixedDup = 0;
        s->kcpDup = 1;
        // The callback a test installs here captures that test's locals by reference, so it must
        // not outlive the test.
        s->protectSocket = nullptr;
        s->localAddress.clear();
    }
};

}  // namespace

// A flow's option bytes: a short list (most flows: the game's address, a key, a tag) is held inside its
// tunnel, not in a block of its own; long lists that are equal are held once for all of them. Either
// way each tunnel's connect header carries its own list and the tunnel is named after its tag.
TEST(TunnelOptions, ShortListsInsideTheTunnelLongEqualListsShared) {
    // Equal arguments give equal lists, and a different source port alone is enough to make two
    // lists differ. The sharing checks below rest on both.
    auto optionsFor = [](const std::string& tag, uint16_t sourcePort) {
        OptionInfo options;
        options.addMtu(1400);
        options.addOutTag(tag);
        options.addSrcAddress("10.0.0.2", sourcePort);
        return options;
    };
    auto bytesOf = [](std::span<const uint8_t> bytes) {
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    // Checks one list in three places: what the tunnel returns, the name taken from its tag, and
    // the last bytes of its connect header. The size assertion keeps header.end() -
    // expected.size() from pointing before the start; when it fails it leaves only this lambda,
    // not the test.
    auto expectCarried = [&](TunnelUdp& tunnel, const OptionInfo& options, const std::string& tag) {
        const std::vector<uint8_t> expected(options.data(), options.data() + options.size());
        EXPECT_EQ(bytesOf(tunnel.getOptions()), expected);
        EXPECT_EQ(tunnel.getType(), tag);
        const std::vector<uint8_t> header = tunnel.connectHeader();
        ASSERT_GE(header.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), header.end() - expected.size()));
    };
    // True when the whole list lies within the bytes of the tunnel object itself. The addresses
    // are compared as integers because ordering pointers into unrelated objects is not well
    // defined.
    auto inside = [](const TunnelUdp& tunnel) {
        const auto at = reinterpret_cast<uintptr_t>(tunnel.getOptions().data());
        const auto self = reinterpret_cast<uintptr_t>(&tunnel);
        return at >= self && at + tunnel.getOptions().size() <= self + sizeof(TunnelUdp);
    };
    const EndPointAdapter destination = loopbackDestination(4000, 17);

    const OptionInfo shortList = optionsFor("game", 5000);
    auto own = std::make_shared<TunnelUdp>(shortList, destination, 1, token(), 0);
    // Differs from the first tunnel only in its source port, so a mix-up between the two lists
    // would show in the checks that follow.
    auto neighbour = std::make_shared<TunnelUdp>(optionsFor("game", 5001), destination, 2, token(), 0);
    EXPECT_TRUE(inside(*own));
    EXPECT_TRUE(inside(*neighbour));
    expectCarried(*own, shortList, "game");
    expectCarried(*neighbour, optionsFor("game", 5001), "game");

    // Forty-eight characters make the list too long to be held inside the tunnel, while the other
    // options stay as they were.
    const std::string longTag(48, 'g');
    const OptionInfo longList = optionsFor(longTag, 5000);
    auto first = std::make_shared<TunnelUdp>(longList, destination, 3, token(), 0);
    auto second = std::make_shared<TunnelUdp>(optionsFor(longTag, 5000), destination, 4, token(), 0);
    // The order of these four matters. This different list comes between second and third, so when
    // third is made the last list made is no longer equal to its own. That is why third is checked
    // for its contents only and not for sharing an address with first.
    auto other = std::make_shared<TunnelUdp>(optionsFor(longTag, 5002), destination, 5, token(), 0);
    auto third = std::make_shared<TunnelUdp>(optionsFor(longTag, 5000), destination, 6, token(), 0);
    EXPECT_FALSE(inside(*first));
    // Equal addresses prove that the two tunnels share one block; comparing contents would also
    // pass for two copies.
    EXPECT_EQ(first->getOptions().data(), second->getOptions().data());
    EXPECT_NE(first->getOptions().data(), other->getOptions().data());
    for (const auto& tunnel : {first, second, third}) {
        expectCarried(*tunnel, longList, longTag);
    }
    expectCarried(*other, optionsFor(longTag, 5002), longTag);
    // A list that no longer matches the last one made stays whole when its sharers go.
    first.reset();
    second.reset();
    expectCarried(*third, longList, longTag);

    // With no options there is no tag to name the tunnel after, and the name falls back to
    // "local".
    auto bare = std::make_shared<TunnelUdp>(OptionInfo(), destination, 7, token(), 0);
    EXPECT_TRUE(bare->getOptions().empty());
    EXPECT_EQ(bare->getType(), "local");
}

// Each case gets its own relay and engine, sends a patterned stream through the tunnel to an echo
// server, and compares both what came back and what the server received. The second comparison is
// needed because scrambling left in place on both legs could still return the right bytes.
TEST(TunnelRelay, TcpFlowRelayedBothWays) {
    struct Case {
        const char* name;
        bool scrambled;
        bool splitAck;
    };
    for (const Case& c : {Case{"plain", false, false}, Case{"scrambled", true, false},
                          Case{"scrambled, split acknowledgement", true, true}}) {
        SCOPED_TRACE(c.name);
        RelayConfig config;
        config.faults.splitAck = c.splitAck;
        RelayRig rig(config);
        EngineThread engine;
        OptionInfo options;
        uint8_t key[8];
        OptionInfo::scrambleKeyBytes(OptionInfo::newScrambleKey(), key);
        if (c.scrambled)
            options.addScrambleKey(key);
        auto tunnel =
            std::make_shared<TunnelTcp>(options, loopbackDestination(rig.echo->tcpPort(), 6), 7, token());
        // Attaching and connecting happen in one call on the engine's thread, so the session is in
        // place before the tunnel has anything to deliver.
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), rig.tcpEndpoint());
            return f;
        });
        const std::vector<uint8_t> data = pattern(200000, 1);
        // Offers 50 chunks of 4000 bytes, the last starting at 196000. The std::min keeps the end
        // in range should the total stop being a multiple of the chunk size.
        for (size_t at = 0; at < data.size(); at += 4000) {
            engine.run([&] {
                flow.input->offer(
                    std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                         data.begin() + static_cast<long>(std::min(at + 4000, data.size()))));
            });
        }
        // TCP keeps no chunk boundaries, so the wait counts total bytes and not deliveries.
        ASSERT_TRUE(flow.input->waitStream(data.size(), milliseconds(5000)));
        EXPECT_EQ(flow.input->stream(), data);
        // The destination saw the flow's own bytes: the node took the scrambling off.
        EXPECT_EQ(rig.echo->tcpSeen(), data);
        EXPECT_EQ(tunnel->isScramble(), c.scrambled);
        releaseFlow(engine, flow);
    }
}

TEST(TunnelRelay, RefusedFlowsCloseTheirSession) {
    RelayConfig config;
    config.faults.refuseFlows = true;
    RelayRig rig(config);
    EngineThread engine;
    auto tcp =
        std::make_shared<TunnelTcp>(OptionInfo(), loopbackDestination(rig.echo->tcpPort(), 6), 7, token());
    auto udp = std::make_shared<TunnelUdp>(OptionInfo(), loopbackDestination(rig.echo->udpPort(), 17), 7,
                                           token(), 0);
    auto flows = engine.run([&] {
        auto a = attachFlow(engine, tcp);
        tcp->connect(engine.io(), rig.tcpEndpoint());
        auto b = attachFlow(engine, udp);
        udp->connect(engine.io(), rig.udpEndpoint());
        return std::make_pair(a, b);
    });
    // Nothing in the test has closed either flow by this point, so the close seen here must come
    // from the relay's refusal, once for the TCP tunnel and once for the UDP one.
    EXPECT_TRUE(flows.first.input->waitClosed(milliseconds(2000)));
    EXPECT_TRUE(flows.second.input->waitClosed(milliseconds(2000)));
    releaseFlow(engine, flows.first);
    releaseFlow(engine, flows.second);
}

TEST(TunnelRelay, UdpDatagramsAboveTheMtuBothWays) {
    struct Case {
        const char* name;
        bool reorder;
        bool duplicate;
    };
    for (const Case& c : {Case{"in order", false, false}, Case{"out of order and duplicated", true, true}}) {
        SCOPED_TRACE(c.name);
        RelayConfig config;
        config.faults.reorderFragments = c.reorder;
        config.faults.duplicateFragments = c.duplicate;
        RelayRig rig(config);
        EngineThread engine;
        OptionInfo options;
        // The sizes used below are chosen around this value: far under it, exactly at it, one byte
        // over, and several times it. At 1200 bytes or less a piece, 5000 bytes need at least five
        // fragments and 9000 at least eight.
        options.addMtu(1200);
        auto tunnel =
            std::make_shared<TunnelUdp>(options, loopbackDestination(rig.echo->udpPort(), 17), 9, token(), 0);
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), rig.udpEndpoint());
            return f;
        });
        ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
        const std::vector<size_t> sizes = {1, 1200, 1201, 5000, 9000};
        for (size_t i = 0; i < sizes.size(); ++i) {
            // Fragments go from the datagram's own buffer: once sent, it holds the datagram as it was.
            const std::vector<uint8_t> bytes = pattern(sizes[i], static_cast<uint32_t>(i));
            BufferPtr buffer = makeBuffer(bytes);
            // Goes straight to the session instead of through the input's offer, so the test keeps
            // hold of the buffer and can look at it after the send.
            engine.run([&] { EXPECT_GT(flow.session->sendToOutput(buffer, nullptr), 0u) << sizes[i]; });
            // The buffer may have gained bytes in front of the datagram, so only its tail is
            // compared. This assertion keeps the start of that tail inside the buffer.
            ASSERT_GE(buffer->size(), bytes.size());
            EXPECT_TRUE(
                std::equal(bytes.begin(), bytes.end(), buffer->c_data() + buffer->size() - bytes.size()))
                << sizes[i];
            // Waiting for each echo before the next send keeps the deliveries in sending order, so
            // entry i can be matched with size i afterwards.
            ASSERT_TRUE(flow.input->waitFor([&](const auto& d) { return d.size() > i; }, milliseconds(2000)))
                << sizes[i];
        }
        const auto d = flow.input->deliveries();
        // An exact count, because duplicated fragments must not turn into a second delivery of the
        // same datagram.
        ASSERT_EQ(d.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(d[i].bytes, pattern(sizes[i], static_cast<uint32_t>(i))) << sizes[i];
            ASSERT_TRUE(d[i].from);
            EXPECT_EQ(d[i].from->getPort(), rig.echo->udpPort());
        }
        EXPECT_EQ(rig.relay->badDatagrams.load(), 0u);
        releaseFlow(engine, flow);
    }
}

namespace {

// The defaults are also the result of a run whose tunnel was never acknowledged: nothing delivered
// and not in order, which fails the checks made by the callers.
struct KcpRun {
    bool allInOrder = false;
    size_t delivered = 0;
    double meanMs = 0;
    int peerDup = 0;
};

// Sends count datagrams of 64 bytes about 4 ms apart, each starting with its own index, and
// measures how long each takes to come back from the echo. The index gives both the order check
// and the lookup of the sending time. Offering 150 datagrams takes at least 600 ms.
KcpRun runKcp(double loss, uint32_t delayMs, uint8_t dup, size_t count) {
    SettingsGuard guard;
    ClientConfigure::instance()->fixedDup = dup;  // 1 leaves the count at 1
    Impairment impairment;
    impairment.loss = loss;
    impairment.delayMs = delayMs;
    RelayRig rig({}, &impairment, 11);
    EngineThread engine;
    OptionInfo options;
    options.addMtu(1400);
    options.addKcpFlag(1);
    auto tunnel =
        std::make_shared<TunnelUdp>(options, loopbackDestination(rig.echo->udpPort(), 17), 0x77, token(), 0);
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), rig.udpEndpoint());
        return f;
    });
    KcpRun run;
    // The connect header and its acknowledgement may be lost too: the tunnel
    // sends the header again until it is acknowledged.
    if (!waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(15000)))
        return run;
    std::vector<std::chrono::steady_clock::time_point> sent(count);
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> payload(64, 0);
        // The index is written and read back in the same process, so its byte order does not
        // matter.
        std::memcpy(payload.data(), &i, sizeof i);
        // Taken before the handover to the engine's thread, so the measured delay includes that
        // handover.
        sent[i] = std::chrono::steady_clock::now();
        engine.run([&] { flow.input->offer(payload); });
        std::this_thread::sleep_for(milliseconds(4));
    }
    // The result is not checked here: after a timeout the run goes on with what arrived, and the
    // shortfall shows in delivered and allInOrder.
    flow.input->waitFor([&](const auto& d) { return d.size() >= count; }, milliseconds(5000));
    const auto d = flow.input->deliveries();
    run.delivered = d.size();
    // The count must match and, in the loop, each index must equal its position. Deliveries 0, 1,
    // 1 fail at position 2, where the index is 1.
    run.allInOrder = d.size() == count;
    double total = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        size_t seq = 0;
        std::memcpy(&seq, d[i].bytes.data(), sizeof seq);
        if (seq != i)
            run.allInOrder = false;
        // Keeps an index that was never sent from reading past the end of the sending times.
        if (seq < count)
            total += std::chrono::duration<double, std::milli>(d[i].at - sent[seq]).count();
    }
    run.meanMs = d.empty() ? 0 : total / static_cast<double>(d.size());
    run.peerDup = rig.relay->lastPeerDup.load();
    releaseFlow(engine, flow);
    return run;
}

}  // namespace

// Runs with a single copy of each packet and no added delay, so lost datagrams have to be
// recovered by KCP's own resending.
TEST(TunnelRelay, KcpDeliversEveryDatagramInOrderUnderLoss) {
    for (double loss : {0.05, 0.20}) {
        SCOPED_TRACE(loss);
        const KcpRun run = runKcp(loss, 0, 1, 150);
        EXPECT_EQ(run.delivered, 150u);
        EXPECT_TRUE(run.allInOrder);
    }
}

// If each copy is lost independently at 0.20, all three are lost with a chance of 0.008, so far
// fewer datagrams wait for a resend. Both runs must be complete before the means are compared,
// since a datagram that never arrived adds nothing to the mean and would flatter the worse run.
TEST(TunnelRelay, KcpDuplicationLowersTheDelayUnderLoss) {
    const KcpRun single = runKcp(0.20, 3, 1, 150);
    const KcpRun triple = runKcp(0.20, 3, 3, 150);
    ASSERT_TRUE(single.allInOrder);
    ASSERT_TRUE(triple.allInOrder);
    EXPECT_EQ(triple.peerDup, 3);  // the node adopted the pushed count
    EXPECT_LT(triple.meanMs, single.meanMs)
        << "dup 1: " << single.meanMs << " ms, dup 3: " << triple.meanMs << " ms";
}

TEST(TunnelRelay, BasicFlowSwitchMovesTheFlowToAProtectedFreshSocket) {
    SettingsGuard guard;
    // Guards the list, because the callback can run on the engine's thread while the test reads it
    // on its own.
    std::mutex m;
    std::vector<std::pair<int, bool>> protectedSockets;
    // Installed before the tunnel connects, so the first socket is recorded as well as the one
    // made by the switch.
    ClientConfigure::instance()->protectSocket = [&](int fd, bool basic) {
        std::lock_guard<std::mutex> lock(m);
        protectedSockets.emplace_back(fd, basic);
        return true;
    };
    RelayRig rig;
    EngineThread engine;
    auto tunnel = std::make_shared<TunnelUdp>(OptionInfo(), loopbackDestination(rig.echo->udpPort(), 17), 3,
                                              token(), 0);
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), rig.udpEndpoint());
        return f;
    });
    ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
    engine.run([&] {
        tunnel->switchBasicFlow(1);
        return 0;
    });
    // One header comes from the first connect and one from the switch. Waiting for the second to
    // reach the relay first means the acknowledgement wait below starts only after the new socket
    // has been heard.
    ASSERT_TRUE(waitUntil([&] { return rig.relay->connectHeaders().size() == 2; }, milliseconds(2000)));
    ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
    const auto headers = rig.relay->connectHeaders();
    // These bytes must be absent from the first header and present in the second. std::search
    // returns the end of the header when it finds no match, so equality with the end means absent.
    const std::vector<uint8_t> option9 = {9, 4, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(std::search(headers[0].begin(), headers[0].end(), option9.begin(), option9.end()),
              headers[0].end());
    EXPECT_NE(std::search(headers[1].begin(), headers[1].end(), option9.begin(), option9.end()),
              headers[1].end());
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(protectedSockets.size(), 2u);
        EXPECT_FALSE(protectedSockets[0].second);
        EXPECT_TRUE(protectedSockets[1].second);
        // Shows that the socket passed to the callback is the one the tunnel now uses. The handle
        // is read on the engine's thread, where the tunnel runs.
        EXPECT_EQ(protectedSockets[1].first, engine.run([&] { return tunnel->socketHandle(); }));
    }
    engine.run([&] { flow.input->offer(bytesOf("after switch")); });
    // Twelve is the length of "after switch".
    ASSERT_TRUE(flow.input->waitStream(12, milliseconds(2000)));
    EXPECT_EQ(flow.input->stream(), bytesOf("after switch"));
    releaseFlow(engine, flow);
}

namespace {

// Builds an ICMP echo request: an 8-byte header with type 8, code 0, the identifier and the
// sequence number high byte first, then data counting up from 0 and wrapping at 256.
std::vector<uint8_t> echoRequest(uint16_t id, uint16_t seq, size_t dataSize) {
    std::vector<uint8_t> m(8 + dataSize);
    m[0] = 8;
    m[4] = static_cast<uint8_t>(id >> 8);
    m[5] = static_cast<uint8_t>(id);
    m[6] = static_cast<uint8_t>(seq >> 8);
    m[7] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < dataSize; ++i)
        m[8 + i] = static_cast<uint8_t>(i);
    // The Internet checksum: the complement of the ones' complement sum of 16-bit big-endian
    // words, taken while the checksum field is still zero. For id 0x4100, seq 1 and 8 data bytes
    // the words add up to 0x5511, so the field becomes 0xAAEE.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < m.size(); i += 2)
        sum += static_cast<uint32_t>((m[i] << 8) | m[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (m.size() % 2)
        sum += static_cast<uint32_t>(m.back() << 8);
    // Folding once can itself carry: 0x1FFFF becomes 0x10000 and only the second round gives 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum);
    m[2] = static_cast<uint8_t>(check >> 8);
    m[3] = static_cast<uint8_t>(check);
    return m;
}

}  // namespace

TEST(TunnelRelay, IcmpEchoThroughTheTunnel) {
    if (::getuid() != 0)
        GTEST_SKIP() << "the relay's ICMP socket needs root";
    RelayRig rig;
    EngineThread engine;
    OptionInfo options;
    options.addMtu(1200);
    // The destination has port 0 because ICMP has no ports; 1 is its protocol number.
    auto tunnel = std::make_shared<TunnelICMPV2>(options, loopbackDestination(0, 1), 5, token());
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), rig.udpEndpoint());
        return f;
    });
    ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
    const std::vector<size_t> sizes = {56, 3000};  // the second goes as fragments both ways
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Adding i gives each request its own identifier, so a late reply to the first cannot pass
        // for one to the second. The process id makes a clash with another run on the same host
        // less likely. The largest value is 0x4000 + 1000, well within 16 bits.
        const uint16_t id = static_cast<uint16_t>(0x4000 + ::getpid() % 1000 + i);
        engine.run([&] { flow.input->offer(echoRequest(id, 1, sizes[i])); });
        ASSERT_TRUE(flow.input->waitFor([&](const auto& d) { return d.size() > i; }, milliseconds(2000)))
            << sizes[i];
        const auto reply = flow.input->deliveries()[i].bytes;
        ASSERT_EQ(reply.size(), 8 + sizes[i]);
        EXPECT_EQ(reply[0], 0);  // echo reply
        EXPECT_EQ((reply[4] << 8) | reply[5], id);
        const std::vector<uint8_t> request = echoRequest(id, 1, sizes[i]);
        // Only the data is compared, since the type and therefore the checksum differ between a
        // request and its reply.
        EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.end()),
                  std::vector<uint8_t>(request.begin() + 8, request.end()));
    }
    releaseFlow(engine, flow);
}

// The uplink's address goes for a moment before the network change is read
// (a new lease takes the old address away first): the game's datagrams find
// no path out and are lost, as on any lossy line, but the flow keeps its
// tunnel, and once the path change moves it onto a fresh socket it carries on
// through the relay session it had, so the game server sees the same flow.
// The same for the ICMP tunnel's echoes.
TEST(TunnelRelay, AFlowOutlivesAMomentWithoutAPathAndCarriesOnAfterTheSwitch) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    SettingsGuard guard;
    FreshNetns netns;  // the rig's and the engine's threads start in it
    ASSERT_EQ(std::system("ip addr add 10.77.0.2/32 dev lo"), 0);
    ClientConfigure::instance()->localAddress = "10.77.0.2";
    RelayRig rig;
    EngineThread engine;
    for (const uint8_t protocol : {uint8_t{17}, uint8_t{1}}) {
        SCOPED_TRACE(protocol == 17 ? "udp" : "icmp");
        // Uses replace because the address is still there on the first pass, where add would fail,
        // and gone on the second, where the first pass has deleted it.
        ASSERT_EQ(std::system("ip addr replace 10.77.0.2/32 dev lo"), 0);
        // The relay serves both passes and keeps counting, so each pass measures from its own
        // start: with two headers a pass, the first waits for 2 and the second for 4.
        const size_t headersBefore = rig.relay->connectHeaders().size();
        std::shared_ptr<DatagramTunnel> tunnel;
        if (protocol == 17) {
            tunnel = std::make_shared<TunnelUdp>(OptionInfo(), loopbackDestination(rig.echo->udpPort(), 17),
                                                 3, token(), 0);
        } else {
            tunnel = std::make_shared<TunnelICMPV2>(OptionInfo(), loopbackDestination(0, 1), 3, token());
        }
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            // connect is called on the concrete type. The casts are valid because the same
            // protocol value decided which type was made.
            if (protocol == 17) {
                std::static_pointer_cast<TunnelUdp>(tunnel)->connect(engine.io(), rig.udpEndpoint());
            } else {
                std::static_pointer_cast<TunnelICMPV2>(tunnel)->connect(engine.io(), rig.udpEndpoint());
            }
            return f;
        });
        ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
        // The UDP echo's answers, or the ICMP echo replies, that came back.
        const auto answered = [&](size_t count) {
            // Each UDP answer is "seq-" and one digit, five bytes, so the count is turned into a
            // stream length. This holds only for sequence numbers below 10.
            return protocol == 17 ? flow.input->waitStream(count * 5, milliseconds(2000))
                                  : flow.input->waitFor([&](const auto& d) { return d.size() >= count; },
                                                        milliseconds(2000));
        };
        const auto datagram = [&](uint16_t seq) {
            return protocol == 17 ? bytesOf("seq-" + std::to_string(seq)) : echoRequest(0x4100, seq, 8);
        };
        engine.run([&] { flow.input->offer(datagram(1)); });
        ASSERT_TRUE(answered(1));

        // The address stays away until the next pass restores it, so the switch and the datagram
        // after it have to work without it.
        ASSERT_EQ(std::system("ip addr del 10.77.0.2/32 dev lo"), 0);
        for (int i = 0; i < 3; ++i) {
            // Sequence number 9 is used for nothing else, so one of these arriving late would
            // stand out from the answers to 1 and 2. The pause after each leaves time for a failed
            // send to take effect before the session is checked.
            engine.run([&] { flow.input->offer(datagram(9)); });
            std::this_thread::sleep_for(milliseconds(20));
        }
        EXPECT_FALSE(flow.session->isClosed()) << "a moment without a path ended the flow";

        engine.run([&] {
            tunnel->switchBasicFlow(0);
            return 0;
        });
        ASSERT_TRUE(waitUntil([&] { return rig.relay->connectHeaders().size() == headersBefore + 2; },
                              milliseconds(2000)));
        ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
        const auto header = rig.relay->connectHeaders().back();
        // Only the first two bytes are matched here; the basic-flow test above also checks the
        // four that follow.
        const std::vector<uint8_t> option9 = {9, 4};
        EXPECT_NE(std::search(header.begin(), header.end(), option9.begin(), option9.end()), header.end())
            << "the fresh socket resumes the relay session";
        // The flow's next datagram is answered through the resumed session;
        // the lost ones never go late.
        engine.run([&] { flow.input->offer(datagram(2)); });
        ASSERT_TRUE(answered(2));
        // Gives a late answer to the lost datagrams time to arrive; without the pause the exact
        // comparisons below could pass too early.
        std::this_thread::sleep_for(milliseconds(50));
        if (protocol == 17) {
            EXPECT_EQ(flow.input->stream(), bytesOf("seq-1seq-2"));
        } else {
            const auto deliveries = flow.input->deliveries();
            ASSERT_EQ(deliveries.size(), 2u);
            // Byte 7 is the low byte of the sequence number, so this is the answer to the datagram
            // sent after the switch.
            EXPECT_EQ(deliveries[1].bytes.at(7), 2);
        }
        releaseFlow(engine, flow);
    }
}
