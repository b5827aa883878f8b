// Bring-up, packet path, timers and teardown of the TUN-mode data plane.

#include "daemon/lwip/lwipManager.h"

#include <mutex>

#include "daemon/common/asioTimer.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/icmp/delayCamouflageRuler.h"
#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/lwipAdapter.h"

namespace zvproxy {

namespace {

// Connects a packet device to an embedded TCP/IP stack. init() sets up the optional redirect
// listeners, then the interface, the TCP, UDP and ICMP listeners and the two timers, and marks the
// manager running last. Device packets enter through inputPacket() and the interface's input
// function; the stack's own packets come back through the output hooks into netifOutput(), which
// writes them to the bound device or posts them to the target. The timers age the stack and sweep
// the sessions, and arm themselves again after each round. stop() halts them, ends sessions and
// connections while output still works, then removes listeners and interface.
std::mutex& redirectMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to shared state, so callers hold redirectMutex() while they use it. Being a
// local static, it is built on the first call and can be set before other globals of this file
// would exist.
LwipManager::RedirectMaker& redirectMaker() {
    static LwipManager::RedirectMaker maker;
    return maker;
}

// An IPv4 packet of TCP, or an IPv6 one whose first header is TCP.
bool carriesTcp(const BufferAllocated& packet) {
    const uint8_t* b = packet.c_data();
    const size_t n = packet.size();
    // The version is the high half of the first byte: 0x45 >> 4 gives 4. The length test stands
    // first so that byte 9, the protocol field, is read only from a packet that has the 20 bytes
    // of a minimal header.
    if (n >= 20 && (b[0] >> 4) == 4) {
        return b[9] == IP_PROTO_TCP;
    }
    // Byte 6 is the next-header field of the fixed 40-byte IPv6 header. With an extension header
    // in front of TCP the answer is false, and inputPacket() then takes the copying path.
    return n >= 40 && (b[0] >> 4) == 6 && b[6] == IP_PROTO_TCP;
}

}  // namespace

// Takes effect at the next init(), which copies the maker; listeners already made by an earlier
// one are not touched.
void LwipManager::setRedirectMaker(RedirectMaker maker) {
    std::lock_guard<std::mutex> lock(redirectMutex());
    redirectMaker() = std::move(maker);
}

// m_io is declared before m_filter in the class, so it is initialised first and m_filter gets the
// moved-in pointer. Passing the parameter io to m_filter would hand over an empty one, and
// swapping the two declarations would break this too.
LwipManager::LwipManager(IoPtr io) : m_io(std::move(io)), m_filter(m_io) {
    if (m_io) {
        m_tcpTimer = std::make_shared<AsioTimer>(*m_io);
        m_sessionTimer = std::make_shared<AsioTimer>(*m_io);
    }
    m_delayRuler = std::make_shared<DelayCamouflageRuler>();
}

LwipManager::~LwipManager() {
    PLOG_INFO("lwip manager destroy");
    // The stack's hooks point at this object: it must not go while they can
    // still be called.
    if (m_running.load()) {
        stop();
    }
    // Empty already when stop() has run; this drops what is filed in a manager that was not
    // running.
    m_sessions.clear();
}

// ---- bring-up

void LwipManager::init() {
    // The object must be owned by a shared_ptr before this call: the timers and the redirect
    // callbacks take weak_from_this(), which would otherwise be empty and turn each of them into a
    // no-op.
    ClientConfigure* settings = ClientConfigure::instance();
    if (!settings->redirectAddress.empty() && settings->redirectPort != 0) {
        RedirectMaker maker;
        {
            // The maker is copied under the lock and called after it is released. The mutex is not
            // recursive, so a maker that calls setRedirectMaker() itself would otherwise deadlock.
            std::lock_guard<std::mutex> lock(redirectMutex());
            maker = redirectMaker();
        }
        if (!maker) {
            PLOG_WARN("redirect %s:%u configured, but no redirect listeners are built in",
                      settings->redirectAddress.c_str(), static_cast<unsigned>(settings->redirectPort));
        } else {
            // Weak, because m_redirect belongs to this object: a strong reference kept in the
            // listeners' callbacks would form a cycle and the manager would never be destroyed. A
            // callback that outlives the manager answers "tunnel".
            std::weak_ptr<LwipManager> weak = weak_from_this();
            m_redirect = maker(
                m_io,
                [weak](const std::shared_ptr<EndPointAdapter>& source,
                       const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId, bool flag) {
                    auto self = weak.lock();
                    return self ? self->routeForFlow(source, destination, gameId, flag)
                                : std::string("tunnel");
                },
                [weak](const uint8_t* message, uint32_t length) {
                    auto self = weak.lock();
                    return self ? self->routeForDns(message, length) : std::string("tunnel");
                });
            if (m_redirect) {
                m_redirect->init();
                m_redirect->setTarget(m_target);
            }
        }
    }
    // The stack's own state has to be set up before an interface or a control block is added to
    // it.
    lwip_init();
    if (initNetif("") < 0) {
        throw ExceptionBase("netif init failed", kInitFailedCode);
    }
    stack_set_orphan_hook(&LwipManager::orphanHook, this);
    if (initTcpListener() != 0) {
        throw ExceptionBase("tcp init failed", kInitFailedCode);
    }
    if (initUdpListener() != 0) {
        throw ExceptionBase("udp init failed", kInitFailedCode);
    }
    if (initIcmpListener() != 0) {
        throw ExceptionBase("icmp init failed", kInitFailedCode);
    }
    startTcpTimer();
    startSessionTimer();
    // Set last: until here inputPacket() logs and drops whatever the device delivers.
    m_running.store(true);
}

int LwipManager::initNetif(const std::string& address) {
    // The stack links this very member into its interface list, so it must stay at its address
    // until stop() calls netif_remove().
    m_netif = netif{};
    ip_addr_t ip{}, mask{}, gateway{};
    // ipaddr_aton() answers 1 for a readable address and 0 otherwise. It is checked before
    // netif_add(), so a bad address leaves nothing to undo.
    if (ipaddr_aton(address.empty() ? kInterfaceAddress : address.c_str(), &ip) != 1) {
        PLOG_ERROR("netif_add failed");
        return -1;
    }
    ipaddr_aton("255.255.255.0", &mask);
    ipaddr_aton("0.0.0.0", &gateway);
    // The `this` argument ends up in the interface's state field, where outputIp4() and
    // outputIp6() find the manager again. ip_input becomes m_netif.input, the entry that
    // inputPacket() calls.
    if (netif_add(&m_netif, &ip, &mask, &gateway, this, &LwipManager::netifInit, ip_input) == nullptr) {
        PLOG_ERROR("netif_add failed");
        return -1;
    }
    m_netif.mtu = 1500;
    netif_set_up(&m_netif);
    // Routing in the stack passes over an interface unless it is both up and has its link up, so
    // both calls are needed before packets can leave.
    netif_set_link_up(&m_netif);
    netif_set_pass_tcp(&m_netif, 1);
    netif_set_pass_udp(&m_netif, 1);
    netif_set_pass_icmp(&m_netif, 1);
    netif_set_default(&m_netif);
    // Asked once per bring-up; without a source both flags are false and the interface keeps its
    // defaults. The size limit set below, 0xFFFF or 65535, is the largest length a 16-bit field
    // can hold.
    const DeviceOffload offload = m_deviceOffload ? m_deviceOffload() : DeviceOffload{};
    if (offload.largeTcp) {
        netif_set_gso_max(&m_netif, 0xFFFF);
    }
    if (offload.tcpChecksum) {
        netif_set_tcp_checksum_offload(&m_netif, 1);
    }
    return 0;
}

// Called by netif_add(). The two letters together with interface number 0 make the name "ho0" that
// the three listeners bind to, so a change here must be made there as well.
err_t LwipManager::netifInit(netif* nif) {
    nif->name[0] = 'h';
    nif->name[1] = 'o';
    nif->mtu = 1500;
    nif->output = &LwipManager::outputIp4;
    nif->output_ip6 = &LwipManager::outputIp6;
    return ERR_OK;
}

int LwipManager::initTcpListener() {
    // Blocks left over from an earlier run of the stack.
    while (tcp_bound_pcbs != nullptr) {
        tcp_pcb* left = tcp_bound_pcbs;
        // The callbacks are cleared before the abort because tcp_abort() reports to the error
        // callback, whose argument may be an object of the earlier run that is gone. The loop ends
        // because each abort takes the head off the list.
        tcp_arg(left, nullptr);
        tcp_recv(left, nullptr);
        tcp_sent(left, nullptr);
        tcp_err(left, nullptr);
        tcp_abort(left);
    }
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) {
        PLOG_ERROR("tcp_new_ip_type failed");
        return -1;
    }
    if (tcp_bind_to_netif(pcb, "ho0") != ERR_OK) {
        PLOG_ERROR("tcp_bind_to_netif failed");
        // Nothing else refers to the block yet, so each failing step has to give it back itself.
        tcp_close(pcb);
        return -1;
    }
    tcp_bind_netif(pcb, &m_netif);
    // On success tcp_listen() frees the block it was given and returns a smaller listening one, so
    // pcb must not be used after this. On null the old block still exists and is closed below.
    m_tcpListener = tcp_listen(pcb, 255);
    if (m_tcpListener == nullptr) {
        PLOG_ERROR("tcp_listen failed");
        tcp_close(pcb);
        return -1;
    }
    // New connections report to tcpAcceptHook() with this argument, which is how the plain
    // function reaches the manager.
    tcp_arg(m_tcpListener, this);
    tcp_accept(m_tcpListener, &LwipManager::tcpAcceptHook);
    return 0;
}

