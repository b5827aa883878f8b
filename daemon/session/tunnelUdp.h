#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/datagramTunnel.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

class KcpUdpClient;

// The relay-side output of one UDP flow: a connected UDP socket to the relay
// node's UDP data port. It opens with the connect header, waits for the 14-byte
// acknowledgement, then carries every datagram behind the per-datagram header
// that names the flow's far end; datagrams above the MTU go as fragments and
// fragments from the relay are reassembled. With the KCP option the datagrams
// travel inside a KCP conversation (with datagram duplication) on the same
// socket.
//
// The connect header travels as a datagram, and so does the acknowledgement:
// either may be lost. Until the acknowledgement the header goes out again
// after growing waits (ConnectRetryPlan); a relay that never answers ends the
// flow. What the flow's input sends meanwhile stays with the input.
//
// Made by the control session (and for its MTU detection, with the lock option):
//   auto tunnel = std::make_shared<TunnelUdp>(options, destination, tokenId, token, dnsMasqPort);
//   tunnel->connect(io, {relayAddress, udpDataPort});   // may throw system_error
class TunnelUdp : public DatagramTunnel {
  public:
    TunnelUdp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
              BufferPtr token, uint16_t dnsMasqPort);
    ~TunnelUdp() override;

    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void switchBasicFlow(uint8_t flag) override;
    void close() override;
    int32_t socketHandle() override;

    bool usesKcp() const { return m_kcpFlag; }
    uint16_t dnsMasqPort() const { return m_dnsMasqPort; }
    std::shared_ptr<KcpUdpClient> kcpClient() const { return m_kcpClient; }

  private:
    const Names& names() const override;
    uint64_t syncSend(const uint8_t* data, size_t size) override;
    void deliver(BufferPtr& buffer, const std::shared_ptr<Session>& session) override;
    void onAcknowledgement() override;
    // Payload length to deliver (> 0), 0 nothing to deliver, -1 a bad datagram.
    int64_t parseDatagram(BufferPtr& buffer, std::shared_ptr<EndPointAdapter>& source);
    uint64_t sendThroughKcp(BufferPtr buffer);
    void onMessage(BufferPtr buffer);
    std::shared_ptr<TunnelUdp> self() { return std::static_pointer_cast<TunnelUdp>(shared_from_this()); }

    bool m_lockFlag = false;
    bool m_kcpFlag = false;
    uint16_t m_dnsMasqPort = 0;
    std::shared_ptr<KcpUdpClient> m_kcpClient;
};

}  // namespace zvproxy
