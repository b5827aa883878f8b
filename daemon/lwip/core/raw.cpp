/*
 * Delivers inbound ICMP packets to registered raw endpoints and sends packets for them. raw_input
 * looks first at endpoints matched by echo identifier or set to learn their address, then at those
 * bound to an interface name, and its return value says who owns the packet afterwards. Sending
 * runs from raw_send through raw_sendto, which picks interface and source, to raw_sendto_if_src,
 * which prepares headers and checksums. The endpoints sit in one global list that is changed
 * without a lock, even during input, so calls must not overlap between threads.
 */
#include <cstring>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"

raw_pcb* raw_pcbs = nullptr;

namespace {

// An endpoint of type any takes both address families. Broadcasts reach those bound to the
// wildcard address, not those bound to a specific one.
bool localAccepts(const raw_pcb* pcb, const ip_addr_t* dest, bool broadcast) {
    if (pcb->local_ip.type == IPADDR_TYPE_ANY) {
        return true;
    }
    if (pcb->local_ip.type != dest->type) {
        return false;
    }
    if (broadcast) {
        return ip_addr_isany(&pcb->local_ip);
    }
    return ip_addr_isany(&pcb->local_ip) || ip_addr_cmp(&pcb->local_ip, dest);
}

// Makes the next lookup for a busy endpoint short. prev must be its direct predecessor; null means
// it is already first.
void moveToFront(raw_pcb* pcb, raw_pcb* prev) {
    if (prev != nullptr) {
        prev->next = pcb->next;
        pcb->next = raw_pcbs;
        raw_pcbs = pcb;
    }
}

}  // namespace