int LwipManager::initUdpListener() {
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) {
        PLOG_ERROR("udp_new_ip_type failed");
        return -1;
    }
    udp_bind_netif(pcb, &m_netif);
    if (udp_bind_to_netif(pcb, "ho0") != ERR_OK) {
        PLOG_ERROR("udp_bind_to_netif failed");
        udp_remove(pcb);
        return -1;
    }
    udp_recv(pcb, &LwipManager::udpRecvHook, this);
    // Set only after every step has worked. orphanHook() compares against this member to tell the
    // listener from the blocks of single flows.
    m_udpListener = pcb;
    return 0;
}

int LwipManager::initIcmpListener() {
    // A raw block sees one IP protocol. IP_PROTO_ICMP is the IPv4 one; ICMPv6 has a different
    // number and does not arrive here.
    raw_pcb* pcb = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    if (pcb == nullptr) {
        PLOG_ERROR("icmp: raw_new_ip_type failed");
        return -1;
    }
    raw_bind_netif(pcb, &m_netif);
    if (raw_bind_to_netif(pcb, "ho0") != ERR_OK) {
        PLOG_ERROR("icmp: raw_bind_to_netif failed");
        raw_remove(pcb);
        return -1;
    }
    raw_recv(pcb, &LwipManager::rawRecvHook, this);
    m_icmpListener = pcb;
    return 0;
}

