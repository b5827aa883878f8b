#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/tunnelSupport.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

// The relay-side output of one TCP flow: a TCP connection to the relay node's
// TCP data port that opens with the connect header, waits for the relay's
// 14-byte acknowledgement and then carries the flow's stream both ways,
// XOR-scrambled with the flow's 8-byte key when its options carry one.
//
// Made by the control session for an authenticated session:
//   auto tunnel = std::make_shared<TunnelTcp>(options, destination, tokenId, token);
//   tunnel->connect(io, {relayAddress, tcpDataPort});   // may throw system_error
// then paired with the flow's input in a Session (setSession on both sides).
class TunnelTcp : public OutputTransportBase, public std::enable_shared_from_this<TunnelTcp> {
  public:
    // token: the control session's 12-byte session token buffer, shared.
    TunnelTcp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
              BufferPtr token);
    ~TunnelTcp() override;

    // Opens, protects, binds and starts connecting; socket errors are raised.
    void connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& relay);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    // A TCP connection cannot follow a new uplink: the flow is reset.
    void switchBasicFlow(uint8_t) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    bool isAcknowledged() const { return m_acknowledged.load(); }
    uint32_t relaySessionNumber() const;
    // The connect header this tunnel sends (no option 9: it is sent once).
    std::vector<uint8_t> connectHeader() const;

  private:
    void onConnect(const boost::system::error_code& error);
    void onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);
    void handleRead(BufferPtr buffer, std::size_t bytes);
    uint64_t writeStep(BufferPtr buffer);
    void onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);
    void closeSession();

    tunnelwire::RelaySession m_relaySession{0xFF, 0xFF, 0xFF, 0xFF};
    std::atomic<bool> m_acknowledged{false};
    std::atomic<bool> m_reading{false};
    std::atomic<bool> m_sendIdle{true};
    // A shutdown asked for while a write was in flight, made once it is done.
    bool m_shutdownWaits = false;
    std::array<uint8_t, 8> m_scrambleKey{};
    uint32_t m_scrambleSentPos = 0;
    uint32_t m_scrambleRecvPos = 0;
    // The acknowledgement may arrive over several reads; its bytes gather here.
    std::array<uint8_t, tunnelwire::kAckSize> m_ack{};
    size_t m_ackHave = 0;
    StreamReadSize m_readSize;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
};

}  // namespace zvproxy
