#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/common/messagePost.h"
#include "daemon/lwip/lwipManager.h"
#include "platform/netlink/socketOwner.h"

namespace zvproxy {

class AsioTimer;
class RedirectTcp;
class RedirectUdp;
class Session;

// Two loopback listeners through which local programs hand flows to the
// engine without the TUN device: UDP on 127.0.0.1 (every datagram is a DNS
// query, routed by its name) and TCP on the redirect address (each connection
// one flow to the destination the packet filter redirected it from), both at
// the redirect port. Only programs of root or the app's user are served.
// Engine thread only.
class RedirectManager : public RedirectListeners,
                        public MessagePost,
                        public std::enable_shared_from_this<RedirectManager> {
  public:
    using IoPtr = LwipManager::IoPtr;
    using RouteFn = LwipManager::RouteFn;
    using DnsFn = LwipManager::DnsFn;

    static constexpr uint32_t kSweepBatch = 100;
    static constexpr size_t kMaxSessions = 4096;
    static constexpr uint64_t kAcceptRetryTicks = 100;

    RedirectManager(IoPtr io, RouteFn flowRoute, DnsFn dnsRoute);
    ~RedirectManager() override;

    void init() override;
    void setTarget(const std::shared_ptr<IntermediaryBase>& target) override {
        MessagePost::setTarget(target);
    }
    void stop() override;
    void releaseExpired() override;

    int createUdpSession(const std::shared_ptr<EndPointAdapter>& destination,
                         const std::shared_ptr<RedirectUdp>& input, BufferPtr first);
    int createTcpSession(const std::string& outTag, const boost::asio::ip::tcp::endpoint& destination,
                         const std::shared_ptr<RedirectTcp>& input, uint32_t gameId);

    std::optional<boost::asio::ip::tcp::endpoint> tcpEndpoint() const;
    size_t sessionCount() const { return m_sessions.size(); }

    // The maker that the TUN-mode data plane uses for its listeners.
    static void install();

  private:
    void startTcp();
    void startAccept();
    void onAccept(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                  const boost::system::error_code& error);
    void startUdp();
    void startReceive();
    void onUdpReceive(BufferPtr buffer, std::shared_ptr<boost::asio::ip::udp::endpoint> sender,
                      const boost::system::error_code& error, size_t bytes);
    bool addSession(const std::shared_ptr<Session>& session);
    // The socket of a peer that may be served; none (logged) otherwise.
    std::optional<SocketIdentity> servedPeer(uint8_t protocol, const boost::asio::ip::address& address,
                                             uint16_t port, const boost::asio::ip::tcp::endpoint& ours);

    uint64_t m_sweepCursor = 0;
    uint32_t m_sweepBatch = kSweepBatch;
    IoPtr m_ioContext;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::shared_ptr<AsioTimer> m_acceptTimer;
    // Keyed by a counter that is never reused.
    std::map<uint64_t, std::shared_ptr<Session>> m_sessions;
    uint64_t m_nextSessionId = 0;
    std::shared_ptr<boost::asio::ip::udp::socket> m_udpSocket;
    RouteFn m_flowRoute;
    DnsFn m_dnsRoute;
    bool m_stopped = false;
    bool m_capLogged = false;
    std::set<uint32_t> m_refusedLogged;
    std::unique_ptr<SocketOwnerLookup> m_owners;
};

}  // namespace zvproxy
