// What an established UDP flow costs the heap: datagrams from the game through the stack, a real UDP
// tunnel and the test relay node to an echo service on loopback, and the echoes back through the stack
// towards the game. Counted on the engine thread only (the relay runs in this process too), in
// allocations, never in time.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/optionInfo.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/relay-node/relayRig.h"
#include "tests/common/countingAllocator.h"
#include "tests/lwip/localStack.h"
#include "tests/lwip/stackReset.h"

namespace zvproxy {
namespace {

using stacktest::Bytes;
using std::chrono::milliseconds;
using zvtest::CountAllocationsHere;
using zvtest::DoNotCountHere;
using zvtest::g_countedAllocations;

constexpr const char* kGame = "10.10.10.2";
constexpr uint16_t kGamePort = 50100;

// Where the data plane sends: the packets towards the game are kept in room made beforehand (as the
// device's write takes them), and every new flow gets a UDP tunnel to the relay.
class TunnelTarget : public IntermediaryBase {
  public:
    TunnelTarget(boost::asio::io_context& io, boost::asio::ip::udp::endpoint relay, OptionInfo options)
        : m_io(io), m_relay(relay), m_options(std::move(options)) {}

    void onTunMessage(uint32_t type, BufferPtr& buffer) override {
        if (type != PACKET_TO_INPUT || !buffer) {
            return;
        }
        const size_t n = std::min(buffer->size(), last.size());
        std::memcpy(last.data(), buffer->c_data(), n);
        lastSize = n;
        toGame.fetch_add(1);
        toGame.notify_all();
    }
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter,
                                                       uint32_t) override {
        auto tunnel = std::make_shared<TunnelUdp>(m_options, flow, 0x99,
                                                  bytesToBuffer(kToken.data(), kToken.size()), 0);
        tunnel->connect(m_io, m_relay);
        tunnels.push_back(tunnel);
        return tunnel;
    }

    std::array<uint8_t, 2048> last{};
    size_t lastSize = 0;
    std::atomic<uint32_t> toGame{0};
    std::vector<std::shared_ptr<TunnelUdp>> tunnels;

  private:
    static constexpr std::array<uint8_t, 12> kToken{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    boost::asio::io_context& m_io;
    boost::asio::ip::udp::endpoint m_relay;
    OptionInfo m_options;
};

// The game's side of the device: packets written into one end of a datagram socket pair are read on the
// engine thread into one buffer, used again for every read, and handed to the data plane, as the device's
// reads are.
class GameDevice {
  public:
    GameDevice(boost::asio::io_context& io, LwipManager& plane) : m_engineEnd(io), m_plane(plane) {
        boost::asio::local::connect_pair(m_engineEnd, m_gameEnd);
        m_read = bytesToBuffer(nullptr, 0);
        m_read->init(kRoom, 0);
    }
    // On the engine thread.
    void start() { read(); }
    void stop() { m_engineEnd.close(); }
    // From the test's thread.
    void write(const Bytes& packet) { m_gameEnd.send(boost::asio::buffer(packet)); }

  private:
    static constexpr size_t kRoom = 2048;
    void read() {
        m_read->init(kRoom, 0);
        m_engineEnd.async_receive(boost::asio::buffer(m_read->data(), kRoom),
                                  [this](const boost::system::error_code& error, size_t n) {
                                      if (error) {
                                          return;
                                      }
                                      m_read->set_size(n);
                                      m_plane.inputPacket(m_read);
                                      read();
                                  });
    }
    boost::asio::local::datagram_protocol::socket m_engineEnd;
    boost::asio::local::datagram_protocol::socket m_gameEnd{m_engineEnd.get_executor()};
    BufferPtr m_read;
    LwipManager& m_plane;
};

struct Counts {
    uint64_t engine = 0;  // the engine's own allocations
    uint64_t stack = 0;   // the stack's heap allocations
    size_t echoed = 0;
};

class EstablishedUdpFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->resetToDefaults();
        ClientConfigure::instance()->sessionSize = 0;
    }
    void TearDown() override { ClientConfigure::instance()->resetToDefaults(); }

