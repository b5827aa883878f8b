#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/rpc/rpcProxyBase.h"
#include "platform/netlink/socketOwner.h"

namespace zvproxy {

class AsioTimer;
class PacketFilter;
class RpcTcp;
class Session;

// The data plane in divert (rpc) mode. A diverting peer on this host hands
// every game flow over loopback: each TCP flow as its own connection to the
// rpc listener, UDP and ICMP flows as datagrams on the rpc UDP socket at the
// same address and port. Flows get their outTag from the filter of their game
// and their output from the message target. Only programs of the authorised
// owner (root, or the app's user the helper admitted) are served, and a UDP
// peer is its socket: every datagram must come from the socket that made the
// peer's flows, which end when that socket closes.
// Engine thread only.
class RpcManager : public DataProcessDelegator,
                   public RpcFlowFactory,
                   public std::enable_shared_from_this<RpcManager> {
  public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;

    static constexpr uint64_t kSweepTicks = 1024;
    static constexpr uint32_t kSweepBatch = 100;
    // Bounds of what peers can make the engine hold.
    static constexpr size_t kMaxPendingTcpInputs = 1024;
    static constexpr size_t kMaxUdpProxies = 16384;
    // Pause before accepting again after an accept failed (descriptors out).
    static constexpr uint64_t kAcceptRetryTicks = 100;

    explicit RpcManager(IoPtr io);
    ~RpcManager() override;

    // ---- DataProcessDelegator
    void inputPacket(BufferPtr& packet) override;
    void init() override;
    void stop() override;
    bool setDivertConfig(const std::string& text) override;
    bool addGameDivert(const std::string& text) override;
    bool deleteGameDivert(const std::string& text) override;
    bool applyDivertOptions(const std::string& text) override;
    void closeRemotePorts(const std::string& text) override;
    uint64_t cn2DownloadTotal() override;
    void switchBasicFlow(bool cellular) override;
    std::string routeForPacket(const uint8_t*, uint32_t) override { return std::string(); }
    std::string routeForDns(const uint8_t*, uint32_t) override { return std::string(); }
    std::string routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                             const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId,
                             bool flag) override;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> getLocalPortMapping(uint32_t localPort) override;
    void updateLocalPortMapping(uint16_t localPort, bool remove,
                                std::shared_ptr<boost::asio::ip::tcp::endpoint> endPoint) override;
    void addHttpInterceptIps(const std::string&, const std::vector<uint32_t>&) override {}
    void setAuxiliaryCallBack(std::function<void()>) override {}
    bool setRouteCallBack(DataRouteCallBack, DataDomainCallBack,
                          std::shared_ptr<CommandPipeSocket>) override {
        return true;
    }

    // ---- RpcFlowFactory (the proxies' side)
    Flow createUdpFlow(const BufferPtr& datagram, const boost::asio::ip::udp::endpoint& destination,
                       const boost::asio::ip::udp::endpoint& peer, uint32_t gameId,
                       uint8_t socketType) override;
    Flow createIcmpFlow(const BufferPtr& datagram, const boost::asio::ip::udp::endpoint& destination,
                        const boost::asio::ip::udp::endpoint& peer, uint32_t gameId,
                        uint8_t socketType) override;
    std::string routeForGameDns(const uint8_t* data, uint32_t length, uint16_t port,
                                uint32_t& gameId) override;
    bool peerSocketGone(const boost::asio::ip::udp::endpoint& peer) override;

    // The TCP transports' bind callback.
    bool onRpcTcpBind(std::shared_ptr<boost::asio::ip::tcp::endpoint> destination, uint16_t peerPort,
                      uint32_t gameId, uint8_t socketType);
    // A DNS answer seen on any UDP flow teaches every game's filter.
    void learnDnsAnswer(const uint8_t* data, uint32_t length);

    // One sweep as the one-second timer runs it (the clock, TCP sessions, proxies).
    void sweepExpired();

    // Where the listener and the UDP socket are bound (after init).
    std::optional<boost::asio::ip::tcp::endpoint> tcpEndpoint() const;
    std::optional<boost::asio::ip::udp::endpoint> udpEndpoint() const;
    size_t sessionCount() const { return m_sessions.size(); }
    size_t pendingTcpCount() const { return m_pendingTcpInputs.size(); }
    size_t udpProxyCount() const { return m_udpProxies.size(); }
    bool hasFilter(uint32_t gameId) const;

    static uint32_t gameIdOfDivert(const std::string& text);