// Expects p to start at the IP header and ip_data to describe the same packet. Returning 1 means p
// has been consumed; with 0 the caller still owns it, header in place.
uint8_t raw_input(pbuf* p, netif* inp) {
    const auto* hdr = static_cast<const uint8_t*>(p->payload);
    bool v6 = ip_current_is_v6();
    // The protocol number is byte 6 of an IPv6 header and byte 9 of an IPv4 header.
    uint8_t proto = v6 ? ip_data.current_ip6_header[6] : hdr[9];
    uint16_t hlen = ip_data.current_ip_header_tot_len;
    if (proto != IP_PROTO_ICMP || p->len < hlen + 4) {
        return 0;
    }
    // The echo identifier sits behind the real header length, options included.
    bool haveId = p->len >= hlen + 6;
    uint8_t id[2] = {0, 0};
    if (haveId) {
        std::memcpy(id, hdr + hlen + 4, 2);
    }
    // Copied, so later rounds of the loops don't depend on ip_data staying unchanged during a
    // callback.
    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    bool broadcast = !v6 && ip_current_dest_is_broadcast();
    uint8_t inIdx = netif_get_index(inp);
    bool matched = false;
    raw_pcb* orphan = nullptr;
    raw_pcb* prev = nullptr;
    for (raw_pcb* pcb = raw_pcbs; pcb != nullptr; prev = pcb, pcb = pcb->next) {
        if ((pcb->netif_bind_flags & NETIF_BIND_BY_NAME) != 0 || pcb->protocol != IP_PROTO_ICMP) {
            continue;
        }
        bool match;
        // Such an endpoint takes packets whatever their identifier, interface or destination; the
        // remote address check below still applies if it is connected.
        if ((pcb->netif_bind_flags & RAW_BIND_LEARN_LOCAL) != 0) {
            match = true;
        } else {
            uint8_t mine[2];
            // Compared as raw bytes, so echo_id has to be stored in the order used on the wire.
            std::memcpy(mine, &pcb->echo_id, 2);
            match = haveId && mine[0] == id[0] && mine[1] == id[1] &&
                    (pcb->netif_idx == 0 || pcb->netif_idx == inIdx) && localAccepts(pcb, &dest, broadcast);
        }
        if (match && (pcb->flags & RAW_FLAGS_CONNECTED) != 0 && !ip_addr_cmp(&pcb->remote_ip, &src)) {
            match = false;
        }
        if (!match) {
            continue;
        }
        if (pcb->recv == nullptr) {
            // Neither deliver to a block without callback nor let the echo responder answer for it.
            if (orphan == nullptr) {
                orphan = pcb;
            }
            continue;
        }
        matched = true;
        if ((pcb->netif_bind_flags & RAW_BIND_LEARN_LOCAL) != 0) {
            // Later replies through raw_sendto then use the address the packet was sent to as
            // their source.
            pcb->local_ip = dest;
        }
        pbuf_remove_header(p, hlen);
        // A nonzero result hands p over to the callback. It must leave pcb and its predecessor in
        // the list, as both may be used after it returns.
        if (pcb->recv(pcb->recv_arg, pcb, p, &src) != 0) {
            moveToFront(pcb, prev);
            lwip_stats.raw_recv++;
            return 1;
        }
        // Forced, because a buffer that references foreign memory would refuse to expose the
        // header again.
        pbuf_add_header_force(p, hlen);
    }
    // A callback saw the packet and declined it, so the name-bound endpoints are not tried.
    if (matched) {
        return 0;
    }
    for (raw_pcb* pcb = raw_pcbs; pcb != nullptr; pcb = pcb->next) {
        if ((pcb->netif_bind_flags & NETIF_BIND_BY_NAME) == 0 || pcb->protocol != IP_PROTO_ICMP ||
            !netif_match_bound_name(inp, pcb->bound_netif_name)) {
            continue;
        }
        if (pcb->recv == nullptr) {
            if (orphan == nullptr) {
                orphan = pcb;
            }
            continue;
        }
        // The callback's arguments carry the source, so the packet's destination is passed along
        // in this field.
        pcb->remote_ip = dest;
        pbuf_remove_header(p, hlen);
        if (pcb->recv(pcb->recv_arg, pcb, p, &src) != 0) {
            lwip_stats.raw_recv++;
            return 1;
        }
        pbuf_add_header_force(p, hlen);
    }
    if (orphan != nullptr) {
        lwip_stats.orphan_drop++;
        // Freed here, which is why the result is 1 although no callback ran.
        pbuf_free(p);
        stack_report_orphan(OrphanKind::Raw, orphan);
        return 1;
    }
    return 0;
}

raw_pcb* raw_new(uint8_t proto) {
    auto* pcb = static_cast<raw_pcb*>(memp_malloc(MEMP_RAW_PCB));
    if (pcb == nullptr) {
        return nullptr;
    }
    // Elements come uninitialised. Zero also sets useful defaults: no callback, no flags, and
    // interface index 0, which leaves the choice to routing.
    std::memset(static_cast<void*>(pcb), 0, sizeof(*pcb));
    pcb->protocol = proto;
    pcb->ttl = IP_DEFAULT_TTL;
    pcb->next = raw_pcbs;
    raw_pcbs = pcb;
    return pcb;
}

raw_pcb* raw_new_ip_type(uint8_t type, uint8_t proto) {
    raw_pcb* pcb = raw_new(proto);
    if (pcb != nullptr) {
        pcb->local_ip.type = type;
        pcb->remote_ip.type = type;
    }
    return pcb;
}

err_t raw_bind(raw_pcb* pcb, const ip_addr_t* ipaddr) {
    if (pcb == nullptr || ipaddr == nullptr) {
        return ERR_VAL;
    }
    pcb->local_ip = *ipaddr;
    return ERR_OK;
}

// A null interface removes the binding.
void raw_bind_netif(raw_pcb* pcb, const netif* nif) {
    if (pcb != nullptr) {
        pcb->netif_idx = nif != nullptr ? netif_get_index(nif) : 0;
    }
}

