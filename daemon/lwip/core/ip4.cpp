/*
 * Receives, sends, fragments and reassembles IPv4 packets. Input validates the header, decides
 * whether the interface accepts the packet, completes fragments, publishes the packet's addresses
 * and header in ip_data, then offers it to the raw handlers before the transport ones; ip_data is
 * cleared again before returning. Output prepends a header or uses the one present, and splits
 * what exceeds the interface's mtu. Input takes ownership of the packet, while output leaves it
 * with the caller. The reassembly list and its pbuf count are shared globals without locking here,
 * so calls must not overlap.
 */
#include <cstring>

#include "daemon/common/ipv4Wire.h"
#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

stack_stats lwip_stats;
// Datagrams being reassembled, newest first, because new entries are put at the head.
ip_reassdata* reassdatagrams = nullptr;
// Pbufs held by the whole list, kept within IP_REASS_MAX_PBUFS by ip4_reass.
uint16_t ip_reass_pbufcount = 0;

namespace {

// Advances once for each header built here and wraps after 65535. The fragments of a packet share
// its value because they copy its header.
uint16_t g_ipId = 0;

uint32_t ntohl32(uint32_t v) {
    return lwip_ntohl(v);
}

// ip_data points into the packet being processed, so it is reset once that packet has been handed
// on or freed.
void clearCurrent() {
    ip_data.current_netif = nullptr;
    ip_data.current_input_netif = nullptr;
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = 0;
    ip_addr_set_zero_type(&ip_data.current_iphdr_src, IPADDR_TYPE_V4);
    ip_addr_set_zero_type(&ip_data.current_iphdr_dest, IPADDR_TYPE_V4);
}

// The field is zeroed first because the sum runs over the whole header, the field included.
void setHeaderChecksum(uint8_t* hdr, uint16_t hlen) {
    wr16(hdr + 10, 0);
    wr16(hdr + 10, inet_chksum(hdr, hlen));
}

}  // namespace

bool ip4_addr_ismulticast(uint32_t addrNetOrder) {
    return (ntohl32(addrNetOrder) & 0xF0000000u) == 0xE0000000u;
}

uint8_t ip4_addr_isbroadcast(uint32_t addr, const netif* nif) {
    if (addr == 0 || addr == 0xFFFFFFFFu) {
        return 1;
    }
    if (nif == nullptr || (nif->flags & NETIF_F_BROADCAST) == 0) {
        return 0;
    }
    uint32_t own = ip_addr_get_ip4(&nif->ip_addr);
    uint32_t mask = ip_addr_get_ip4(&nif->netmask);
    if (addr == own) {
        return 0;
    }
    if ((addr & mask) == (own & mask) && (addr & ~mask) == (0xFFFFFFFFu & ~mask)) {
        return 1;
    }
    return 0;
}

// Valid only while ip4_input is handing on a packet, since it reads the destination and interface
// from ip_data.
bool ip_current_dest_is_broadcast() {
    if (ip_current_is_v6()) {
        return false;
    }
    return ip4_addr_isbroadcast(ip_addr_get_ip4(&ip_data.current_iphdr_dest), ip_data.current_netif) != 0;
}

bool ip_current_dest_is_multicast() {
    if (ip_current_is_v6()) {
        return ip_data.current_iphdr_dest.addr[0] == 0xFF;
    }
    return ip4_addr_ismulticast(ip_addr_get_ip4(&ip_data.current_iphdr_dest));
}

err_t ip_input(pbuf* p, netif* inp) {
    if (p == nullptr || inp == nullptr) {
        return ERR_VAL;
    }
    // The version is the top four bits of the first byte. An empty first buffer passes this test
    // and is left to the header parser.
    if (p->len >= 1 && (static_cast<const uint8_t*>(p->payload)[0] >> 4) == 6) {
        return ERR_VAL;
    }
    return ip4_input(p, inp);
}