  private:
    std::shared_ptr<PacketFilter> filterFor(uint32_t gameId) const;
    // The filter of the game, else of the configured game (written back).
    std::shared_ptr<PacketFilter> lookupFilter(uint32_t& gameId) const;
    // Reports the failed start to the target; with an error number the report
    // carries the message for the app to show.
    void fail(const std::string& message, int error = 0);
    std::string portTakenText(const boost::asio::ip::address& address, uint16_t port, uint8_t protocol);

    void startAccept();
    void onAccept(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                  const boost::system::error_code& error);
    void retryAccept();
    std::shared_ptr<RpcTcp> makePendingTcp(std::shared_ptr<RpcTcp> tcp);
    bool createTcpSession(const std::string& outTag, const boost::asio::ip::tcp::endpoint& destination,
                          const std::shared_ptr<InputTransportBase>& input, uint32_t gameId);
    Flow createUdpSession(const std::string& outTag, const boost::asio::ip::udp::endpoint& destination,
                          const boost::asio::ip::udp::endpoint& peer, uint32_t gameId);
    Flow createIcmpSession(const std::string& outTag, boost::asio::ip::udp::endpoint destination,
                           const boost::asio::ip::udp::endpoint& peer, uint32_t gameId);

    void startUdpRead();
    void onRpcUdpRead(BufferPtr buffer, std::shared_ptr<boost::asio::ip::udp::endpoint> sender,
                      const boost::system::error_code& error, size_t bytes);
    void onTcpBindConnectRequest(BufferPtr datagram, const boost::asio::ip::udp::endpoint& sender,
                                 uint32_t owner);
    // One peer socket on the rpc UDP socket: its proxy and the kernel's
    // record of the socket that made it.
    struct UdpPeer {
        std::shared_ptr<RpcProxyBase> proxy;
        SocketIdentity socket;
        bool gone = false;
    };
    using UdpPeers = std::map<boost::asio::ip::udp::endpoint, UdpPeer>;

    void addUdpProxy(const boost::asio::ip::udp::endpoint& sender, const SocketIdentity& socket,
                     std::shared_ptr<RpcProxyBase> proxy);
    std::optional<SocketIdentity> udpPeerSocket(const boost::asio::ip::udp::endpoint& sender);
    bool udpPeerAuthorised(const boost::asio::ip::udp::endpoint& sender,
                           const std::optional<SocketIdentity>& socket);
    UdpPeers::iterator endUdpPeer(UdpPeers::iterator peer);
    void watchPeerClosures();
    void startClosureWait();
    // Marks the peers whose sockets the kernel says are gone (or, without
    // its notices, that a lookup no longer finds); ends them when `end`.
    void notePeerClosures();
    void endGonePeers();

    void startSweepTimer();
    void releaseSessions();
    void sweepProxies();

    IoPtr m_ioContext;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::shared_ptr<boost::asio::ip::udp::socket> m_udpSocket;
    boost::asio::ip::udp::endpoint m_udpLocal;
    std::shared_ptr<AsioTimer> m_sweepTimer;
    std::shared_ptr<AsioTimer> m_acceptTimer;
    uint64_t m_sweepCursor = 0;
    uint32_t m_sweepBatch = kSweepBatch;
    std::map<uint32_t, std::shared_ptr<PacketFilter>> m_gameFilters;
    std::map<uint32_t, std::shared_ptr<InputTransportBase>> m_pendingTcpInputs;
    // By the peer socket's full address and port: a port alone names no
    // socket (127.0.0.2:P is not 127.0.0.1:P).
    UdpPeers m_udpProxies;
    std::unordered_map<uint64_t, boost::asio::ip::udp::endpoint> m_udpPeerCookies;
    std::unique_ptr<SocketOwnerLookup> m_owners;
    std::unique_ptr<SocketCloseWatch> m_closeWatch;
    std::shared_ptr<boost::asio::posix::stream_descriptor> m_closeWait;
    bool m_peersToEnd = false;
    bool m_peerEndPosted = false;
    // Keyed by a counter that is never reused: outputs without a socket all
    // report the same handle.
    std::map<uint64_t, std::shared_ptr<Session>> m_sessions;
    uint64_t m_nextSessionId = 0;
    std::unordered_map<uint32_t, std::shared_ptr<boost::asio::ip::tcp::endpoint>> m_localPortMap;
    uint32_t m_cn2DownloadBytes = 0;
    bool m_stopped = false;
    bool m_proxyCapLogged = false;
    // Peers already logged as refused, so a refused sender is logged once.
    std::set<boost::asio::ip::udp::endpoint> m_refusedLogged;
};

}  // namespace zvproxy
