#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/common/session.h"
#include "daemon/divert/packetFilter.h"
#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/lwip/filedSessions.h"

namespace zvproxy {

class AsioTimer;
class DelayCamouflageRuler;

// A bring-up failure of the data plane: the message and its event code.
class ExceptionBase : public std::runtime_error {
  public:
    ExceptionBase(const std::string& message, int code) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

  private:
    int m_code;
};

// The loopback redirect listeners, as the data plane drives them. No
// implementation is built into the engine yet: the data plane makes one only
// when a maker is installed and a redirect address and port are configured.
class RedirectListeners {
  public:
    virtual ~RedirectListeners() = default;
    virtual void init() = 0;
    virtual void setTarget(const std::shared_ptr<IntermediaryBase>& target) = 0;
    virtual void stop() = 0;
    // Drops the expired transports; once a second.
    virtual void releaseExpired() = 0;
};

// The TUN-mode data plane: the engine's own TCP/IP stack on the interface
// "ho0", fed with every packet of the utun device; it accepts every TCP, UDP
// and ICMP flow of the game, pairs it with an output in a Session, runs the
// stack's timers and sweeps finished sessions. Engine thread only.
class LwipManager : public DataProcessDelegator,
                    public SessionOwner,
                    public std::enable_shared_from_this<LwipManager> {
  public:
    using IoPtr = boost::shared_ptr<boost::asio::io_context>;
    using RouteFn = std::function<std::string(const std::shared_ptr<EndPointAdapter>&,
                                              const std::shared_ptr<EndPointAdapter>&, uint32_t&, bool)>;
    using DnsFn = std::function<std::string(const uint8_t*, uint32_t)>;
    using RedirectMaker = std::function<std::shared_ptr<RedirectListeners>(IoPtr, RouteFn, DnsFn)>;

    static constexpr uint64_t kTcpTimerTicks = 255;
    static constexpr uint64_t kSessionTimerTicks = 1024;
    static constexpr int kInitFailedCode = 201004;
    static constexpr const char* kInterfaceAddress = "10.10.10.2";
    static constexpr const char* kGatewayAddress = "10.10.10.1";
    static constexpr uint16_t kRefusedTcpPort = 853;

    explicit LwipManager(IoPtr io);
    ~LwipManager() override;

    // ---- DataProcessDelegator
    // A large TCP packet is kept by the stack, not copied: the caller hands
    // it over and does not write into it afterwards.
    void inputPacket(BufferPtr& packet) override;
    // The device the stack's packets are written to once the packet path is bound; until then, and
    // after stop, they leave as PACKET_TO_INPUT.
    void bindPacketWriter(const std::shared_ptr<PacketWriter>& writer) override { m_deviceWriter = writer; }
    // Throws ExceptionBase (201004) when a step fails.
    void init() override;
    void stop() override;
    bool setDivertConfig(const std::string& text) override;
    bool addGameDivert(const std::string&) override { return true; }
    bool deleteGameDivert(const std::string&) override { return true; }
    bool applyDivertOptions(const std::string& text) override;
    void closeRemotePorts(const std::string& text) override;
    uint64_t cn2DownloadTotal() override;
    void switchBasicFlow(bool on) override;
    std::string routeForPacket(const uint8_t* packet, uint32_t length) override;
    std::string routeForDns(const uint8_t* message, uint32_t length) override;
    std::string routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                             const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId,
                             bool flag) override;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> getLocalPortMapping(uint32_t localPort) override;
    void updateLocalPortMapping(uint16_t localPort, bool remove,
                                std::shared_ptr<boost::asio::ip::tcp::endpoint> endPoint) override;
    void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses) override;
    void setAuxiliaryCallBack(std::function<void()>) override {}
    bool setRouteCallBack(DataRouteCallBack routeCallBack, DataDomainCallBack domainCallBack,
                          std::shared_ptr<CommandPipeSocket> pipe) override;

    // The maker of the redirect listeners; empty (the default) makes none.
    static void setRedirectMaker(RedirectMaker maker);

    // What the open device does for us, asked when the interface comes up
    // (the device is open by then): large TCP segments that the kernel cuts
    // to the MTU, and TCP checksums that it completes. Empty: neither.
    struct DeviceOffload {
        bool largeTcp = false;
        bool tcpChecksum = false;
    };
    void setDeviceOffload(std::function<DeviceOffload()> source) { m_deviceOffload = std::move(source); }

    // One round of the session timer without waiting for it: the clock, the
    // sweep and the stack's slow timers. Tests drive housekeeping with it.
    void sessionTick();
    // One sweep round of the session table: every session whose expiry time
    // has come is closed, or released when it was closed already.
    void releaseSessions();
    // Sessions the sweep looks at next round (for tests: the sweep's work
    // follows the expiries, not the size of the table).
    size_t sessionsDueBy(uint64_t clock) const;

    using FiledSession = zvproxy::FiledSession;
    // Keyed by a session id that is never reused: outputs without a socket
    // all answer the same handle, and a descriptor number is reused as soon as
    // its socket is closed.
    using SessionTable = FiledSessions;

    bool isRunning() const { return m_running.load(); }
    size_t sessionCount() const { return m_sessions.size(); }
    const SessionTable& sessions() const { return m_sessions; }
    uint64_t tcpTimerCount() const { return m_tcpTimerCount.load(); }
    uint64_t orphansRemoved() const { return m_orphansRemoved; }
    netif* interface() { return &m_netif; }
    PacketFilter& packetFilter() { return m_filter; }
    const std::shared_ptr<DelayCamouflageRuler>& delayRuler() const { return m_delayRuler; }

  private:
    // Bring-up.
    int initNetif(const std::string& address);
    int initTcpListener();
    int initUdpListener();
    int initIcmpListener();
    void startTcpTimer();
    void startSessionTimer();
    void onTcpTimer();
    void onSessionTimer();
    void closeAllSessions();
    void releaseStackBlocks();

    // The stack's plain-function hooks; their argument is this object.
    static err_t netifInit(netif* nif);
    static err_t outputIp4(netif* nif, pbuf* p, const ip_addr_t* nextHop);
    static err_t outputIp6(netif* nif, pbuf* p, const ip_addr_t* nextHop);
    static err_t tcpAcceptHook(void* arg, tcp_pcb* pcb, err_t err);
    static void udpRecvHook(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port);
    static uint8_t rawRecvHook(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);
    static void orphanHook(void* arg, OrphanKind kind, void* pcb);
    err_t netifOutput(pbuf* p);

    // Flow acceptance.
    err_t onTcpAccept(tcp_pcb* pcb);
    err_t createRemoteSession(tcp_pcb* pcb, const std::shared_ptr<EndPointAdapter>& destination,
                              const std::shared_ptr<EndPointAdapter>& source, const std::string& outTag,
                              std::shared_ptr<boost::asio::ip::tcp::endpoint> httpEndPoint,
                              const std::string& cdnHost);
    void onUdpRecv(udp_pcb* listener, pbuf* p, const ip_addr_t* addr, uint16_t port);
    udp_pcb* newUdpFlowPcb(udp_pcb* listener, const ip_addr_t* addr, uint16_t port, bool& natOpen);
    bool createUdpSession(udp_pcb* flow, udp_pcb* listener, pbuf* p, const std::string& outTag,
                          const std::string& dnsName);
    uint8_t onIcmpRecv(raw_pcb* listener, pbuf* p, const ip_addr_t* addr);
    raw_pcb* newIcmpPcb(raw_pcb* listener, pbuf* p, const ip_addr_t* addr);
    bool createIcmpSession(raw_pcb* flow, pbuf* p, const std::string& outTag);
    std::shared_ptr<OutputTransportBase> makeDnsOutput(std::shared_ptr<EndPointAdapter> endPoint) override;
    std::shared_ptr<EndPointAdapter> endPoint(const ip_addr_t& address, uint16_t port, uint8_t protocol,
                                              const std::string& type) const;
    uint64_t addSession(const std::shared_ptr<Session>& session, bool dnsOutputs = false);
    // Files (or moves) the session's next look by the sweep: when its expiry
    // time has passed, and never before the next round.
    void scheduleExpiry(uint64_t id, FiledSession& filed);
    void onSessionClosed(uint64_t id) override;
    // A new Session joining a new flow's two sides, the input set to outTag;
    // not yet filed (addSession).
    std::shared_ptr<Session> bindSession(const std::shared_ptr<InputTransportBase>& input,
                                         const std::shared_ptr<OutputTransportBase>& output,
                                         const std::string& outTag);
    std::string dnsOutTag(uint8_t* message, uint32_t length,
                          const std::shared_ptr<EndPointAdapter>& endPoint = nullptr);

    // Divert operations.
    void parseDivertOptions(const std::string& text);

    netif m_netif{};
    tcp_pcb_listen* m_tcpListener = nullptr;
    udp_pcb* m_udpListener = nullptr;
    raw_pcb* m_icmpListener = nullptr;
    std::atomic<uint64_t> m_tcpTimerCount{0};
    std::shared_ptr<AsioTimer> m_tcpTimer;
    std::shared_ptr<AsioTimer> m_sessionTimer;
    std::shared_ptr<DelayCamouflageRuler> m_delayRuler;
    // The ids of the sessions due at each clock value. A session filed again
    // is not taken out of its old second (that would be a search through all
    // sessions due then): an id there whose session is now due at another
    // time is passed over. One table entry and an id a flow, in place of
    // a node in each of two more tables. A second's ids grow block by block,
    // never copied into an array twice their number.
    std::map<uint64_t, std::deque<uint64_t>> m_expiryQueue;
    IoPtr m_io;
    SessionTable m_sessions;
    // The DNS router every UDP flow shares, made with the first flow.
    std::shared_ptr<const std::function<std::string(uint8_t*, uint32_t)>> m_udpDnsRouter;
    uint64_t m_nextSessionId = 0;
    std::shared_ptr<RedirectListeners> m_redirect;
    // The packet input's device, once the packet path is bound (bindPacketWriter).
    std::shared_ptr<PacketWriter> m_deviceWriter;
    PacketFilter m_filter;
    std::atomic<bool> m_basicFlow{false};
    std::unordered_map<uint32_t, std::shared_ptr<boost::asio::ip::tcp::endpoint>> m_localPortMap;
    std::atomic<bool> m_running{false};
    std::function<DeviceOffload()> m_deviceOffload;
    uint64_t m_cn2DownloadReleased = 0;
    uint64_t m_orphansRemoved = 0;
};

}  // namespace zvproxy
