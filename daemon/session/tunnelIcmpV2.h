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
#include "daemon/fragment/packet/packetManager.h"
#include "daemon/session/tunnelSupport.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

// The relay-side output of one ICMP flow (echo requests to one destination),
// carried like a UDP tunnel's datagrams over a UDP socket to the relay node's
// UDP data port; its connect header ends with option 6. No KCP, DNS or lock.
// The connect header goes out again until the relay acknowledges it, as the
// UDP tunnel's does.
//
//   auto tunnel = std::make_shared<TunnelICMPV2>(options, destination, tokenId, token);
//   tunnel->connect(io, {relayAddress, udpDataPort});   // may throw system_error
class TunnelICMPV2 : public OutputTransportBase, public std::enable_shared_from_this<TunnelICMPV2> {
  public:
    TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                 BufferPtr token);
    ~TunnelICMPV2() override;

    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    void switchBasicFlow(uint8_t flag) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    bool isAcknowledged() const { return m_acknowledged.load(); }
    std::vector<uint8_t> connectHeader() const;
    uint32_t connectHeadersSent() const { return m_retry.sent(); }
    void setConnectRetryPlan(const ConnectRetryPlan& plan) { m_retry.setPlan(plan); }
    // Ends the flow's Session, for a creator whose connect failed.
    void endFlow() { closeSession(); }

  private:
    using SocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

    void onConnect(const boost::system::error_code& error, SocketPtr socket);
    void sendConnectHeader();
    void armConnectRetry();
    void onConnectRetry();
    void onReadable(const boost::system::error_code& error, const SocketPtr& socket);
    bool handleDatagram(BufferPtr& buffer);
    int64_t parseDatagram(BufferPtr& buffer);
    uint64_t syncSend(const uint8_t* data, size_t size);
    void closeSession();

    tunnelwire::RelaySession m_relaySession{0xFF, 0xFF, 0xFF, 0xFF};
    std::atomic<bool> m_acknowledged{false};
    packetManager m_reassembly;
    std::atomic<uint8_t> m_fragmentId{0};
    std::mutex m_reassemblyMutex;
    SocketPtr m_socket;
    bool m_readArmed = false;
    ConnectRetry m_retry;
};

}  // namespace zvproxy