err_t raw_bind_to_netif(raw_pcb* pcb, const char* name) {
    if (pcb == nullptr || name == nullptr) {
        return ERR_VAL;
    }
    // Replaces the other bind flags and moves the endpoint to the second pass of raw_input. At
    // least three bytes must be readable at name.
    pcb->netif_bind_flags = NETIF_BIND_BY_NAME;
    std::memcpy(pcb->bound_netif_name, name, 3);
    return ERR_OK;
}

// In mode 1 the endpoint learns its local address from incoming packets and ident is ignored;
// otherwise ident selects the echo packets it gets.
err_t raw_bind_netif_ident(raw_pcb* pcb, const netif* nif, uint8_t mode, uint16_t ident) {
    if (pcb == nullptr || nif == nullptr) {
        return ERR_VAL;
    }
    pcb->netif_idx = netif_get_index(nif);
    if (mode == 1) {
        pcb->netif_bind_flags |= RAW_BIND_LEARN_LOCAL;
    } else {
        pcb->echo_id = ident;
    }
    return ERR_OK;
}

// Sends nothing: it sets the destination for raw_send and limits input to packets from that
// address.
err_t raw_connect(raw_pcb* pcb, const ip_addr_t* ipaddr) {
    if (pcb == nullptr || ipaddr == nullptr) {
        return ERR_VAL;
    }
    pcb->remote_ip = *ipaddr;
    pcb->flags |= RAW_FLAGS_CONNECTED;
    return ERR_OK;
}

// Also drops the interface index, while the local address stays bound.
void raw_disconnect(raw_pcb* pcb) {
    if (pcb == nullptr) {
        return;
    }
    ip_addr_set_zero_type(&pcb->remote_ip, pcb->local_ip.type);
    pcb->netif_idx = 0;
    pcb->flags = static_cast<uint8_t>(pcb->flags & ~RAW_FLAGS_CONNECTED);
}

void raw_recv(raw_pcb* pcb, raw_recv_fn recv, void* recv_arg) {
    if (pcb != nullptr) {
        pcb->recv = recv;
        pcb->recv_arg = recv_arg;
    }
}

err_t raw_sendto(raw_pcb* pcb, pbuf* p, const ip_addr_t* ipaddr) {
    if (pcb == nullptr || ipaddr == nullptr || p == nullptr) {
        return ERR_VAL;
    }
    if (pcb->local_ip.type != IPADDR_TYPE_ANY && pcb->local_ip.type != ipaddr->type) {
        return ERR_VAL;
    }
    // A bound interface takes precedence over the routing table.
    netif* nif = pcb->netif_idx != 0 ? netif_get_by_index(pcb->netif_idx) : ip_route(&pcb->local_ip, ipaddr);
    if (nif == nullptr) {
        return ERR_RTE;
    }
    ip_addr_t src{};
    bool localAny =
        ip_addr_isany(&pcb->local_ip) ||
        (pcb->local_ip.type == IPADDR_TYPE_V4 && ip4_addr_ismulticast(ip_addr_get_ip4(&pcb->local_ip))) ||
        (pcb->local_ip.type == IPADDR_TYPE_V6 && pcb->local_ip.addr[0] == 0xFF);
    // Wildcard and multicast addresses can't serve as a source, so one of the interface's own
    // addresses is used.
    if (localAny) {
        const ip_addr_t* s = ip_netif_get_local_ip(nif, ipaddr);
        if (s == nullptr) {
            return ERR_RTE;
        }
        src = *s;
    } else {
        src = pcb->local_ip;
    }
    return raw_sendto_if_src(pcb, p, ipaddr, nif, &src);
}