// Takes the packet in every case, so a drop also returns ERR_OK; an error would tell the caller
// that it still owns the packet.
err_t ip4_input(pbuf* p, netif* inp) {
    lwip_stats.ip_recv++;
    auto drop = [&]() {
        lwip_stats.ip_drop++;
        pbuf_free(p);
        return ERR_OK;
    };
    const uint8_t* hdr = static_cast<const uint8_t*>(p->payload);
    // The header lies in the first buffer; the total length is the chain's.
    const zvproxy::ipv4::Parse parsed = zvproxy::ipv4::parseHeader(std::span(hdr, p->len), p->tot_len);
    if (parsed.error != zvproxy::ipv4::Error::kNone) {
        return drop();
    }
    uint16_t hlen = static_cast<uint16_t>(parsed.header.headerLength);
    const uint16_t tot = parsed.header.totalLength;
    // Cuts off bytes behind the datagram, such as link padding: a 40-byte packet in a 46-byte
    // frame shrinks to 40. Later layers can then rely on tot_len.
    if (tot < p->tot_len) {
        pbuf_realloc(p, tot);
    }
    ip_addr_set_ip4(&ip_data.current_iphdr_src, ip_addr_get_ip4_raw(hdr + 12));
    ip_addr_set_ip4(&ip_data.current_iphdr_dest, ip_addr_get_ip4_raw(hdr + 16));
    uint32_t dst = ip_addr_get_ip4(&ip_data.current_iphdr_dest);
    uint32_t src = ip_addr_get_ip4(&ip_data.current_iphdr_src);
    uint8_t proto = hdr[9];

    // An interface that is down or has no address accepts nothing as its own; only the pass flags
    // below can still let a packet in.
    bool up = netif_is_up(inp) && !ip_addr_isany(&inp->ip_addr);
    bool accepted = false;
    if (ip4_addr_ismulticast(dst)) {
        accepted = up;
    } else if (up && (dst == ip_addr_get_ip4(&inp->ip_addr) || ip4_addr_isbroadcast(dst, inp) != 0)) {
        accepted = true;
    }
    if (ip4_addr_isbroadcast(src, inp) != 0 || ip4_addr_ismulticast(src)) {
        clearCurrent();
        return drop();
    }
    // With a pass flag the interface takes that protocol for any destination, so connections to
    // foreign addresses can end in this stack.
    if (!accepted) {
        uint16_t f = inp->flags;
        accepted = ((f & NETIF_F_PASS_TCP) != 0 && proto == IP_PROTO_TCP) ||
                   ((f & NETIF_F_PASS_UDP) != 0 && proto == IP_PROTO_UDP) ||
                   ((f & NETIF_F_PASS_ICMP) != 0 && proto == IP_PROTO_ICMP);
    }
    if (!accepted) {
        clearCurrent();
        return drop();
    }
    // A packet is a fragment when more follow or its offset is not zero: 0x2000 is a first
    // fragment, 0x00B9 a last one at byte 1480.
    if ((rd16(hdr + 6) & (IP4_MF | IP4_OFFMASK)) != 0) {
        lwip_stats.frag_recv++;
        p = ip4_reass(p);
        if (p == nullptr) {
            clearCurrent();
            return ERR_OK;
        }
        // The completed datagram begins with the fragment at offset 0, perhaps not the one that
        // just arrived, so the header must be looked up again.
        hdr = static_cast<const uint8_t*>(p->payload);
        hlen = static_cast<uint16_t>((hdr[0] & 0x0F) * 4);
    }
    // Set before any handler runs: icmp_input, for one, takes the header length and both addresses
    // from here.
    ip_data.current_netif = inp;
    ip_data.current_input_netif = inp;
    ip_data.current_ip4_header = hdr;
    ip_data.current_ip6_header = nullptr;
    ip_data.current_ip_header_tot_len = hlen;

    // Raw handlers see the packet with its IP header still in front. A non-zero answer means the
    // packet was taken, so it is neither passed on nor freed here.
    if (raw_input(p, inp) != 0) {
        clearCurrent();
        return ERR_OK;
    }
    // From here the payload starts at the transport header. The protocol handlers take over the
    // packet; only the default branch frees it here.
    pbuf_remove_header(p, hlen);
    switch (proto) {
        case IP_PROTO_UDP:
        case IP_PROTO_UDPLITE:
            udp_input(p, inp);
            break;
        case IP_PROTO_TCP:
            tcp_input(p, inp);
            break;
        case IP_PROTO_ICMP:
            icmp_input(p, inp);
            break;
        default:
            if (!ip_current_dest_is_broadcast() && !ip_current_dest_is_multicast()) {
                // The ICMP error quotes the packet from its IP header, so the header is uncovered
                // again. Code 2 means protocol unreachable.
                pbuf_header_force(p, static_cast<int16_t>(hlen));
                icmp_dest_unreach(p, 2);
            }
            lwip_stats.ip_drop++;
            pbuf_free(p);
            break;
    }
    clearCurrent();
    return ERR_OK;
}

