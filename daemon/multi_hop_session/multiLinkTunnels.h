#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/multiLinkUdpHeader.h"

namespace zvproxy {

// One link of a multi-link flow: a UDP socket connected to the UDP data port
// of one entry node, protected from the TUN like every relay socket. Every
// datagram received goes to the callback. It keeps track of whether the link
// is alive: a link that has carried several datagrams without hearing
// anything for a while, or whose send failed, is dead until it hears
// something again. Always held by a shared pointer; each pending receive
// holds it.
class MultiLinkUdpSocket : public std::enable_shared_from_this<MultiLinkUdpSocket> {
  public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void(MultiLinkUdpSocket&, std::span<const uint8_t>)>;

    MultiLinkUdpSocket() = default;
    MultiLinkUdpSocket(const MultiLinkUdpSocket&) = delete;
    MultiLinkUdpSocket& operator=(const MultiLinkUdpSocket&) = delete;

    // Opens, protects, binds (to the local address setting) and connects the
    // socket, then starts receiving; raises a system error on failure.
    void open(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& remote,
              const PbOptionInfo& option, Callback callback);
    // A fresh socket to the same node on the current uplink, and the connect
    // record again on it; raises a system error when it cannot be set up.
    void reopen();
    // One synchronous send; the number of bytes sent, 0 on failure.
    size_t send(std::span<const uint8_t> bytes);
    // The link's connect record, at the start and again before each probe
    // of a dead link (a node that restarted knows the flow no more).
    size_t sendConnectRecord();
    void cancel();
    void close();
    int32_t socketHandle() const;

    const PbOptionInfo& option() const { return m_option; }
    const boost::asio::ip::udp::endpoint& remote() const { return m_remote; }

    // Liveness, decided at now.
    bool isDead(Clock::time_point now) const;
    // Whether a dead link is due a probe copy (the datagram itself) at now.
    bool probeDue(Clock::time_point now) const;
    void noteSent(Clock::time_point now);
    Clock::time_point lastHeard() const { return m_lastHeard; }

    // How long a link may stay silent, after kDeadAfterSends datagrams, before
    // it counts as dead, and how often a dead link still gets a copy so that
    // it can answer again. Settable for tests.
    static constexpr uint32_t kDeadAfterSends = 4;
    static std::chrono::milliseconds& silenceLimit();
    static std::chrono::milliseconds& probeInterval();

  private:
    void startReceive(BufferPtr buffer);
    void onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);

    PbOptionInfo m_option;
    boost::asio::ip::udp::endpoint m_remote;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    Callback m_callback;
    Clock::time_point m_lastHeard{};
    Clock::time_point m_lastProbe{};
    uint32_t m_sentSinceHeard = 0;
    bool m_sendFailed = false;
    bool m_wasDead = false;
};

// The output of one UDP flow over several links at once: every datagram is
// framed with the multi-link header and sent on every live link under the
// same sequence number; the first copy of each reply that arrives on any
// link goes to the flow's Session, later copies are dropped by the duplicate
// window. Links are fixed when the tunnel starts.
class MultiLinkTunnelUdp : public OutputTransportBase,
                           public std::enable_shared_from_this<MultiLinkTunnelUdp> {
  public:
    using Link = std::pair<boost::asio::ip::udp::endpoint, PbOptionInfo>;

    MultiLinkTunnelUdp(const EndPointAdapter& destination, uint32_t fragmentLimit);
    ~MultiLinkTunnelUdp() override;

    // One socket per link, each sent its own connect record; a socket that
    // cannot be set up raises a system error.
    void start(boost::asio::io_context& io, const std::vector<Link>& links);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, AsyncIoHandler) override {}
    void startReceive(BufferPtr) override {}
    void idle() override {}
    // Every link moves onto a fresh socket on the current uplink.
    void switchBasicFlow(uint8_t) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override { return "udp:"; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    // The datagrams of one payload, as sendPacket hands them to the links.
    virtual uint64_t sendPacket(BufferPtr buffer, std::shared_ptr<EndPointAdapter>& destination);

    size_t linkCount() const { return m_links.size(); }
    std::vector<std::shared_ptr<MultiLinkUdpSocket>> links() const {
        return {m_links.begin(), m_links.end()};
    }
    uint32_t fragmentLimit() const { return m_fragmentLimit; }
    bool acked() const { return m_acked.load(); }

  protected:
    bool icmp() const { return m_icmpFlow; }
    uint64_t sendLinkFramed(const BufferPtr& buffer, const EndPointAdapter& destination);
    // Sends the bytes on every live link (and on dead links due a probe);
    // the result of the last link sent on.
    size_t sendAll(std::span<const uint8_t> bytes);
    void onLinkData(MultiLinkUdpSocket& link, std::span<const uint8_t> datagram);
    void closeSession();

    bool m_icmpFlow = false;
    std::set<std::shared_ptr<MultiLinkUdpSocket>> m_links;
    std::atomic<uint32_t> m_sequence{0};
    std::atomic<uint8_t> m_packetId{0};
    uint32_t m_fragmentLimit;
    std::atomic<bool> m_acked{false};
    MultiLinkUdpReader m_reader;
};

// The output of one ICMP flow over several links; echo requests to the
// virtual gateway go to the node's loopback.
class MultiLinkTunnelICMP : public MultiLinkTunnelUdp {
  public:
    MultiLinkTunnelICMP(const EndPointAdapter& destination, uint32_t fragmentLimit);
    uint64_t sendPacket(BufferPtr buffer, std::shared_ptr<EndPointAdapter>& destination) override;
};

}  // namespace zvproxy