// The caller keeps its reference on p, but the echo identifier and checksums may be rewritten in
// its buffer.
err_t raw_sendto_if_src(raw_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, netif* nif, const ip_addr_t* src_ip) {
    if (pcb == nullptr || p == nullptr || dst_ip == nullptr || nif == nullptr || src_ip == nullptr) {
        return ERR_VAL;
    }
    // Stamps the endpoint's identifier on the packet so that raw_input can match the reply.
    // Endpoints that learn their address accept any identifier and send theirs unchanged.
    if (p->len >= 8 && (pcb->netif_bind_flags & RAW_BIND_LEARN_LOCAL) == 0) {
        auto* icmp = static_cast<uint8_t*>(p->payload);
        if (std::memcmp(icmp + 4, &pcb->echo_id, 2) != 0) {
            std::memcpy(icmp + 4, &pcb->echo_id, 2);
            // The checksum covers its own field, which must be zero while the sum is formed.
            wr16(icmp + 2, 0);
            wr16(icmp + 2, inet_chksum_pbuf(p));
        }
    }
    uint16_t hlen = dst_ip->type == IPADDR_TYPE_V6 ? IP6_HLEN : IP_HLEN;
    if ((pcb->flags & RAW_FLAGS_HDRINCL) != 0) {
        if (p->len < hlen) {
            return ERR_VAL;
        }
        return ip_output_if_src(p, src_ip, nullptr, pcb->ttl, pcb->tos, pcb->protocol, nif);
    }
    // The length including the header must fit in 16 bits: 65520 plus 20 is refused.
    if (static_cast<uint32_t>(p->tot_len) + hlen > 0xFFFF) {
        return ERR_MEM;
    }
    pbuf* q = p;
    // Tests for headroom by adding the header space and taking it back. Without it, an empty pbuf
    // with room for the header goes in front of p.
    if (pbuf_add_header(p, hlen) != 0) {
        q = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
        if (q == nullptr) {
            return ERR_MEM;
        }
        if (p->tot_len != 0) {
            pbuf_chain(q, p);
        }
    } else {
        pbuf_remove_header(p, hlen);
    }
    if (dst_ip->type == IPADDR_TYPE_V6 && pcb->chksum_reqd != 0 &&
        static_cast<uint32_t>(pcb->chksum_offset) + 2 <= p->len) {
        auto* b = static_cast<uint8_t*>(p->payload);
        wr16(b + pcb->chksum_offset, 0);
        // The sum includes both addresses, so it has to wait until the source is known.
        wr16(b + pcb->chksum_offset, ip6_chksum_pseudo(p, pcb->protocol, p->tot_len, src_ip, dst_ip));
    }
    err_t err = ip_output_if_src(q, src_ip, dst_ip, pcb->ttl, pcb->tos, pcb->protocol, nif);
    if (q != p) {
        // Also drops the reference pbuf_chain took, leaving p as the caller passed it.
        pbuf_free(q);
    }
    return err;
}

err_t raw_send(raw_pcb* pcb, pbuf* p) {
    if (pcb == nullptr) {
        return ERR_VAL;
    }
    ip_addr_t dst = pcb->remote_ip;
    return raw_sendto(pcb, p, &dst);
}

// Unlinks the endpoint before releasing its memory; the pointer must not be used afterwards.
void raw_remove(raw_pcb* pcb) {
    if (pcb == nullptr) {
        return;
    }
    if (raw_pcbs == pcb) {
        raw_pcbs = pcb->next;
    } else {
        for (raw_pcb* q = raw_pcbs; q != nullptr; q = q->next) {
            if (q->next == pcb) {
                q->next = pcb->next;
                break;
            }
        }
    }
    memp_free(MEMP_RAW_PCB, pcb);
}

void raw_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr) {
    // Wildcards are left out, since an old address of that kind would match endpoints that aren't
    // bound to a specific one.
    if (old_addr == nullptr || new_addr == nullptr || ip_addr_isany(old_addr) || ip_addr_isany(new_addr)) {
        return;
    }
    for (raw_pcb* q = raw_pcbs; q != nullptr; q = q->next) {
        if (ip_addr_cmp(&q->local_ip, old_addr)) {
            q->local_ip = *new_addr;
        }
    }
}
