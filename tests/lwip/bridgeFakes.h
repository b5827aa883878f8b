#pragma once

// Stand-ins around the stack bridge: an output transport whose appetite the
// test sets, a message target that records what the data plane posts and
// answers each new flow with such an output, a game-side TCP peer speaking
// hand-made segments, and a log collector.

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/session.h"
#include "tests/lwip/localStack.h"
#include "tests/session/logLines.h"

namespace bridgetest {

using stacktest::Bytes;
using stacktest::Pkt;
using zvproxy::BufferPtr;
using zvproxy::EndPointAdapter;

inline BufferPtr bufferOf(const std::string& text) {
    BufferPtr b =
        zvproxy::newSizedBuffer(zvproxy::BufferManager::getFrame(), static_cast<uint32_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(b->write_alloc(text.size()), text.data(), text.size());
    }
    return b;
}

inline std::string textOf(const BufferPtr& b) {
    return b ? std::string(reinterpret_cast<const char*>(b->c_data()), b->size()) : std::string();
}

// An output that takes what `take` answers for each offer (default: all).
class FakeOutput : public zvproxy::OutputTransportBase {
  public:
    explicit FakeOutput(const EndPointAdapter& remote, int32_t handle = -1)
        : OutputTransportBase(remote), m_handle(handle) {}

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override {
        const size_t size = buffer ? buffer->size() : 0;
        uint64_t n = take ? take(size) : size;
        if (n > size) {
            n = size;
        }
        if (n != 0) {
            sent.emplace_back(reinterpret_cast<const char*>(buffer->c_data()), n);
            endPoints.push_back(endPoint);
        }
        offers++;
        return n;
    }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, zvproxy::AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, zvproxy::AsyncIoHandler) override {}
    void startReceive(BufferPtr) override { resumes++; }
    void idle() override {}
    void switchBasicFlow(uint8_t flag) override { basicFlow = flag; }
    void cancel() override { cancelled++; }
    void close() override { closed++; }
    int32_t socketHandle() override { return m_handle; }
    std::string describe() override { return "fake"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    // From the far side towards the game.
    uint64_t deliver(const std::string& bytes, std::shared_ptr<EndPointAdapter> from = nullptr) {
        auto session = getSession();
        return session ? session->sendToInput(bufferOf(bytes), std::move(from)) : 0;
    }
    // What a direct output reports about its local port.
    void reportLocalPort(uint16_t port, bool remove) {
        if (m_localPortRelease) {
            (*m_localPortRelease)(port, remove, nullptr);
        }
    }
    std::string stream() const {
        std::string all;
        for (const auto& s : sent) {
            all += s;
        }
        return all;
    }

    std::function<uint64_t(size_t)> take;
    std::vector<std::string> sent;
    std::vector<std::shared_ptr<EndPointAdapter>> endPoints;
    int offers = 0;
    int resumes = 0;
    int cancelled = 0;
    int closed = 0;
    uint8_t basicFlow = 0;

  private:
    int32_t m_handle;
};

// The Intermediary's place: stack output is collected, every new flow is
// answered by `makeOutput` (default: a FakeOutput taking everything).
class FakeTarget : public zvproxy::IntermediaryBase {
  public:
    struct Flow {
        EndPointAdapter destination;
        EndPointAdapter source;
        uint32_t gameId;
        std::shared_ptr<FakeOutput> output;
    };

    void onTunMessage(uint32_t type, BufferPtr& buffer) override {
        if (type == zvproxy::PACKET_TO_INPUT && buffer) {
            Pkt p;
            p.b.assign(buffer->c_data(), buffer->c_data() + buffer->size());
            packets.push_back(std::move(p));
        }
    }
    std::shared_ptr<zvproxy::OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                                uint32_t gameId) override {
        std::shared_ptr<FakeOutput> out;
        if (makeOutput) {
            out = makeOutput(flow);
        } else if (!refuse) {
            out = std::make_shared<FakeOutput>(flow);
        }
        flows.push_back({flow, peer, gameId, out});
        return out;
    }
    std::vector<Pkt> take() {
        std::vector<Pkt> out;
        out.swap(packets);
        return out;
    }