// Copies bytes because the address may be unaligned within the packet.
uint32_t ip_addr_get_ip4_raw(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The destination plays no part: everything leaves by the default interface, and null means that
// it is missing, down or without link.
netif* ip4_route(const ip_addr_t*) {
    netif* n = netif_default;
    if (n != nullptr && netif_is_up(n) && netif_is_link_up(n)) {
        return n;
    }
    return nullptr;
}

err_t ip4_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                        uint8_t proto, netif* nif) {
    if (p == nullptr || nif == nullptr) {
        return ERR_ARG;
    }
    ip_addr_t destAddr{};
    if (dest != LWIP_IP_HDRINCL) {
        // Needs 20 bytes of headroom in front of the payload; without them nothing is sent.
        if (pbuf_add_header(p, IP_HLEN) != 0) {
            return ERR_BUF;
        }
        auto* hdr = static_cast<uint8_t*>(p->payload);
        hdr[0] = 0x45;
        hdr[1] = tos;
        wr16(hdr + 2, p->tot_len);
        const uint16_t id = g_ipId++;
        wr16(hdr + 4, id);
        wr16(hdr + 6, 0);
        hdr[8] = ttl;
        hdr[9] = proto;
        wr16(hdr + 10, 0);
        uint32_t s = src != nullptr ? ip_addr_get_ip4(src) : 0;
        std::memcpy(hdr + 12, &s, 4);
        uint32_t d = ip_addr_get_ip4(dest);
        std::memcpy(hdr + 16, &d, 4);
        // The header sum is formed from the words just written.
        uint32_t acc = 0x4500u + tos + p->tot_len + id + (static_cast<uint32_t>(ttl) << 8) + proto;
        acc += rd16(hdr + 12) + rd16(hdr + 14) + rd16(hdr + 16) + rd16(hdr + 18);
        // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, and
        // then 1.
        acc = (acc & 0xFFFF) + (acc >> 16);
        acc = (acc & 0xFFFF) + (acc >> 16);
        wr16(hdr + 10, static_cast<uint16_t>(~acc & 0xFFFF));
        destAddr = *dest;
    } else {
        if (p->len < IP_HLEN) {
            return ERR_BUF;
        }
        // With the header already present, the destination is read back from it for the
        // interface's output function.
        ip_addr_set_ip4(&destAddr, ip_addr_get_ip4_raw(static_cast<const uint8_t*>(p->payload) + 16));
    }
    lwip_stats.ip_xmit++;
    // A TCP packet built for the device's segmentation offload leaves whole.
    const bool offloaded = nif->gso_max > nif->mtu && p->tot_len <= nif->gso_max && p->len >= IP_HLEN &&
                           static_cast<const uint8_t*>(p->payload)[9] == IP_PROTO_TCP;
    // An mtu of 0 means no limit, so nothing is fragmented.
    if (nif->mtu != 0 && p->tot_len > nif->mtu && !offloaded) {
        return ip4_frag(p, nif, &destAddr);
    }
    if (nif->output == nullptr) {
        return ERR_IF;
    }
    return nif->output(nif, p, &destAddr);
}

