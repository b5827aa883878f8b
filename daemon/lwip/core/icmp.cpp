/*
 * Answers IPv4 echo requests and builds ICMP error messages. A request arrives with its payload at
 * the ICMP header and becomes the reply in place, or in a copy when the buffer lacks headroom;
 * icmp_input frees the packet on every path. Errors go into a fresh buffer that quotes the
 * offending packet, which stays the caller's.
 */
#include <cstring>

#include "daemon/lwip/core/ip.h"

namespace {

constexpr uint8_t ICMP_ER = 0;
constexpr uint8_t ICMP_DUR = 3;
constexpr uint8_t ICMP_ECHO = 8;
constexpr uint8_t ICMP_TE = 11;

// p must start at its IP header: 28 bytes are quoted from there, and the sender's address at
// offset 12 becomes the destination. Without memory or a route nothing is sent.
void sendError(pbuf* p, uint8_t type, uint8_t code) {
    if (p == nullptr || p->len < IP_HLEN) {
        return;
    }
    pbuf* q = pbuf_alloc(PBUF_IP, 36, PBUF_RAM);
    if (q == nullptr) {
        return;
    }
    auto* icmp = static_cast<uint8_t*>(q->payload);
    std::memset(icmp, 0, 36);
    icmp[0] = type;
    icmp[1] = code;
    pbuf_copy_partial(p, icmp + 8, 28, 0);
    ip_addr_t dest = ip_addr_make_ip4(ip_addr_get_ip4_raw(static_cast<const uint8_t*>(p->payload) + 12));
    netif* nif = ip4_route(&dest);
    if (nif == nullptr) {
        pbuf_free(q);
        return;
    }
    wr16(icmp + 2, inet_chksum(icmp, 36));
    lwip_stats.icmp_xmit++;
    ip4_output_if(q, nullptr, &dest, IP_DEFAULT_TTL, 0, IP_PROTO_ICMP, nif);
    pbuf_free(q);
}

}  // namespace

void icmp_input(pbuf* p, netif* inp) {
    lwip_stats.icmp_recv++;
    uint16_t hlen = ip_data.current_ip_header_tot_len;
    if (hlen < IP_HLEN || p->len < 4) {
        pbuf_free(p);
        return;
    }
    uint8_t type = static_cast<const uint8_t*>(p->payload)[0];
    if (type != ICMP_ECHO) {
        // Echo replies and every other type are not ours to answer.
        (void)ICMP_ER;
        pbuf_free(p);
        return;
    }
    if (ip_current_dest_is_broadcast() || ip_current_dest_is_multicast() || p->tot_len < 8) {
        pbuf_free(p);
        return;
    }
    // Tests for headroom by moving the payload back over the IP and link headers. On success the
    // move is undone; otherwise the packet is copied into a buffer that has the room.
    if (pbuf_add_header(p, static_cast<size_t>(hlen) + PBUF_LINK) != 0) {
        uint32_t allocLen = static_cast<uint32_t>(p->tot_len) + hlen;
        if (allocLen > 0xFFFF) {
            pbuf_free(p);
            return;
        }
        pbuf* r = pbuf_alloc(PBUF_LINK, static_cast<uint16_t>(allocLen), PBUF_RAM);
        if (r == nullptr) {
            pbuf_free(p);
            return;
        }
        if (r->len < hlen + 8) {
            pbuf_free(r);
            pbuf_free(p);
            return;
        }
        std::memcpy(r->payload, ip_data.current_ip4_header, hlen);
        pbuf_remove_header(r, hlen);
        if (pbuf_copy(r, p) != ERR_OK) {
            pbuf_free(r);
            pbuf_free(p);
            return;
        }
        pbuf_free(p);
        p = r;
    } else {
        pbuf_remove_header(p, static_cast<size_t>(hlen) + PBUF_LINK);
    }
    auto* icmp = static_cast<uint8_t*>(p->payload);
    icmp[0] = ICMP_ER;
    uint32_t chk = rd16(icmp + 2);
    // Type 8 becoming 0 lowers the summed data by 0x0800, so the complemented checksum rises by as
    // much, with the carry added back: 0xF9FF gives 0x101FF, then 0x0200.
    chk += 0x0800;
    if (chk > 0xFFFF) {
        chk = (chk & 0xFFFF) + 1;
    }
    wr16(icmp + 2, static_cast<uint16_t>(chk));
    if (pbuf_add_header(p, hlen) != 0) {
        pbuf_free(p);
        return;
    }
    auto* hdr = static_cast<uint8_t*>(p->payload);
    // The reply comes from whatever address the request went to.
    uint32_t src = ip_addr_get_ip4(&ip_data.current_iphdr_dest);
    uint32_t dst = ip_addr_get_ip4(&ip_data.current_iphdr_src);
    // The swap must precede the send, which takes the destination from the header itself.
    std::memcpy(hdr + 12, &src, 4);
    std::memcpy(hdr + 16, &dst, 4);
    hdr[8] = IP_DEFAULT_TTL;
    wr16(hdr + 10, 0);
    wr16(hdr + 10, inet_chksum(hdr, hlen));
    ip_addr_t srcAddr = ip_addr_make_ip4(src);
    lwip_stats.icmp_xmit++;
    ip4_output_if(p, &srcAddr, LWIP_IP_HDRINCL, IP_DEFAULT_TTL, 0, IP_PROTO_ICMP, inp);
    pbuf_free(p);
}

void icmp_dest_unreach(pbuf* p, uint8_t code) {
    sendError(p, ICMP_DUR, code);
}

void icmp_time_exceeded(pbuf* p, uint8_t code) {
    sendError(p, ICMP_TE, code);
}
