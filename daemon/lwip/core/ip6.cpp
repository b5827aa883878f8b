// A plain IPv6 layer: the engine never feeds it (ip_input refuses version 6), so it keeps only what touches
// the shared types: header checks, acceptance with pass-any for TCP and UDP, extension-header skipping,
// echo answers for the interface's own addresses, port-unreachable errors and output through the
// interface's IPv6 hook. Fragments are dropped.

#include <cstring>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

namespace {

// Checks an incoming IPv6 packet, notes its addresses in the shared ip_data record and hands the
// payload to the raw, TCP, UDP or echo handler; outgoing packets get their header here and leave
// through the interface hook. ip6_input consumes its packet on every path, and the record must be
// filled before a handler runs, because icmp6_input takes the reply addresses from it. It is
// cleared again before ip6_input returns. Sending runs from ip6_output (route) through
// ip6_output_if (source choice) to ip6_output_if_src (header), and none of these frees the buffer,
// so the caller still does.
void clearCurrent6() {
    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip_addr_set_zero_type(&ip_data.current_iphdr_src, IPADDR_TYPE_V4);
    ip_addr_set_zero_type(&ip_data.current_iphdr_dest, IPADDR_TYPE_V4);
}

bool isMapped(const uint8_t* a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, prefix, 12) == 0;
}

// Compares the fixed 13-byte prefix, then the last three bytes with each valid address: an
// interface address ending in 12:3456 answers to ff02::1:ff12:3456.
bool isSolicitedNodeOf(const uint8_t* dst, const netif* nif) {
    static const uint8_t prefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF};
    if (std::memcmp(dst, prefix, 13) != 0) {
        return false;
    }
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_isvalid_state(nif->ip6_addr_state[i]) &&
            std::memcmp(nif->ip6_addr[i].addr + 13, dst + 13, 3) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

