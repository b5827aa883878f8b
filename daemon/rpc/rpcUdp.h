#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"
#include "daemon/rpc/rpcProxyBase.h"

namespace zvproxy {

class Session;

// The local side of one UDP flow of a diverting peer socket. Replies go out
// through the proxy's send handler, behind a reply header unless the peer
// socket is bound.
class RpcUdp : public InputTransportBase {
  public:
    using DnsAnswerHandler = std::function<void(const uint8_t*, uint32_t)>;
    using SendHandler = std::function<void(BufferPtr)>;

    // Datagrams the output has not taken yet, at most; later ones are dropped.
    static constexpr size_t kMaxPending = 256;

    RpcUdp(const boost::asio::ip::udp::endpoint& flow, DnsAnswerHandler dnsAnswer);
    ~RpcUdp() override;

    void setBound(bool bound) { m_bound = bound; }
    void setSendHandler(SendHandler send) { m_send = std::move(send); }

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override { m_closed.store(true); }
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;

    size_t pendingCount() const { return m_pendingDatagrams.size(); }

  private:
    bool m_bound = false;
    UploadQueue<UploadUnit::kMessage> m_pendingDatagrams;
    std::shared_ptr<boost::asio::ip::udp::endpoint> m_flow;
    DnsAnswerHandler m_dnsAnswer;
    SendHandler m_send;
};

// The proxy of one UDP peer socket: one Session per outTag.
class RpcUdpProxy : public RpcProxyBase, public std::enable_shared_from_this<RpcUdpProxy> {
  public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;
    using Socket = boost::asio::ip::udp::socket;

    // outTags remembered per proxy, at most; the cache starts afresh when full.
    static constexpr size_t kMaxOutTagCache = 1024;

    RpcUdpProxy(RpcFlowFactory& manager, IoPtr io, std::shared_ptr<Socket> socket,
                const boost::asio::ip::udp::endpoint& peer);
    ~RpcUdpProxy() override;

    void handleMessage(BufferPtr buffer) override;
    void release() override;
    bool checkExpired() override;

    void send(BufferPtr buffer);
    void closeSessions();

    bool isBound() const { return m_bound; }
    size_t sessionCount() const { return m_sessions.size(); }
    size_t cachedOutTags() const { return m_outTagCache.size(); }

  private:
    void createSession(BufferPtr datagram);
    void createDnsSession(BufferPtr query);
    bool adopt(const RpcFlowFactory::Flow& flow, uint32_t gameId);

    RpcFlowFactory& m_manager;
    IoPtr m_io;
    std::shared_ptr<Socket> m_socket;
    boost::asio::ip::udp::endpoint m_peer;
    bool m_bound = false;
    BufferPtr m_pendingDnsBind;
    std::string m_outTag;
    uint64_t m_expire = 0;
    std::map<std::string, std::shared_ptr<Session>> m_sessions;
    // By destination address and port: one address may serve ports that the
    // rules send different ways.
    std::map<uint64_t, std::string> m_outTagCache;
};

}  // namespace zvproxy