// ---- packet path

err_t LwipManager::outputIp4(netif* nif, pbuf* p, const ip_addr_t*) {
    // The state field holds the manager given to netif_add(). Without it the packet is dropped and
    // still reported as sent, so the stack sees no error.
    auto* self = nif != nullptr ? static_cast<LwipManager*>(nif->state) : nullptr;
    if (self == nullptr) {
        PLOG_ERROR("ipv4 netif state is null");
        return ERR_OK;
    }
    return self->netifOutput(p);
}

err_t LwipManager::outputIp6(netif* nif, pbuf* p, const ip_addr_t*) {
    auto* self = nif != nullptr ? static_cast<LwipManager*>(nif->state) : nullptr;
    if (self == nullptr) {
        PLOG_ERROR("ipv6 netif state is null");
        return ERR_OK;
    }
    return self->netifOutput(p);
}

// Tries the gathering write first and copies the packet only when that is not possible. The pbuf
// stays the stack's throughout and is not freed here. ERR_BUF means that the copy failed or that
// there is neither a device nor a target.
err_t LwipManager::netifOutput(pbuf* p) {
    // A TCP segment goes to the device straight from the stack's memory where the input takes packets
    // in pieces: its header link and its data (the stack's copy or the lent read) in one gathering write.
    PacketPieces pieces;
    // With a device bound only the device is asked, otherwise the target. A false from either one
    // is no error: the same packet goes on to the copying path below.
    if (tcpPacketPieces(p, pieces) &&
        (m_deviceWriter ? m_deviceWriter->writePacketPieces(pieces) : postTunPacketPieces(pieces))) {
        return ERR_OK;
    }
    // The device writes each packet before the stack sends the next one: the
    // copy goes into the engine thread's own buffer again.
    thread_local BufferPtr slot;
    BufferPtr buffer = pbufToBuffer(p, slot);
    if (!buffer || (!m_deviceWriter && !m_target)) {
        PLOG_ERROR("contruct buffer from pbuf failed");
        return ERR_BUF;
    }
    if (m_deviceWriter) {
        m_deviceWriter->writePacket(*buffer);
    } else {
        postPacketToInput(buffer);
    }
    return ERR_OK;
}