    std::function<std::shared_ptr<FakeOutput>(const EndPointAdapter&)> makeOutput;
    bool refuse = false;
    std::vector<Pkt> packets;
    std::vector<Flow> flows;
};

// The game's end of one TCP connection, in hand-made segments. `inject` hands
// a packet to the stack; `drain` gives what the stack sent since.
class GamePeer {
  public:
    using Inject = std::function<void(const Bytes&)>;
    using Drain = std::function<std::vector<Pkt>()>;

    GamePeer(Inject inject, Drain drain, std::string src, uint16_t sport, std::string dst, uint16_t dport,
             uint32_t isn = 1000)
        : m_seq(isn),
          m_inject(std::move(inject)),
          m_drain(std::move(drain)),
          m_src(std::move(src)),
          m_dst(std::move(dst)),
          m_sport(sport),
          m_dport(dport) {}

    // Three-way handshake; true when the stack answered the SYN.
    bool connect() {
        segment(TCP_SYN, {}, m_seq);
        m_seq++;
        pump(false);
        if (!m_synAcked) {
            return false;
        }
        segment(TCP_ACK, {});
        return true;
    }
    void send(const std::string& data) {
        segment(TCP_ACK | TCP_PSH, Bytes(data.begin(), data.end()));
        m_seq += static_cast<uint32_t>(data.size());
    }
    void fin() {
        segment(TCP_ACK | TCP_FIN, {});
        m_seq++;
    }
    void rst() { segment(TCP_RST | TCP_ACK, {}); }
    // Reads what the stack sent; acknowledges it unless told not to.
    void pump(bool ack = true) {
        bool fresh = false;
        for (const Pkt& p : m_drain()) {
            if (p.proto() != IP_PROTO_TCP || p.sport() != m_dport || p.dport() != m_sport) {
                others.push_back(p);
                continue;
            }
            const uint8_t flags = p.tcpFlags();
            if ((flags & TCP_RST) != 0) {
                gotRst = true;
                continue;
            }
            if ((flags & TCP_SYN) != 0) {
                m_ack = p.seq() + 1;
                m_synAcked = true;
                continue;
            }
            m_window = p.wnd();
            const size_t len = p.tcpPayload();
            if (len > 0) {
                if (p.seq() == m_ack) {
                    received.append(reinterpret_cast<const char*>(p.b.data() + p.b.size() - len), len);
                    m_ack += static_cast<uint32_t>(len);
                } else {
                    duplicates++;
                }
                fresh = true;
            }
            if ((flags & TCP_FIN) != 0 && p.seq() + static_cast<uint32_t>(len) == m_ack) {
                if (!gotFin) {
                    m_ack++;
                    gotFin = true;
                    fresh = true;
                }
            }
        }
        if (fresh && ack) {
            segment(TCP_ACK, {});
        }
    }
    uint16_t window() const { return m_window; }
    // The window the peer announces from its next segment on (0 closes it); 65535 unless set.
    void announce(uint16_t window) { m_announced = window; }
    // Acknowledges what arrived so far, with the window announced.
    void ack() { segment(TCP_ACK, {}); }

    std::string received;
    bool gotRst = false;
    bool gotFin = false;
    int duplicates = 0;
    std::vector<Pkt> others;

  private:
    uint32_t m_seq;

    void segment(uint8_t flags, const Bytes& data, uint32_t seq = 0) {
        const Bytes opts = (flags & TCP_SYN) != 0 ? Bytes{2, 4, 0x05, 0xB4} : Bytes{};
        m_inject(stacktest::ipv4(IP_PROTO_TCP, m_src.c_str(), m_dst.c_str(),
                                 stacktest::tcpSeg(m_sport, m_dport, seq != 0 ? seq : m_seq, m_ack, flags,
                                                   m_announced, opts, data)));
    }

    Inject m_inject;
    Drain m_drain;
    std::string m_src;
    std::string m_dst;
    uint16_t m_sport;
    uint16_t m_dport;
    uint32_t m_ack = 0;
    bool m_synAcked = false;
    uint16_t m_window = 0;
    uint16_t m_announced = 65535;
};

// Engine log lines of one test.
using zvtest::LogLines;

}  // namespace bridgetest