err_t ip6_input(pbuf* p, netif* inp) {
    const auto* hdr = static_cast<const uint8_t*>(p->payload);
    // Tests len rather than tot_len because the fixed header is read straight through hdr and must
    // lie whole in the first buffer. Drops return ERR_OK since the packet is already freed.
    if (p->len < IP6_HLEN || (hdr[0] >> 4) != 6) {
        pbuf_free(p);
        return ERR_OK;
    }
    uint16_t plen = rd16(hdr + 4);
    // A length of 65535 gives 65575 here, more than any 16-bit tot_len, so it is dropped and the
    // narrowing cast below cannot wrap.
    if (static_cast<uint32_t>(plen) + IP6_HLEN > p->tot_len) {
        pbuf_free(p);
        return ERR_OK;
    }
    // Cuts trailing bytes such as link padding: a payload length of 20 in a 66-byte buffer leaves
    // 60.
    pbuf_realloc(p, static_cast<uint16_t>(plen + IP6_HLEN));
    ip_addr_set_ip6(&ip_data.current_iphdr_src, hdr + 8);
    ip_addr_set_ip6(&ip_data.current_iphdr_dest, hdr + 24);
    const uint8_t* src = hdr + 8;
    const uint8_t* dst = hdr + 24;
    if (isMapped(src) || isMapped(dst) || src[0] == 0xFF) {
        clearCurrent6();
        pbuf_free(p);
        return ERR_OK;
    }
    bool accepted = false;
    if (dst[0] == 0xFF) {
        static const uint8_t allNodes1[16] = {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const uint8_t allNodes2[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        accepted = std::memcmp(dst, allNodes1, 16) == 0 || std::memcmp(dst, allNodes2, 16) == 0 ||
                   isSolicitedNodeOf(dst, inp);
    } else if (netif_is_up(inp)) {
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
            if (ip6_addr_isvalid_state(inp->ip6_addr_state[i]) &&
                std::memcmp(inp->ip6_addr[i].addr, dst, 16) == 0) {
                accepted = true;
            }
        }
    }
    static const uint8_t zero[16] = {0};
    // An all-zero source passes only towards a solicited-node style group; ff02::1 has 0 in byte
    // 11, so it is refused here although accepted above.
    if (std::memcmp(src, zero, 16) == 0 && !(dst[0] == 0xFF && dst[1] == 0x02 && dst[11] == 0x01)) {
        clearCurrent6();
        pbuf_free(p);
        return ERR_OK;
    }
    uint8_t nexth = hdr[6];
    if (!accepted) {
        // nexth is still the value from the fixed header, so pass-any does not apply to TCP or UDP
        // that sits behind an extension header.
        accepted = ((inp->flags & NETIF_F_PASS_TCP) != 0 && nexth == IP_PROTO_TCP) ||
                   ((inp->flags & NETIF_F_PASS_UDP) != 0 && nexth == IP_PROTO_UDP);
    }
    if (!accepted) {
        clearCurrent6();
        pbuf_free(p);
        return ERR_OK;
    }
    uint16_t hlen = IP6_HLEN;
    // Walk the extension headers; a truncated or unsupported one ends in a drop.
    for (;;) {
        if (nexth == 0 || nexth == 60 || nexth == 43) {
            uint8_t ext[8];
            if (pbuf_copy_partial(p, ext, 8, hlen) != 8) {
                clearCurrent6();
                pbuf_free(p);
                return ERR_OK;
            }
            // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 255 means
            // 2048.
            uint16_t elen = static_cast<uint16_t>((ext[1] + 1) * 8);
            // A routing header with segments left is dropped unless its type is 2 or 3; with none
            // left it is skipped like the others.
            if (nexth == 43 && ext[3] != 0 && ext[2] != 2 && ext[2] != 3) {
                clearCurrent6();
                pbuf_free(p);
                return ERR_OK;
            }
            // Checked before hlen moves, so hlen never exceeds tot_len. Each pass adds at least 8,
            // which also ends the loop.
            if (static_cast<uint32_t>(hlen) + elen > p->tot_len) {
                clearCurrent6();
                pbuf_free(p);
                return ERR_OK;
            }
            nexth = ext[0];
            hlen = static_cast<uint16_t>(hlen + elen);
            continue;
        }
        if (nexth == 44) {
            clearCurrent6();
            pbuf_free(p);
            return ERR_OK;
        }
        break;
    }
    // The whole header chain must sit in the first buffer, as handlers read their own header
    // directly from payload after the strip.
    if (hlen > p->len) {
        clearCurrent6();
        pbuf_free(p);
        return ERR_OK;
    }
    ip_data.current_netif = inp;
    ip_data.current_input_netif = inp;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = hdr;
    ip_data.current_ip_header_tot_len = hlen;
    // Runs while the IPv6 header is still in front. A non-zero result means the packet was taken,
    // so p must not be touched or freed afterwards.
    if (raw_input(p, inp) != 0) {
        clearCurrent6();
        return ERR_OK;
    }
    pbuf_remove_header(p, hlen);
    switch (nexth) {
        case IP_PROTO_TCP:
            tcp_input(p, inp);
            break;
        case IP_PROTO_UDP:
        case IP_PROTO_UDPLITE:
            udp_input(p, inp);
            break;
        case IP6_NEXTH_ICMP6:
            icmp6_input(p, inp);
            break;
        default:
            pbuf_free(p);
            break;
    }
    clearCurrent6();
    return ERR_OK;
}

netif* ip6_route(const ip_addr_t*, const ip_addr_t*) {
    netif* n = netif_default;
    if (n != nullptr && netif_is_up(n) && netif_is_link_up(n)) {
        return n;
    }
    return nullptr;
}

// An exact match with dest wins at once. Otherwise the first valid address is the fallback,
// replaced by a later one sharing dest's first 8 bytes: with fe80::1 and 2001:db8::5, dest
// 2001:db8::9 selects the second. The result points into the interface record; null means no valid
// address.
const ip_addr_t* ip6_select_source_address(netif* nif, const ip_addr_t* dest) {
    if (nif == nullptr) {
        return nullptr;
    }
    const ip_addr_t* best = nullptr;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (!ip6_addr_isvalid_state(nif->ip6_addr_state[i])) {
            continue;
        }
        if (dest != nullptr && std::memcmp(nif->ip6_addr[i].addr, dest->addr, 16) == 0) {
            return &nif->ip6_addr[i];
        }
        if (best == nullptr || (dest != nullptr && std::memcmp(nif->ip6_addr[i].addr, dest->addr, 8) == 0)) {
            best = &nif->ip6_addr[i];
        }
    }
    return best;
}

err_t ip6_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc,
                        uint8_t nexth, netif* nif) {
    if (p == nullptr || nif == nullptr) {
        return ERR_ARG;
    }
    // A null dest means p already starts with a complete IPv6 header, so only the hook's
    // destination is read from it.
    if (dest != nullptr) {
        if (pbuf_add_header(p, IP6_HLEN) != 0) {
            return ERR_BUF;
        }
        auto* hdr = static_cast<uint8_t*>(p->payload);
        // The traffic class straddles two bytes: 0xB8 gives 0x6B and 0x80. The flow label stays
        // zero.
        hdr[0] = static_cast<uint8_t>(0x60 | (tc >> 4));
        hdr[1] = static_cast<uint8_t>(tc << 4);
        hdr[2] = 0;
        hdr[3] = 0;
        // tot_len already includes the header just prepended, hence the subtraction.
        wr16(hdr + 4, static_cast<uint16_t>(p->tot_len - IP6_HLEN));
        hdr[6] = nexth;
        hdr[7] = hl;
        if (src != nullptr) {
            std::memcpy(hdr + 8, src->addr, 16);
        } else {
            std::memset(hdr + 8, 0, 16);
        }
        std::memcpy(hdr + 24, dest->addr, 16);
        return nif->output_ip6(nif, p, dest);
    }
    if (p->len < IP6_HLEN) {
        return ERR_BUF;
    }
    ip_addr_t d{};
    ip_addr_set_ip6(&d, static_cast<const uint8_t*>(p->payload) + 24);
    return nif->output_ip6(nif, p, &d);
}

