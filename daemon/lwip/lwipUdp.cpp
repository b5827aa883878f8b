/*
 * Carries datagrams both ways between a UDP control block of the stack and the flow's Session.
 * Those from the game enter at onRecv, get a destination and, on the DNS port, an outTag from the
 * router, then go to the Session or wait in the upload queue until flush. Those for the game enter
 * at send, which picks the source the game will see and passes a pbuf to the stack. Tunnel flows
 * are charged to the rate limiter in both directions, and a refused datagram is dropped. Once
 * close has set m_closed, both directions answer 0.
 */
#include "daemon/lwip/lwipUdp.h"

#include <boost/asio/ip/address_v4.hpp>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/rateLimiter.h"

namespace zvproxy {

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kUdp = 17;

// The stack keeps addresses in network byte order while address_v4 takes a host-order number: on a
// little-endian machine a stored 0x04030201 becomes 0x01020304.
boost::asio::ip::address_v4 hostAddress(const ip_addr_t& address) {
    return boost::asio::ip::address_v4(lwip_ntohl(ip_addr_get_ip4(&address)));
}

}  // namespace

LwipUdp::LwipUdp(udp_pcb* pcb, const std::string& type, SharedDnsRouter dnsRouter)
    : m_natOpen(false), m_pcb(nullptr), m_dnsRouter(std::move(dnsRouter)) {
    setType(type);
    m_closed.store(false);
    attach(pcb);
}

// The bind flags are read only here, so they must be set on the block beforehand. The stack keeps
// the raw this pointer until close unhooks it.
void LwipUdp::attach(udp_pcb* pcb) {
    m_pcb = pcb;
    m_natOpen = pcb != nullptr && (pcb->netif_bind_flags & NETIF_BIND_HASHED) != 0;
    if (m_pcb != nullptr) {
        udp_recv(m_pcb, &LwipUdp::onRecv, this);
    }
}

LwipUdp::~LwipUdp() {
    close();
    m_dnsRouter.reset();
    m_uploadQueue.clear();
}

bool LwipUdp::isTunnelFlow() const {
    return isTunnelOutTag(getType());
}

void LwipUdp::onRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    auto* self = static_cast<LwipUdp*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("udp receive callback client is null");
        pbuf_free(p);
        return;
    }
    // The Session owns the flow's stack side: held, it keeps both alive
    // while the datagram goes through them.
    std::shared_ptr<Session> keep = self->getSession();
    self->receive(pcb, p, addr, port);
    // UDP has no retry: every datagram is consumed here.
    pbuf_free(p);
}

void LwipUdp::receive(udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    if (pcb != m_pcb || pcb == nullptr) {
        PLOG_ERROR("udp receive message but pcb block not equal");
        return;
    }
    // Each datagram is handed on before the next is read: its buffer and the
    // naming of its destination are made again in the engine thread's own.
    thread_local BufferPtr bufferSlot;
    thread_local std::shared_ptr<EndPointAdapter> destinationSlot;
    // A NAT-open block takes the destination from the callback's address and port; otherwise the
    // block's own local end is the destination.
    const bool fromPeer = m_natOpen && addr != nullptr;
    std::shared_ptr<EndPointAdapter> destination = slotEndPoint(
        destinationSlot, EndPointAdapter(hostAddress(fromPeer ? *addr : pcb->local_ip),
                                         fromPeer ? port : pcb->local_port, kUdp, "tunnel", 0, 0));
    BufferPtr buffer = pbufToBuffer(p, bufferSlot);
    if (!buffer) {
        PLOG_ERROR("lwip udp receive message failed contruct buffer failed");
        return;
    }
    // Runs before upload because the answer replaces the "tunnel" type set above, and the router
    // may rewrite the bytes.
    if (pcb->local_port == kDnsPort && m_dnsRouter && *m_dnsRouter) {
        destination->setType((*m_dnsRouter)(buffer->data(), static_cast<uint32_t>(buffer->size())));
    }
    upload(buffer, destination);
}

uint64_t LwipUdp::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (m_closed.load()) {
        PLOG_ERROR("ignore lwip receive udp message,udp client is closed");
        return 0;
    }
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        PLOG_ERROR("lwip up load udp message failed, share session is released");
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    // Charged before queueing: a refused datagram never enters the queue, and one dropped for a
    // full queue has still used its allowance.
    if (isTunnelFlow() &&
        !RateLimiterManager::instance()->consumeUdpUpload(static_cast<uint32_t>(buffer->size()))) {
        return 0;
    }
    return m_uploadQueue.offer(
        ToSession{*this, session.get()}, buffer, std::move(endPoint), kUploadQueueLimit, [&](size_t queued) {
            // The count is tested before it grows, so drops 1, 257, 513 and so on are logged.
            if (m_droppedForQueue++ % 256 == 0) {
                PLOG_DEBUG("udp upload queue full (%u datagrams), datagram of %u bytes dropped",
                           static_cast<unsigned>(queued), static_cast<unsigned>(buffer->size()));
            }
        });
}

void LwipUdp::flush() {
    m_uploadQueue.flush(ToSession{*this});
}

uint64_t LwipUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (m_closed.load() || m_pcb == nullptr) {
        PLOG_ERROR("send message lwip udp failed, lwip udp is close");
        return 0;
    }
    if (!buffer || buffer->empty()) {
        return 0;
    }
    // 65507 is 65535 less 20 bytes of IP header and 8 of UDP header. Testing it first keeps an
    // oversized datagram from using up the download rate.
    if (buffer->size() > kMaxDatagram) {
        PLOG_ERROR("udp datagram of %u bytes is larger than a datagram can be, dropped",
                   static_cast<unsigned>(buffer->size()));
        return 0;
    }
    if (isTunnelFlow() &&
        !RateLimiterManager::instance()->consumeUdpDownload(static_cast<uint32_t>(buffer->size()))) {
        return 0;
    }
    if (m_natOpen && endPoint && endPoint->getPort() != kDnsPort && endPoint->getNetworkProtocol() == 0) {
        // The game sees the answer come from the peer that sent it.
        ip_addr_set_ip4(&m_pcb->local_ip, lwip_htonl(endPoint->getIpv4HostOrder()));
        m_pcb->local_port = endPoint->getPort();
    }
    // Must come before the pbuf is made, so that a rewritten answer is what the game gets.
    if (m_pcb->local_port == kDnsPort && m_dnsRouter && *m_dnsRouter) {
        // Records the answer (and applies pinned addresses in place).
        (*m_dnsRouter)(buffer->data(), static_cast<uint32_t>(buffer->size()));
    }
    pbuf* p = bufferToPbuf(buffer, PBUF_TRANSPORT);
    if (p == nullptr) {
        PLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    // udp_send leaves the pbuf with its caller, so it is freed whether or not sending worked.
    const err_t result = udp_send(m_pcb, p);
    pbuf_free(p);
    return result == ERR_OK ? buffer->size() : 0;
}

void LwipUdp::close() {
    // The exchange lets only the first call through, so the destructor may close again without
    // removing the block twice.
    if (m_closed.exchange(true)) {
        return;
    }
    if (m_pcb != nullptr) {
        udp_recv(m_pcb, nullptr, nullptr);
        udp_remove(m_pcb);
        m_pcb = nullptr;
    }
    m_uploadQueue.clear();
}

}  // namespace zvproxy