void LwipManager::inputPacket(BufferPtr& packet) {
    if (!m_running.load()) {
        PLOG_INFO("lwip manager has not been initial while receiving data!");
        return;
    }
    if (!packet || packet->empty() || packet->size() > kMaxPbufBytes) {
        // The stack counts in 16 bits: a longer packet would be cut short.
        PLOG_DEBUG("tun read: packet of %u bytes dropped",
                   static_cast<unsigned>(packet ? packet->size() : 0));
        return;
    }
    const auto length = static_cast<uint16_t>(packet->size());
    pbuf* p = nullptr;
    if (length > PBUF_POOL_BUFSIZE && carriesTcp(*packet)) {
        // A stream segment larger than a pool link is lent to the stack as it
        // is: the flow hands these very bytes on to its output.
        p = packetPbuf(packet);
    } else {
        // Other packets are copied into pool links, chained when one link is too short, and
        // pbuf_take() spreads the bytes over the chain. The caller's buffer is free for reuse
        // afterwards, unlike a lent one.
        p = pbuf_alloc(PBUF_RAW, length, PBUF_POOL);
        if (p != nullptr && pbuf_take(p, packet->c_data(), length) != ERR_OK) {
            PLOG_ERROR("tun read: pbuf write failed");
            pbuf_free(p);
            return;
        }
    }
    if (p == nullptr) {
        PLOG_ERROR("tun read: OOM");
        return;
    }
    // ERR_OK means that the stack has taken over the pbuf and frees it itself. Only on an error
    // does it still belong to this method; freeing it in both cases would be a double free.
    if (m_netif.input(p, &m_netif) != ERR_OK) {
        PLOG_DEBUG("tun read: input failed");
        pbuf_free(p);
    }
}

// ---- timers

void LwipManager::startTcpTimer() {
    // Restarts the count, so the first round after each start is number 1 and the slower stack
    // timers keep their place in the cycle.
    m_tcpTimerCount.store(0);
    if (!m_io) {
        return;
    }
    // A stopped timer stays halted: every start gets a fresh one.
    m_tcpTimer = std::make_shared<AsioTimer>(*m_io);
    std::weak_ptr<LwipManager> weak = weak_from_this();
    m_tcpTimer->async_wait_times(kTcpTimerTicks, [weak] {
        if (auto self = weak.lock()) {
            self->onTcpTimer();
        }
    });
}

void LwipManager::onTcpTimer() {
    // fetch_add() returns the old value, so adding 1 gives this round's number. The test on the
    // low two bits passes on rounds 4, 8, 12 and so on, while tcp_tmr() runs on every round.
    const uint64_t count = m_tcpTimerCount.fetch_add(1) + 1;
    tcp_tmr();
    if ((count & 3) == 0) {
        ip_reass_tmr();
        nd6_tmr();
        ip6_reass_tmr();
    }
    std::weak_ptr<LwipManager> weak = weak_from_this();
    // Armed again only after the work is done, so two rounds never overlap.
    if (m_tcpTimer) {
        m_tcpTimer->async_wait_times(kTcpTimerTicks, [weak] {
            if (auto self = weak.lock()) {
                self->onTcpTimer();
            }
        });
    }
}

void LwipManager::startSessionTimer() {
    if (!m_io) {
        return;
    }
    m_sessionTimer = std::make_shared<AsioTimer>(*m_io);
    std::weak_ptr<LwipManager> weak = weak_from_this();
    m_sessionTimer->async_wait_times(kSessionTimerTicks, [weak] {
        if (auto self = weak.lock()) {
            self->onSessionTimer();
        }
    });
}