err_t ip6_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc,
                    uint8_t nexth, netif* nif) {
    const ip_addr_t* s = src;
    // With a null nif and no source this ends in ERR_RTE; with a source given, the next function
    // returns ERR_ARG.
    if (dest != nullptr && (s == nullptr || ip_addr_isany(s))) {
        s = ip6_select_source_address(nif, dest);
        if (s == nullptr) {
            return ERR_RTE;
        }
    }
    return ip6_output_if_src(p, s, dest, hl, tc, nexth, nif);
}

err_t ip6_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc,
                 uint8_t nexth) {
    netif* n = ip6_route(src, dest);
    if (n == nullptr) {
        return ERR_RTE;
    }
    return ip6_output_if(p, src, dest, hl, tc, nexth, n);
}

void icmp6_input(pbuf* p, netif* inp) {
    if (p->len < 8) {
        pbuf_free(p);
        return;
    }
    uint8_t type = static_cast<const uint8_t*>(p->payload)[0];
    if (type != 128 || ip_data.current_iphdr_dest.addr[0] == 0xFF) {
        pbuf_free(p);
        return;
    }
    // The reply goes into a new buffer with headroom for the IPv6 header; copying keeps the
    // identifier, sequence number and data unchanged.
    pbuf* r = pbuf_alloc(PBUF_IP, p->tot_len, PBUF_RAM);
    if (r == nullptr || pbuf_copy(r, p) != ERR_OK) {
        if (r != nullptr) {
            pbuf_free(r);
        }
        pbuf_free(p);
        return;
    }
    ip_addr_t src = ip_data.current_iphdr_dest;
    ip_addr_t dst = ip_data.current_iphdr_src;
    auto* icmp = static_cast<uint8_t*>(r->payload);
    icmp[0] = 129;
    // The checksum field is part of the summed data, so it must be zero before the sum is taken.
    wr16(icmp + 2, 0);
    wr16(icmp + 2, ip6_chksum_pseudo(r, IP6_NEXTH_ICMP6, r->tot_len, &src, &dst));
    ip6_output_if(r, &src, &dst, IP_DEFAULT_TTL, 0, IP6_NEXTH_ICMP6, inp);
    pbuf_free(r);
    pbuf_free(p);
}

// p must start at the IPv6 header of the offending packet, because its source is read at offset 8.
// The caller keeps ownership of p.
void icmp6_dest_unreach(pbuf* p, uint8_t code) {
    if (p == nullptr || p->len < IP6_HLEN) {
        return;
    }
    // 8 bytes of ICMPv6 header plus a 48-byte quote: the 40-byte IPv6 header and the 8 bytes after
    // it, enough for a UDP header. A shorter packet leaves zeros at the end.
    pbuf* q = pbuf_alloc(PBUF_IP, 8 + 48, PBUF_RAM);
    if (q == nullptr) {
        return;
    }
    auto* icmp = static_cast<uint8_t*>(q->payload);
    std::memset(icmp, 0, 56);
    icmp[0] = 1;
    icmp[1] = code;
    pbuf_copy_partial(p, icmp + 8, 48, 0);
    ip_addr_t dst{};
    ip_addr_set_ip6(&dst, static_cast<const uint8_t*>(p->payload) + 8);
    netif* nif = ip6_route(nullptr, &dst);
    // The source is settled before the checksum, since the pseudo-header covers it; without a
    // route or valid address no error is sent.
    const ip_addr_t* src = nif != nullptr ? ip6_select_source_address(nif, &dst) : nullptr;
    if (src == nullptr) {
        pbuf_free(q);
        return;
    }
    ip_addr_t s = *src;
    wr16(icmp + 2, ip6_chksum_pseudo(q, IP6_NEXTH_ICMP6, q->tot_len, &s, &dst));
    ip6_output_if(q, &s, &dst, IP_DEFAULT_TTL, 0, IP6_NEXTH_ICMP6, nif);
    pbuf_free(q);
}

// These stay empty because this layer holds no reassembly queue or neighbour table to age or clean
// up.
void ip6_reass_tmr() {}
void nd6_tmr() {}
void nd6_cleanup_netif(netif*) {}