    // Sends `count` datagrams of `size` bytes, one after the other's echo, after a first exchange has set
    // the flow up; answers what the exchanges after the first cost.
    Counts exchange(size_t count, size_t size, OptionInfo options) {
        zvtest::RelayRig rig;
        zvtest::EngineThread engine;
        const uint16_t echoPort = rig.echo->udpPort();
        auto target = std::make_shared<TunnelTarget>(engine.io(), rig.udpEndpoint(), std::move(options));
        auto plane = engine.run([&] {
            auto p = std::make_shared<LwipManager>(engine.ioPtr());
            p->setTarget(target);
            p->setRouteCallBack([](const FlowTuple&, bool) { return std::string("tunnel"); },
                                [](const std::string&, bool, bool&) { return std::string("tunnel"); },
                                nullptr);
            p->init();
            return p;
        });
        GameDevice device(engine.io(), *plane);
        engine.run([&] {
            device.start();
            return 0;
        });
        auto packet = [&](size_t i) {
            Bytes payload(size, static_cast<uint8_t>(i));
            std::memcpy(payload.data(), &i, std::min(sizeof i, size));
            return stacktest::ipv4(IP_PROTO_UDP, kGame, "127.0.0.1",
                                   stacktest::udpDgram(kGamePort, echoPort, payload));
        };
        // Each datagram goes once the one before came back.
        auto sendAndWait = [&](size_t i) {
            const uint32_t before = target->toGame.load();
            device.write(packet(i));
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            uint32_t now = before;
            while (now == before && std::chrono::steady_clock::now() < limit) {
                target->toGame.wait(now);
                now = target->toGame.load();
            }
            return now != before;
        };
        Counts counts;
        // The first datagram opens the flow and waits in it for the relay's acknowledgement; the next
        // finds the engine's buffers for datagrams in place.
        if (!sendAndWait(0) || !sendAndWait(0)) {
            ADD_FAILURE() << "the first datagram came back from no echo";
        } else {
            const uint64_t stackBefore = engine.run([&] {
                zvtest::t_countAllocations = true;
                return mem_heap_allocations();
            });
            // The test's own call onto the engine thread left asio's handler memory of another size:
            // one more exchange puts the read's back in place.
            sendAndWait(0);
            const uint64_t engineBefore = g_countedAllocations.load();
            for (size_t i = 1; i <= count && sendAndWait(i); ++i) {
                counts.echoed++;
            }
            counts.stack = engine.run([&] {
                zvtest::t_countAllocations = false;
                return mem_heap_allocations();
            }) - stackBefore;
            counts.engine = g_countedAllocations.load() - engineBefore;
            EXPECT_GE(target->lastSize, 28 + size);
        }
        engine.run([&] {
            device.stop();
            plane->stop();
            for (auto& t : target->tunnels) {
                t->close();
            }
            target->tunnels.clear();
            stacktest::releaseAllPcbs();
            return 0;
        });
        plane.reset();
        return counts;
    }
};

TEST_F(EstablishedUdpFlow, DatagramsEitherWayTakeNothingFromTheHeap) {
    struct Case {
        const char* name;
        size_t size;
        uint16_t mtu;
    };
    const Case cases[] = {
        {"game-sized datagrams", 48, 1400},
        {"datagrams near the MTU", 1300, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionInfo options;
        options.addMtu(c.mtu);
        const Counts counts = exchange(1000, c.size, options);
        EXPECT_EQ(counts.echoed, 1000u);
        EXPECT_EQ(counts.engine, 0u);
#if !defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer the stack keeps no freed pool elements.
        EXPECT_EQ(counts.stack, 0u);
#endif
    }
}

}  // namespace
}  // namespace zvproxy
