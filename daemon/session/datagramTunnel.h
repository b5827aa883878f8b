#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/fragment/packet/packetManager.h"
#include "daemon/session/handlerSlot.h"
#include "daemon/session/tunnelSupport.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

class Session;

// What the reactor's pending wait for a readable socket takes, handler
// included.
inline constexpr std::size_t kReadableWaitSize = 88;

// What the relay tunnels that carry datagrams over a UDP socket to the relay
// node's UDP data port have in common (TunnelUdp, TunnelICMPV2): the connect
// header sent until the relay acknowledges it, the acknowledgement, the reads
// of the socket, the per-datagram header with fragments above the MTU each
// way, and the socket's plain I/O. A tunnel says how it sends (syncSend) and
// what it does with a datagram once acknowledged (deliver).
class DatagramTunnel : public OutputTransportBase, public std::enable_shared_from_this<DatagramTunnel> {
  public:
    // How a tunnel names itself in log lines: its kind ("udp", "icmp") and
    // the line for a flow whose Session is gone. One for all tunnels of a kind.
    struct Names {
        const char* kind;
        const char* sessionGone;
    };

    // icmpTrailer ends the connect header with option 6.
    DatagramTunnel(const EndPointAdapter& destination, bool icmpTrailer);
    ~DatagramTunnel() override;

    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    void cancel() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    bool isAcknowledged() const { return m_acknowledged.load(); }
    std::vector<uint8_t> connectHeader() const;
    // Connect headers sent on the current socket.
    uint32_t connectHeadersSent() const { return m_retry.sent(); }
    void setConnectRetryPlan(const ConnectRetryPlan& plan) { m_retry.setPlan(plan); }
    // Ends the flow's Session, for a creator whose connect failed.
    void endFlow() { closeSession(); }

  protected:
    // Sends one datagram: its length, or 0 when it could not go (a tunnel may
    // also throw).
    virtual uint64_t syncSend(const uint8_t* data, size_t size) = 0;
    // One datagram from the relay after the acknowledgement.
    virtual void deliver(BufferPtr& buffer, const std::shared_ptr<Session>& session) = 0;
    // Runs when the acknowledgement came, before the flow counts as acknowledged.
    virtual void onAcknowledgement() {}
    // Whether the socket's reads and the connect header's repeats go on.
    virtual bool live() const { return true; }

    void sendConnectHeader();
    void armConnectRetry();
    void closeSession();
    // For the flow's new path: closes the socket and opens (and protects) a
    // new one, not yet connected, with the flow unacknowledged again. The
    // relay's endpoint, to connect the new socket to. May throw.
    boost::asio::ip::udp::endpoint reopenSocket(bool basicFlow);
    // A new socket in place of the one before (if any), opened for protocol.
    // May throw; then the tunnel has no socket.
    FlowSocket& openSocket(boost::asio::io_context& io, const boost::asio::ip::udp& protocol);
    void dropSocket();
    // A completion armed for socket `generation` that finds another one (or
    // none) is one of a socket since replaced or closed.
    bool isCurrentSocket(uint32_t generation) const { return m_socket && generation == m_socketGeneration; }
    // Whether a failed send found no path out: the uplink without a route or
    // its address for a moment, while the network changes and before the
    // change is read. The datagram counts as sent and is lost, as on any
    // lossy line (kept, it would go late in a burst of stale ones), and the
    // flow stays for the path change to move onto a fresh socket; ending it
    // would give the game's flow another relay session. Logged once a spell.
    bool noPathForNow(const boost::system::error_code& error);
    // A send went: the next spell without a path is logged again.
    void pathBack() { m_noPath = false; }
    // Sends buffer, whose tunnel header (header, for payload bytes behind
    // it) is in front already: whole when the payload fits the MTU, else as
    // numbered fragments. The payload bytes that went, or 0 on a failed send.
    uint64_t sendBehindHeader(const BufferPtr& buffer, tunnelwire::UdpHeader header, size_t payload);
    // Reads the per-datagram header (taken off buffer) and joins fragments:
    // the payload length to deliver (> 0), 0 for nothing (a fragment kept, or
    // a wrong head or the close signal, which end the flow), -1 for a
    // datagram too short. closeIsWrongHead as in parseUdpHeader.
    int64_t parseDatagram(BufferPtr& buffer, bool closeIsWrongHead, tunnelwire::UdpHeader& header);

    // The small members together: a tunnel is made for every flow.
    tunnelwire::RelaySession m_relaySession{0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t m_socketGeneration = 0;
    std::atomic<bool> m_acknowledged{false};
    bool m_readArmed = false;
    bool m_noPath = false;

  private:
    bool m_icmpTrailer;
    std::atomic<uint8_t> m_fragmentId{0};

  protected:
    // Held in the tunnel: a flow's socket is not a block of its own.
    std::optional<FlowSocket> m_socket;
    ConnectRetry m_retry;

    // Asked of the kind, not held: a tunnel is made for every flow.
    virtual const Names& names() const = 0;

  private:
    void onConnectRetry();
    struct ReadableWait;
    void awaitReadable();
    void onReadable(const boost::system::error_code& error, uint32_t generation);
    // False when nothing more is to be read.
    bool handleDatagram(BufferPtr& buffer);

    // Made for the first fragment, with the lock of its table: most flows
    // never see one.
    struct Reassembly {
        packetManager table;
        std::mutex mutex;
    };
    std::unique_ptr<Reassembly> m_reassembly;
    // The socket's pending wait for a datagram, which every flow has while idle.
    // Its padding may hold the members of a kind of tunnel.
    [[no_unique_address]] HandlerSlot<kReadableWaitSize> m_readableWait;
};

}  // namespace zvproxy
