#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

// The output of a UDP flow that goes straight to its destination.
// Bound mode (`localaddress` set): the socket is bound to that address and not
// connected; each datagram goes to the end point it comes with. Replies are
// delivered only from the flow's destination or a peer this flow has sent to,
// unless the flow is NAT-open (setNatOpen before connect): no other host can
// inject datagrams that the game would take for its server's.
// Connected mode (`localaddress` empty): connected to the destination.
// A flow to port 53 with a DNS server given goes to that server instead.
//
//   auto out = std::make_shared<LocalUdp>(destination);
//   out->connect(io, destination, dnsServer);   // may throw system_error
class LocalUdp : public OutputTransportBase, public std::enable_shared_from_this<LocalUdp> {
  public:
    explicit LocalUdp(const EndPointAdapter& destination) : OutputTransportBase(destination) {}
    ~LocalUdp() override = default;

    void setNatOpen(bool natOpen) { m_natOpen = natOpen; }
    void connect(boost::asio::io_context& io, const EndPointAdapter& destination,
                 const std::string& dnsServer);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    // Moves the flow onto a fresh socket on the current uplink (protected,
    // and bound to the current `localaddress` in bound mode); the flow's
    // peers, and so the game's own addresses, stay as they are.
    void switchBasicFlow(uint8_t flag) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    // Raises the socket error in bound mode (no remote end).
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    bool isBindMode() const { return m_bindMode.load(); }
    uint64_t droppedForeign() const { return m_droppedForeign; }

  private:
    // A new socket for the flow, protected, bound or connecting, reading.
    void openSocket(boost::asio::io_context& io);
    void onConnect(const boost::system::error_code& error);
    void onReadable(const boost::system::error_code& error,
                    const std::shared_ptr<boost::asio::ip::udp::socket>& socket);
    // One datagram to the Session (bound mode: from sender); false when
    // nothing more is to be read.
    bool deliverFrom(BufferPtr& buffer, const boost::asio::ip::udp::endpoint& sender);
    bool deliver(BufferPtr& buffer);
    bool acceptedSender(const boost::asio::ip::udp::endpoint& sender) const;
    void closeSession();

    std::atomic<bool> m_bindMode{false};
    bool m_natOpen = false;
    boost::asio::ip::udp::endpoint m_remoteUdpEndPoint;
    std::string m_dnsServer;
    std::set<boost::asio::ip::udp::endpoint> m_peers;  // where this flow has sent
    uint64_t m_droppedForeign = 0;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    bool m_readArmed = false;
};

}  // namespace zvproxy