// Replaces a null or unspecified source with the interface's address, which is how ICMP errors get
// theirs. A packet that carries its own header is left alone.
err_t ip4_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                    uint8_t proto, netif* nif) {
    const ip_addr_t* s = src;
    if (dest != LWIP_IP_HDRINCL && (s == nullptr || ip_addr_isany(s))) {
        s = &nif->ip_addr;
    }
    return ip4_output_if_src(p, s, dest, ttl, tos, proto, nif);
}

err_t ip4_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                 uint8_t proto) {
    netif* n = ip4_route(dest);
    if (n == nullptr) {
        return ERR_RTE;
    }
    return ip4_output_if(p, src, dest, ttl, tos, proto, n);
}

// ---------------------------------------------------------------------------------------------------------
// Fragmentation: each fragment is a fresh header followed by reference pbufs into the original data.

namespace {

// Runs when the last reference to a fragment's data pbuf goes. The cast relies on the custom pbuf
// being the first member of pbuf_custom_ref.
void fragRefFree(pbuf* p) {
    auto* pcr = reinterpret_cast<pbuf_custom_ref*>(p);
    if (pcr->original != nullptr) {
        pbuf_free(pcr->original);
    }
    memp_free(MEMP_FRAG_PBUF, pcr);
}

}  // namespace

