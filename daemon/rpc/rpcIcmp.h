#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"
#include "daemon/rpc/rpcProxyBase.h"

namespace zvproxy {

class Session;

// The local side of the one ICMP flow of a diverting peer socket.
class RpcIcmp : public InputTransportBase {
  public:
    using SendHandler = std::function<void(BufferPtr)>;
    static constexpr size_t kMaxPending = 5;

    explicit RpcIcmp(const boost::asio::ip::udp::endpoint& flow);
    ~RpcIcmp() override;

    void setSendHandler(SendHandler send) { m_send = std::move(send); }

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override { m_closed.store(true); }
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;

    size_t pendingCount() const { return m_pendingMessages.size(); }

  private:
    UploadQueue<UploadUnit::kMessage> m_pendingMessages;
    std::shared_ptr<boost::asio::ip::udp::endpoint> m_flow;
    SendHandler m_send;
};

// The proxy of one ICMP peer socket: its first datagram names the flow.
class RpcIcmpProxy : public RpcProxyBase, public std::enable_shared_from_this<RpcIcmpProxy> {
  public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;
    using Socket = boost::asio::ip::udp::socket;

    RpcIcmpProxy(IoPtr io, std::shared_ptr<Socket> socket, const boost::asio::ip::udp::endpoint& peer,
                 RpcFlowFactory& factory);
    ~RpcIcmpProxy() override;

    void handleMessage(BufferPtr buffer) override;
    void release() override;
    bool checkExpired() override;
    void send(BufferPtr buffer);

    bool hasSession() const { return static_cast<bool>(m_session); }

  private:
    void createSession(BufferPtr datagram);

    bool m_started = false;
    boost::asio::ip::udp::endpoint m_peer;
    uint64_t m_expire = 0;
    std::shared_ptr<Session> m_session;
    std::shared_ptr<Socket> m_socket;
    IoPtr m_io;
    RpcFlowFactory& m_factory;
};

}  // namespace zvproxy