void LwipManager::onSessionTimer() {
    sessionTick();
    std::weak_ptr<LwipManager> weak = weak_from_this();
    if (m_sessionTimer) {
        m_sessionTimer->async_wait_times(kSessionTimerTicks, [weak] {
            if (auto self = weak.lock()) {
                self->onSessionTimer();
            }
        });
    }
}

void LwipManager::sessionTick() {
    // The clock moves before the sweep: going from 41 to 42, the sweep already handles the
    // sessions filed for 42.
    sessionClock.fetch_add(1);
    releaseSessions();
    if (m_redirect) {
        m_redirect->releaseExpired();
    }
    ip_reass_tmr();
    nd6_tmr();
    ip6_reass_tmr();
}

// ---- teardown

void LwipManager::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!m_running.load()) {
        return;
    }
    // Timers go first, so that no round of theirs works on sessions or blocks that are being taken
    // down.
    if (m_tcpTimer) {
        m_tcpTimer->setHalted(true);
        m_tcpTimer->cancel();
    }
    m_tcpTimerCount.store(0);
    if (m_sessionTimer) {
        m_sessionTimer->setHalted(true);
        m_sessionTimer->cancel();
    }
    if (m_redirect) {
        m_redirect->stop();
    }
    closeAllSessions();
    // Still with the target: the resets of the last connections reach the game.
    releaseStackBlocks();
    m_target.reset();
    m_deviceWriter.reset();
    if (m_tcpListener != nullptr) {
        tcp_close(m_tcpListener);
        m_tcpListener = nullptr;
    }
    if (m_udpListener != nullptr) {
        udp_remove(m_udpListener);
        m_udpListener = nullptr;
    }
    if (m_icmpListener != nullptr) {
        raw_remove(m_icmpListener);
        m_icmpListener = nullptr;
    }
    stack_set_orphan_hook(nullptr, nullptr);
    // Must come before the reset below: clearing a structure that is still linked would cut the
    // stack's interface list.
    netif_remove(&m_netif);
    m_netif = netif{};
    m_running.store(false);
}

void LwipManager::closeAllSessions() {
    // Taken out first: a session being torn down may reach back into the
    // table.
    SessionTable sessions;
    sessions.swap(m_sessions);
    m_expiryQueue.clear();
    for (auto& [id, filed] : sessions) {
        const std::shared_ptr<Session>& session = filed.session;
        if (!session) {
            continue;
        }
        // Caught per session, so one failure does not keep the others, or the rest of stop(), from
        // being torn down.
        try {
            session->destroy();
        } catch (const std::exception& e) {
            PLOG_ERROR("destroy session id:%llu failed:%s", static_cast<unsigned long long>(id), e.what());
        }
        // The session leaves the table here, so its bytes move to the released total; otherwise
        // cn2DownloadTotal() would fall back.
        if (session->getType() == "cn2_download") {
            m_cn2DownloadReleased += session->getRecvBytes();
        }
    }
    sessions.clear();
}

void LwipManager::releaseStackBlocks() {
    // Connections whose flows are gone but that still wait in the stack
    // (closing, time-wait) would otherwise outlive the data plane. A block
    // that still has an owner (a flow writing its last bytes) hears of the
    // abort through its error callback.
    while (tcp_active_pcbs != nullptr) {
        // Each abort removes the head block, so the loop always looks at the list's current first
        // entry.
        tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abort(tcp_tw_pcbs);
    }
    // Half-assembled datagrams are freed by age, one step a call. Repeated calls age them at once,
    // as the timers that would do it are halted by now.
    for (int i = 0; i < 20; ++i) {
        ip_reass_tmr();
    }
}

void LwipManager::orphanHook(void* arg, OrphanKind kind, void* pcb) {
    auto* self = static_cast<LwipManager*>(arg);
    if (self == nullptr || pcb == nullptr) {
        return;
    }
    // A flow block without its flow would swallow the flow's packets: it goes.
    if (kind == OrphanKind::Udp && pcb != self->m_udpListener) {
        udp_remove(static_cast<udp_pcb*>(pcb));
        self->m_orphansRemoved++;
    } else if (kind == OrphanKind::Raw && pcb != self->m_icmpListener) {
        raw_remove(static_cast<raw_pcb*>(pcb));
        self->m_orphansRemoved++;
    }
}

}  // namespace zvproxy
