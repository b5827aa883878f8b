#pragma once

// One established UDP flow through the whole engine path in this process: datagrams from the game's side
// of a stand-in device through the stack, a real UDP tunnel and the test relay node to an echo service on
// loopback, and the echoes back through the stack towards the game. Counts the engine thread's
// allocations (the relay runs on threads of its own) and the stack's heap allocations. Header-only; link
// zv_lwip, zv_session, zv_relaynode and zv_impair.

#include <array>
#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/messagePost.h"
#include "daemon/common/optionInfo.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/relay-node/relayRig.h"
#include "tests/lwip/localStack.h"
#include "tests/lwip/stackReset.h"

namespace zvtest {

using namespace zvproxy;
using stacktest::Bytes;

inline constexpr const char* kGame = "10.10.10.2";
inline constexpr uint16_t kGamePort = 50100;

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
        // One token for all of the plane's flows, as the control session hands out its own.
        if (!m_token) {
            m_token = bytesToBuffer(kToken.data(), kToken.size());
        }
        auto tunnel = std::make_shared<TunnelUdp>(m_options, flow, 0x99, m_token, 0);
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
    BufferPtr m_token;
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

struct UdpEchoCounts {
    bool opened = false;  // the first datagram came back
    uint64_t engine = 0;  // the engine thread's allocations over the counted datagrams
    uint64_t stack = 0;   // the stack's heap allocations over them
    size_t echoed = 0;    // counted datagrams that came back
    size_t lastSize = 0;  // the last packet towards the game
    double seconds = 0;   // the counted round trips, one after the other
};

// The data plane on an engine thread of its own, its device started, every new flow tunnelled to the test
// relay node with an echo service behind it; torn down (flows, blocks and plane) when it goes.
class EchoPlane {
  public:
    explicit EchoPlane(OptionInfo options)
        : target(std::make_shared<TunnelTarget>(engine.io(), rig.udpEndpoint(), std::move(options))),
          plane(engine.run([&] {
              auto p = std::make_shared<LwipManager>(engine.ioPtr());
              p->setTarget(target);
              p->setRouteCallBack([](const FlowTuple&, bool) { return std::string("tunnel"); },
                                  [](const std::string&, bool, bool&) { return std::string("tunnel"); },
                                  nullptr);
              p->init();
              return p;
          })),
          device(engine.io(), *plane) {
        engine.run([&] {
            device.start();
            return 0;
        });
    }
    ~EchoPlane() {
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
    }
    EchoPlane(const EchoPlane&) = delete;
    EchoPlane& operator=(const EchoPlane&) = delete;

    uint16_t echoPort() const { return rig.echo->udpPort(); }

    zvtest::RelayRig rig;
    zvtest::EngineThread engine;
    std::shared_ptr<TunnelTarget> target;
    std::shared_ptr<LwipManager> plane;
    GameDevice device;
};

// Sends `count` datagrams of `size` bytes, each once the one before came back, after the first exchanges
// have set the flow up; answers what the counted exchanges cost. The caller's program includes
// tests/common/countingAllocator.h.
inline UdpEchoCounts runUdpEcho(size_t count, size_t size, OptionInfo options) {
    EchoPlane echo(std::move(options));
    zvtest::EngineThread& engine = echo.engine;
    auto& target = echo.target;
    GameDevice& device = echo.device;
    const uint16_t echoPort = echo.echoPort();
    auto packet = [&](size_t i) {
        Bytes payload(size, static_cast<uint8_t>(i));
        std::memcpy(payload.data(), &i, std::min(sizeof i, size));
        return stacktest::ipv4(IP_PROTO_UDP, kGame, "127.0.0.1",
                               stacktest::udpDgram(kGamePort, echoPort, payload));
    };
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
    UdpEchoCounts counts;
    // The first datagram opens the flow and waits in it for the relay's acknowledgement; the next finds
    // the engine's buffers for datagrams in place.
    counts.opened = sendAndWait(0) && sendAndWait(0);
    if (counts.opened) {
        const uint64_t stackBefore = engine.run([&] {
            t_countAllocations = true;
            return mem_heap_allocations();
        });
        // The call onto the engine thread left asio's handler memory of another size: one more exchange
        // puts the read's back in place.
        sendAndWait(0);
        const uint64_t engineBefore = g_countedAllocations.load();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 1; i <= count && sendAndWait(i); ++i) {
            counts.echoed++;
        }
        counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        counts.stack = engine.run([&] {
            t_countAllocations = false;
            return mem_heap_allocations();
        }) - stackBefore;
        counts.engine = g_countedAllocations.load() - engineBefore;
        counts.lastSize = target->lastSize;
    }
    return counts;
}

}  // namespace zvtest