// Splits p without copying its data and leaves p with the caller. Headers with options and packets
// that already have more fragments set are refused. On a failure part way, the fragments already
// handed to the interface stay sent.
err_t ip4_frag(pbuf* p, netif* nif, const ip_addr_t* dest) {
    if (p->len < IP_HLEN) {
        return ERR_VAL;
    }
    const auto* orig = static_cast<const uint8_t*>(p->payload);
    if ((orig[0] & 0x0F) * 4 != IP_HLEN) {
        return ERR_VAL;
    }
    uint16_t ofo = rd16(orig + 6);
    if ((ofo & IP4_MF) != 0) {
        return ERR_VAL;
    }
    // Keeps nfb at 1 or more; with 0 the loop below would never reduce left.
    if (nif->mtu <= IP_HLEN + 8) {
        return ERR_VAL;
    }
    // Offsets count in units of 8 bytes, so each fragment but the last carries a multiple of 8.
    // With mtu 1500 this is 185 units, and 4000 bytes of data go out as 1480, 1480 and 1040 at
    // offsets 0, 185 and 370.
    const uint16_t nfb = static_cast<uint16_t>((nif->mtu - IP_HLEN) / 8);
    uint16_t fragoff = static_cast<uint16_t>(ofo & IP4_OFFMASK);
    uint16_t left = static_cast<uint16_t>(p->tot_len - IP_HLEN);
    pbuf* src = p;
    uint16_t srcOff = IP_HLEN;
    while (left > 0) {
        uint16_t fragsize = left < nfb * 8 ? left : static_cast<uint16_t>(nfb * 8);
        bool last = left <= nfb * 8;
        pbuf* rambuf = pbuf_alloc(PBUF_LINK, IP_HLEN, PBUF_RAM);
        if (rambuf == nullptr) {
            return ERR_MEM;
        }
        // The copy carries over the id, protocol, ttl and addresses; length, offset and checksum
        // are rewritten below.
        std::memcpy(rambuf->payload, orig, IP_HLEN);
        uint16_t need = fragsize;
        while (need > 0) {
            // Moves to the pbuf that holds the next byte. src and srcOff persist across fragments,
            // so the chain is walked once.
            while (src != nullptr && srcOff >= src->len) {
                srcOff = static_cast<uint16_t>(srcOff - src->len);
                src = src->next;
            }
            if (src == nullptr) {
                pbuf_free(rambuf);
                return ERR_VAL;
            }
            uint16_t chunk = static_cast<uint16_t>(src->len - srcOff);
            if (chunk > need) {
                chunk = need;
            }
            auto* pcr = static_cast<pbuf_custom_ref*>(memp_malloc(MEMP_FRAG_PBUF));
            if (pcr == nullptr) {
                pbuf_free(rambuf);
                return ERR_MEM;
            }
            // Stays null until the reference is really taken, so that fragRefFree cannot release
            // one it does not hold.
            pcr->original = nullptr;
            pcr->pc.custom_free_function = fragRefFree;
            pbuf* np = pbuf_alloced_custom(PBUF_RAW, chunk, PBUF_REF, &pcr->pc,
                                           static_cast<uint8_t*>(src->payload) + srcOff, chunk);
            if (np == nullptr) {
                memp_free(MEMP_FRAG_PBUF, pcr);
                pbuf_free(rambuf);
                return ERR_MEM;
            }
            // Keeps the original data alive for as long as the fragment exists, even if the
            // interface queues it and the caller frees p.
            pbuf_ref(src);
            pcr->original = src;
            // The chain takes over np, so freeing rambuf later releases the data pieces as well.
            pbuf_cat(rambuf, np);
            srcOff = static_cast<uint16_t>(srcOff + chunk);
            need = static_cast<uint16_t>(need - chunk);
        }
        auto* hdr = static_cast<uint8_t*>(rambuf->payload);
        uint16_t off = static_cast<uint16_t>(fragoff & IP4_OFFMASK);
        if (!last) {
            off = static_cast<uint16_t>(off | IP4_MF);
        }
        wr16(hdr + 6, off);
        wr16(hdr + 2, static_cast<uint16_t>(fragsize + IP_HLEN));
        // Comes last because the sum covers the length and offset just written.
        setHeaderChecksum(hdr, IP_HLEN);
        if (nif->output != nullptr) {
            nif->output(nif, rambuf, dest);
        }
        pbuf_free(rambuf);
        left = static_cast<uint16_t>(left - fragsize);
        fragoff = static_cast<uint16_t>(fragoff + fragsize / 8);
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Reassembly. A held fragment no longer needs its IPv4 header, so its first bytes link the fragments.

namespace {

// Byte range of a fragment's data within the datagram, end exclusive, with the next fragment in
// offset order.
struct FragHelper {
    pbuf* next;
    uint16_t start;
    uint16_t end;
};
static_assert(sizeof(FragHelper) <= IP_HLEN, "helper must fit in the header it replaces");

// Works on a copy because the payload may not be aligned for the struct. Changes must be stored
// back with setHelper.
FragHelper helperOf(const pbuf* p) {
    FragHelper h;
    std::memcpy(&h, p->payload, sizeof(h));
    return h;
}

void setHelper(pbuf* p, const FragHelper& h) {
    std::memcpy(p->payload, &h, sizeof(h));
}

// Compares source and destination together, 8 bytes from offset 12, and then the 2-byte id at
// offset 4.
bool sameDatagram(const ip_reassdata* ipr, const uint8_t* hdr) {
    return std::memcmp(ipr->iphdr + 12, hdr + 12, 8) == 0 && std::memcmp(ipr->iphdr + 4, hdr + 4, 2) == 0;
}

// Set once the final fragment has arrived, which is when datagram_len becomes known.
constexpr uint8_t IP_REASS_FLAG_LASTFRAG = 0x01;

// Frees every fragment of the entry; returns how many pbufs it held.
uint16_t freeDatagram(ip_reassdata* ipr, ip_reassdata* prev, bool sendTimeExceeded) {
    uint16_t freed = 0;
    pbuf* p = ipr->p;
    if (p != nullptr) {
        FragHelper h = helperOf(p);
        // Only a datagram whose first fragment is held can be reported, since the error quotes the
        // header and the data right behind it. The next link is saved first because restoring the
        // header overwrites it.
        if (h.start == 0 && sendTimeExceeded) {
            pbuf* next = h.next;
            std::memcpy(p->payload, ipr->iphdr, IP_HLEN);
            icmp_time_exceeded(p, 1);
            uint16_t clen = pbuf_clen(p);
            freed = static_cast<uint16_t>(freed + clen);
            pbuf_free(p);
            p = next;
        }
    }
    while (p != nullptr) {
        // The link lives inside the pbuf, so it is read before the pbuf is freed.
        FragHelper h = helperOf(p);
        freed = static_cast<uint16_t>(freed + pbuf_clen(p));
        pbuf_free(p);
        p = h.next;
    }
    if (prev != nullptr) {
        prev->next = ipr->next;
    } else {
        reassdatagrams = ipr->next;
    }
    memp_free(MEMP_REASSDATA, ipr);
    ip_reass_pbufcount = static_cast<uint16_t>(ip_reass_pbufcount > freed ? ip_reass_pbufcount - freed : 0);
    return freed;
}

// Frees the oldest datagrams other than the one of hdr until needed pbufs are free.
int removeOldest(const uint8_t* hdr, int needed) {
    int freed = 0;
    for (;;) {
        ip_reassdata* oldest = nullptr;
        ip_reassdata* oldestPrev = nullptr;
        ip_reassdata* prev = nullptr;
        for (ip_reassdata* r = reassdatagrams; r != nullptr; prev = r, r = r->next) {
            // The datagram now being received is never evicted to make room for its own fragment.
            if (sameDatagram(r, hdr)) {
                continue;
            }
            // The lowest timer is the oldest. On a tie the later entry wins, which is the older
            // one because new entries go to the head.
            if (oldest == nullptr || r->timer <= oldest->timer) {
                oldest = r;
                oldestPrev = prev;
            }
        }
        // Nothing else can be evicted, so the result may be less than needed.
        if (oldest == nullptr) {
            return freed;
        }
        freed += freeDatagram(oldest, oldestPrev, false);
        if (freed >= needed) {
            return freed;
        }
    }
}

// Removes the entry alone. It must hold no fragments or have passed them on, and the caller
// adjusts ip_reass_pbufcount.
void dequeue(ip_reassdata* ipr) {
    ip_reassdata* prev = nullptr;
    for (ip_reassdata* r = reassdatagrams; r != nullptr; prev = r, r = r->next) {
        if (r == ipr) {
            if (prev != nullptr) {
                prev->next = r->next;
            } else {
                reassdatagrams = r->next;
            }
            memp_free(MEMP_REASSDATA, ipr);
            return;
        }
    }
}

}  // namespace

// Takes the fragment and returns the whole datagram once it is complete, otherwise null: the
// fragment was stored or dropped.
pbuf* ip4_reass(pbuf* p) {
    auto* hdr = static_cast<uint8_t*>(p->payload);
    auto dropFrag = [&]() -> pbuf* {
        lwip_stats.frag_drop++;
        pbuf_free(p);
        return nullptr;
    };
    // Options are refused because storing and joining fragments both assume a 20-byte header.
    if ((hdr[0] & 0x0F) * 4 != IP_HLEN || p->len < IP_HLEN) {
        return dropFrag();
    }
    uint16_t totLen = rd16(hdr + 2);
    if (totLen < IP_HLEN) {
        return dropFrag();
    }
    uint16_t offset = static_cast<uint16_t>((rd16(hdr + 6) & IP4_OFFMASK) * 8);
    uint16_t len = static_cast<uint16_t>(totLen - IP_HLEN);
    uint16_t clen = pbuf_clen(p);
    // Eviction runs before the list is searched, so the entry found below cannot be one that was
    // just freed.
    if (ip_reass_pbufcount + clen > IP_REASS_MAX_PBUFS) {
        if (removeOldest(hdr, clen) == 0 || ip_reass_pbufcount + clen > IP_REASS_MAX_PBUFS) {
            return dropFrag();
        }
    }
    ip_reassdata* ipr = nullptr;
    for (ip_reassdata* r = reassdatagrams; r != nullptr; r = r->next) {
        if (sameDatagram(r, hdr)) {
            ipr = r;
            break;
        }
    }
    if (ipr == nullptr) {
        ipr = static_cast<ip_reassdata*>(memp_malloc(MEMP_REASSDATA));
        if (ipr == nullptr) {
            // The entry pool is exhausted: older datagrams are evicted, and the allocation is
            // tried once more.
            if (removeOldest(hdr, clen) >= clen) {
                ipr = static_cast<ip_reassdata*>(memp_malloc(MEMP_REASSDATA));
            }
            if (ipr == nullptr) {
                return dropFrag();
            }
        }
        std::memset(ipr, 0, sizeof(*ipr));
        // Set once and not renewed by later fragments, so a datagram that keeps receiving pieces
        // still expires.
        ipr->timer = IP_REASS_MAXAGE;
        std::memcpy(ipr->iphdr, hdr, IP_HLEN);
        ipr->next = reassdatagrams;
        reassdatagrams = ipr;
    } else if (offset == 0 && (rd16(ipr->iphdr + 6) & IP4_OFFMASK) != 0) {
        // The header of the fragment at offset 0 replaces that of an earlier arrival, since it
        // will head the rebuilt datagram.
        std::memcpy(ipr->iphdr, hdr, IP_HLEN);
    }
    bool isLast = (rd16(hdr + 6) & IP4_MF) == 0;
    if (isLast) {
        uint32_t dlen = static_cast<uint32_t>(offset) + len;
        // The rebuilt total length includes the header and must fit in 16 bits, so the data may
        // end at 65515 at most.
        if (dlen > 0xFFFFu - IP_HLEN) {
            // An entry without fragments was created by this call; it is removed so that it does
            // not linger empty.
            if (ipr->p == nullptr) {
                dequeue(ipr);
            }
            return dropFrag();
        }
    }
    if (static_cast<uint32_t>(offset) + len > 0xFFFFu) {
        if (ipr->p == nullptr) {
            dequeue(ipr);
        }
        return dropFrag();
    }
    // Insert in offset order, refusing duplicates and overlaps.
    FragHelper mine{nullptr, offset, static_cast<uint16_t>(offset + len)};
    pbuf* prev = nullptr;
    pbuf* q = ipr->p;
    bool bad = false;
    // Finds the neighbours by offset. With 0-1480 and 2960-4000 held, 1480-2960 passes the first,
    // stops at the second and goes between them. A clash drops only the new fragment.
    while (q != nullptr) {
        FragHelper h = helperOf(q);
        if (mine.start < h.start) {
            if (mine.end > h.start) {
                bad = true;
            }
            break;
        }
        if (mine.start == h.start || mine.start < h.end) {
            bad = true;
            break;
        }
        prev = q;
        q = h.next;
    }
    if (!bad && prev != nullptr && helperOf(prev).end > mine.start) {
        bad = true;
    }
    if (bad) {
        if (ipr->p == nullptr) {
            dequeue(ipr);
        }
        return dropFrag();
    }
    mine.next = q;
    // Overwrites the start of this packet's header, so hdr must not be read from here on; offset,
    // len and isLast were taken before.
    setHelper(p, mine);
    if (prev != nullptr) {
        FragHelper ph = helperOf(prev);
        ph.next = p;
        setHelper(prev, ph);
    } else {
        ipr->p = p;
    }
    ip_reass_pbufcount = static_cast<uint16_t>(ip_reass_pbufcount + clen);
    if (isLast) {
        ipr->datagram_len = static_cast<uint16_t>(offset + len);
        ipr->flags |= IP_REASS_FLAG_LASTFRAG;
    }
    if ((ipr->flags & IP_REASS_FLAG_LASTFRAG) == 0) {
        return nullptr;
    }
    // Complete when the chain covers 0 .. datagram_len without holes.
    uint16_t expect = 0;
    for (pbuf* r = ipr->p; r != nullptr;) {
        FragHelper h = helperOf(r);
        // A gap means waiting on: with 0-1480 and 2960-4000 held, 1480 is expected but 2960 found.
        if (h.start != expect) {
            return nullptr;
        }
        expect = h.end;
        r = h.next;
    }
    if (expect != ipr->datagram_len) {
        return nullptr;
    }
    pbuf* first = ipr->p;
    // Read before the saved header is written back over the same bytes.
    FragHelper fh = helperOf(first);
    pbuf* r = fh.next;
    std::memcpy(first->payload, ipr->iphdr, IP_HLEN);
    auto* fhdr = static_cast<uint8_t*>(first->payload);
    wr16(fhdr + 2, static_cast<uint16_t>(ipr->datagram_len + IP_HLEN));
    // Clears offset and flags so that the result reads as an unfragmented packet; the checksum
    // follows the last header change.
    wr16(fhdr + 6, 0);
    setHeaderChecksum(fhdr, IP_HLEN);
    // Counted before joining, because afterwards the first pbuf's chain includes the others.
    uint16_t held = pbuf_clen(first);
    while (r != nullptr) {
        FragHelper h = helperOf(r);
        held = static_cast<uint16_t>(held + pbuf_clen(r));
        // Later fragments lose their header space, leaving only data to append. pbuf_cat hands
        // them to the first pbuf's chain.
        pbuf_remove_header(r, IP_HLEN);
        pbuf_cat(first, r);
        r = h.next;
    }
    dequeue(ipr);
    ip_reass_pbufcount = static_cast<uint16_t>(ip_reass_pbufcount > held ? ip_reass_pbufcount - held : 0);
    return first;
}

// Each call is one tick. A new entry starts at 15, reaches 0 after 15 calls and is freed by the
// next, with a time exceeded message if its first fragment is held.
void ip_reass_tmr() {
    ip_reassdata* prev = nullptr;
    ip_reassdata* r = reassdatagrams;
    while (r != nullptr) {
        if (r->timer > 0) {
            r->timer--;
            prev = r;
            r = r->next;
        } else {
            // Saved because r is freed; prev stays, as it now precedes next.
            ip_reassdata* next = r->next;
            freeDatagram(r, prev, true);
            r = next;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Family dispatch helpers

netif* ip_route(const ip_addr_t* src, const ip_addr_t* dest) {
    if (dest->type == IPADDR_TYPE_V6) {
        return ip6_route(src, dest);
    }
    return ip4_route(dest);
}

err_t ip_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                   uint8_t proto, netif* nif) {
    // A null destination means the header is already in the packet, and that case goes to IPv4.
    if (dest != nullptr && dest->type == IPADDR_TYPE_V6) {
        return ip6_output_if(p, src, dest, ttl, tos, proto, nif);
    }
    return ip4_output_if(p, src, dest, ttl, tos, proto, nif);
}

err_t ip_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                       uint8_t proto, netif* nif) {
    if (dest != nullptr && dest->type == IPADDR_TYPE_V6) {
        return ip6_output_if_src(p, src, dest, ttl, tos, proto, nif);
    }
    return ip4_output_if_src(p, src, dest, ttl, tos, proto, nif);
}

const ip_addr_t* ip_netif_get_local_ip(netif* nif, const ip_addr_t* dest) {
    if (dest->type == IPADDR_TYPE_V6) {
        return ip6_select_source_address(nif, dest);
    }
    // Points into the interface, so a later change of its address shows through.
    return &nif->ip_addr;
}
