/*
 * Implements the UDP side of the stack: it keeps the protocol control blocks, picks the block that
 * receives an incoming datagram, and builds the header and checksum of outgoing ones. Bound or
 * connected blocks sit in the list udp_pcbs, and blocks marked NETIF_BIND_HASHED can also be filed
 * in a hash table keyed by their remote address and port. Input tries the list, then the table,
 * then looser matches, and ends in the block's recv callback. The send functions narrow step by
 * step from remote address to interface to source address, and the last one hands the packet to
 * IP.
 */
#include <cstdlib>
#include <cstring>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/udp.h"

udp_pcb* udp_pcbs = nullptr;

namespace {

// The port handed out last, not the next one: newPort steps past it before testing.
uint16_t g_udpPort = 0xC000;
// A second index over the same blocks. It holds pointers into them, so a filed block must leave
// the table before its remote end changes or its memory is freed.
udp_pcb* g_hashTable = nullptr;

constexpr uint16_t UDP_LOCAL_PORT_RANGE_START = 0xC000;

bool listed(const udp_pcb* pcb) {
    for (const udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
        if (q == pcb) {
            return true;
        }
    }
    return false;
}

// Leaves pcb->next as it was and does nothing when the block is not in the list, so a block that
// was never bound can pass through here.
void unlink(udp_pcb* pcb) {
    if (udp_pcbs == pcb) {
        udp_pcbs = pcb->next;
        return;
    }
    for (udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
        if (q->next == pcb) {
            q->next = pcb->next;
            return;
        }
    }
}

// Tries each port from 0xC000 to 0xFFFF at most once, which is 0x4000 candidates, and returns 0
// when all are taken. A port counts as used whatever address its block is bound to.
uint16_t newPort() {
    for (uint32_t n = 0; n < 0x4000; n++) {
        // The old value is compared, so 0xFFFF first overflows to 0 and is then set to 0xC000,
        // while 0xC005 simply becomes 0xC006.
        if (g_udpPort++ == 0xFFFF) {
            g_udpPort = UDP_LOCAL_PORT_RANGE_START;
        }
        bool used = false;
        for (udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
            if (q->local_port == g_udpPort) {
                used = true;
                break;
            }
        }
        if (!used) {
            return g_udpPort;
        }
    }
    return 0;
}

// The bytes a block is filed under: its remote_ip and remote_port as they lie in the block.
void makeKey(uint8_t key[UDP_HASH_KEY_LEN], const ip_addr_t* addr, uint16_t port) {
    // Lookups compare raw bytes, so the address must have the same type and unused bytes as the
    // stored remote_ip, and remote_port must follow remote_ip directly in the block. The port is
    // copied in host order, as the block stores it.
    std::memcpy(key, addr, sizeof(ip_addr_t));
    std::memcpy(key + sizeof(ip_addr_t), &port, sizeof(port));
}

bool localAccepts(const udp_pcb* pcb, const ip_addr_t* dest, bool broadcast, const netif* inp) {
    if (pcb->local_ip.type == IPADDR_TYPE_ANY) {
        return true;
    }
    if (pcb->local_ip.type != dest->type) {
        return false;
    }
    if (broadcast && dest->type == IPADDR_TYPE_V4) {
        uint32_t l = ip_addr_get_ip4(&pcb->local_ip);
        uint32_t d = ip_addr_get_ip4(dest);
        uint32_t m = ip_addr_get_ip4(&inp->netmask);
        return l == 0 || d == 0xFFFFFFFFu || (l & m) == (d & m);
    }
    return ip_addr_isany(&pcb->local_ip) || ip_addr_cmp(&pcb->local_ip, dest);
}

}  // namespace

void udp_init() {
    // The OR sets the top two bits and the cast drops everything above 16 bits, so the start lies
    // in 0xC000 to 0xFFFF. A random value of 0x12345 gives 0xE345.
    g_udpPort = static_cast<uint16_t>(static_cast<unsigned>(std::rand()) | 0xC000u);
}

// Zeroing leaves the block without port, callback or table entry. It is not in the list yet:
// binding or connecting puts it there.
udp_pcb* udp_new() {
    auto* pcb = static_cast<udp_pcb*>(memp_malloc(MEMP_UDP_PCB));
    if (pcb == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void*>(pcb), 0, sizeof(*pcb));
    pcb->ttl = IP_DEFAULT_TTL;
    return pcb;
}

udp_pcb* udp_new_ip_type(uint8_t type) {
    udp_pcb* pcb = udp_new();
    if (pcb != nullptr) {
        pcb->local_ip.type = type;
        pcb->remote_ip.type = type;
    }
    return pcb;
}

// Binds to an address and port; a null address means ip_addr_any and port 0 asks for a free one.
// Nothing in the block changes until the checks have passed, so a failed call keeps the earlier
// binding.
err_t udp_bind(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
    if (pcb == nullptr) {
        return ERR_VAL;
    }
    ip_addr_t addr = ipaddr != nullptr ? *ipaddr : ip_addr_any;
    // A block already in the list must not be inserted again, as that would overwrite its next
    // pointer and could turn the list into a loop.
    bool rebind = listed(pcb);
    if (port == 0) {
        port = newPort();
        if (port == 0) {
            return ERR_USE;
        }
    } else {
        for (udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
            if (q == pcb || q->local_port != port) {
                continue;
            }
            // Sharing a port with the same address needs SOF_REUSEADDR on both blocks. Different
            // addresses may share a port without it.
            if (q->local_ip.type == addr.type && ip_addr_cmp(&q->local_ip, &addr) &&
                !((q->so_options & SOF_REUSEADDR) != 0 && (pcb->so_options & SOF_REUSEADDR) != 0)) {
                return ERR_USE;
            }
        }
    }
    pcb->local_ip = addr;
    pcb->local_port = port;
    if (!rebind) {
        pcb->next = udp_pcbs;
        udp_pcbs = pcb;
    }
    return ERR_OK;
}

// Index 0 stands for no restriction: udp_input then accepts the block on whichever interface the
// datagram arrived, and udp_sendto asks the routing instead.
void udp_bind_netif(udp_pcb* pcb, const netif* nif) {
    if (pcb != nullptr) {
        pcb->netif_idx = nif != nullptr ? netif_get_index(nif) : 0;
    }
}

// Binds to an interface by name rather than to a port. Such a block serves as a catch-all in
// udp_input, for datagrams no other block takes and that are not addressed to the interface
// itself. A listed block is refused, since it is inserted unconditionally below.
err_t udp_bind_to_netif(udp_pcb* pcb, const char* name) {
    if (pcb == nullptr || name == nullptr) {
        return ERR_VAL;
    }
    if (listed(pcb)) {
        return ERR_USE;
    }
    ip_addr_set_zero_type(&pcb->local_ip, IPADDR_TYPE_V4);
    // Plain assignment, so bind flags set earlier, NETIF_BIND_HASHED included, are lost.
    pcb->netif_bind_flags = NETIF_BIND_BY_NAME | NETIF_BIND_ANY_SRC;
    pcb->local_port = 0;
    // Copies exactly three bytes without looking for a terminator, so name must have at least
    // three readable bytes.
    std::memcpy(pcb->bound_netif_name, name, 3);
    pcb->next = udp_pcbs;
    udp_pcbs = pcb;
    return ERR_OK;
}

// Mode 1 only marks the block for the table; the filing happens in udp_connect, once the remote
// end that forms the key is known. Other modes leave an earlier mark in place.
err_t udp_bind_netif_flags(udp_pcb* pcb, const netif* nif, uint8_t mode) {
    if (pcb == nullptr || nif == nullptr) {
        return ERR_VAL;
    }
    pcb->netif_idx = netif_get_index(nif);
    pcb->netif_bind_flags |= NETIF_BIND_ANY_SRC;
    if (mode == 1) {
        pcb->netif_bind_flags |= NETIF_BIND_HASHED;
    }
    return ERR_OK;
}

err_t udp_connect(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
    if (pcb == nullptr || ipaddr == nullptr) {
        return ERR_VAL;
    }
    // Binding comes first because it can fail, and the old remote end and table entry are then
    // still intact.
    if (pcb->local_port == 0) {
        ip_addr_t local = pcb->local_ip;
        err_t err = udp_bind(pcb, &local, 0);
        if (err != ERR_OK) {
            return err;
        }
    }
    // The key lies inside the block, so the entry has to go before remote_ip and remote_port are
    // overwritten; otherwise the table would hold it under a stale key.
    if (pcb->hashed) {
        udp_pcb_hash_del(pcb);
    }
    pcb->remote_ip = *ipaddr;
    pcb->remote_port = port;
    pcb->flags |= UDP_FLAGS_CONNECTED;
    if ((pcb->netif_bind_flags & NETIF_BIND_HASHED) != 0) {
        udp_pcb_hash_add(pcb);
    }
    if (!listed(pcb)) {
        pcb->next = udp_pcbs;
        udp_pcbs = pcb;
    }
    return ERR_OK;
}

// The block keeps its local port and its place in the list, but loses its interface restriction
// along with the remote end. Its bind flags stay, so a marked block is filed again on the next
// connect.
void udp_disconnect(udp_pcb* pcb) {
    if (pcb == nullptr) {
        return;
    }
    if (pcb->hashed) {
        udp_pcb_hash_del(pcb);
    }
    uint8_t type = pcb->local_ip.type == IPADDR_TYPE_ANY ? IPADDR_TYPE_ANY : pcb->local_ip.type;
    ip_addr_set_zero_type(&pcb->remote_ip, type);
    pcb->remote_port = 0;
    pcb->netif_idx = 0;
    pcb->flags = static_cast<uint8_t>(pcb->flags & ~UDP_FLAGS_CONNECTED);
}

// A null recv turns the block into an orphan: udp_input passes it over and reports it, and
// udp_pcb_hash_add lets another block take its key.
void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg) {
    if (pcb != nullptr) {
        pcb->recv = recv;
        pcb->recv_arg = recv_arg;
    }
}

void udp_remove(udp_pcb* pcb) {
    if (pcb == nullptr) {
        return;
    }
    // Both the list and the table point into the block, so it leaves both before the memory is
    // released.
    unlink(pcb);
    if (pcb->hashed) {
        udp_pcb_hash_del(pcb);
    }
    memp_free(MEMP_UDP_PCB, pcb);
}

void udp_pcb_hash_add(udp_pcb* pcb) {
    udp_pcb* found = nullptr;
    HASH_FIND(hash_handle, g_hashTable, &pcb->remote_ip, UDP_HASH_KEY_LEN, found);
    if (found != nullptr && found->recv == nullptr) {
        // The entry's owner lost its callback and no longer serves the endpoint: the new block takes over,
        // otherwise every datagram of the endpoint would make a new flow.
        udp_pcb_hash_del(found);
        found = nullptr;
    }
    // A live block keeps its key. The newcomer stays unfiled with hashed false, which makes a
    // later udp_pcb_hash_del on it harmless.
    if (found != nullptr) {
        return;
    }
    HASH_ADD(hash_handle, g_hashTable, remote_ip, UDP_HASH_KEY_LEN, pcb);
    pcb->hashed = true;
}

void udp_pcb_hash_del(udp_pcb* pcb) {
    if (!pcb->hashed) {
        return;
    }
    HASH_DELETE(hash_handle, g_hashTable, pcb);
    pcb->hashed = false;
}

udp_pcb* udp_pcb_hash_find(const ip_addr_t* addr, uint16_t port) {
    if (g_hashTable == nullptr || addr == nullptr) {
        return nullptr;
    }
    uint8_t key[UDP_HASH_KEY_LEN];
    makeKey(key, addr, port);
    udp_pcb* found = nullptr;
    HASH_FIND(hash_handle, g_hashTable, key, UDP_HASH_KEY_LEN, found);
    return found;
}

unsigned udp_pcb_hash_count() {
    return HASH_CNT(hash_handle, g_hashTable);
}

// Takes over p: each path either frees it or passes it to a recv callback, which then owns it.
void udp_input(pbuf* p, netif* inp) {
    lwip_stats.udp_recv++;
    // Checks the first buffer's len rather than tot_len, because the header fields are read
    // straight from its payload.
    if (p->len < UDP_HLEN) {
        lwip_stats.udp_drop++;
        pbuf_free(p);
        return;
    }
    const auto* hdr = static_cast<const uint8_t*>(p->payload);
    uint16_t sport = rd16(hdr);
    uint16_t dport = rd16(hdr + 2);
    uint16_t ulen = rd16(hdr + 4);
    // UDP-Lite uses the header's length field for checksum coverage, so the length check and
    // trimming below must not be applied to it.
    bool lite = ip_data.current_ip4_header != nullptr ? ip_data.current_ip4_header[9] == IP_PROTO_UDPLITE
                                                      : (ip_data.current_ip6_header != nullptr &&
                                                         ip_data.current_ip6_header[6] == IP_PROTO_UDPLITE);
    if (!lite) {
        // The datagram ends where its own length says; a length beyond the packet is malformed.
        if (ulen < UDP_HLEN || ulen > p->tot_len) {
            lwip_stats.udp_drop++;
            pbuf_free(p);
            return;
        }
        // Cuts off bytes behind the datagram, such as link padding. With tot_len 26 and ulen 12,
        // 12 bytes remain, 4 of them data.
        pbuf_realloc(p, ulen);
    }
    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    bool broadcast = dest.type == IPADDR_TYPE_V4 && ip_current_dest_is_broadcast();
    uint8_t inIdx = netif_get_index(inp);

    // Candidates rank in this order: a listed block whose remote end matches the sender, a table
    // entry for the sender, an unconnected block on the port, and last a block bound by interface
    // name. The first matching block without callback is remembered as orphan.
    udp_pcb* pcb = nullptr;
    udp_pcb* prev = nullptr;
    udp_pcb* uncon = nullptr;
    udp_pcb* orphan = nullptr;
    for (udp_pcb* q = udp_pcbs; q != nullptr; prev = q, q = q->next) {
        if ((q->netif_bind_flags & NETIF_BIND_HASHED) != 0) {
            continue;
        }
        if (q->local_port != dport || (q->netif_idx != 0 && q->netif_idx != inIdx) ||
            !localAccepts(q, &dest, broadcast, inp)) {
            continue;
        }
        if (q->recv == nullptr) {
            // A block without callback would swallow its flow for ever: let later candidates take it.
            if (orphan == nullptr) {
                orphan = q;
            }
            continue;
        }
        if ((q->flags & UDP_FLAGS_CONNECTED) == 0) {
            if (uncon == nullptr || !ip_addr_isany(&q->local_ip)) {
                uncon = q;
            }
        }
        if (q->remote_port == sport && (ip_addr_isany(&q->remote_ip) || ip_addr_cmp(&q->remote_ip, &src))) {
            // Moves the match to the front so the next datagram of the same flow is found sooner.
            // A null prev means it is already there.
            if (prev != nullptr) {
                prev->next = q->next;
                q->next = udp_pcbs;
                udp_pcbs = q;
            }
            pcb = q;
            break;
        }
    }
    if (pcb == nullptr) {
        // The table is searched by sender alone. The destination is not compared, so one filed
        // block receives everything that sender emits, wherever it is headed.
        udp_pcb* h = udp_pcb_hash_find(&src, sport);
        if (h != nullptr) {
            if (h->recv != nullptr) {
                pcb = h;
            } else if (orphan == nullptr) {
                orphan = h;
            }
        }
    }
    if (pcb == nullptr) {
        pcb = uncon;
    }
    bool forUs = false;
    if (pcb == nullptr) {
        if (dest.type == IPADDR_TYPE_V6) {
            forUs = netif_get_ip6_addr_match(inp, &dest) >= 0;
        } else {
            forUs = ip_addr_get_ip4(&inp->ip_addr) == ip_addr_get_ip4(&dest);
        }
        if (!forUs) {
            for (udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
                if ((q->netif_bind_flags & NETIF_BIND_BY_NAME) != 0 &&
                    netif_match_bound_name(inp, q->bound_netif_name)) {
                    if (q->recv == nullptr) {
                        if (orphan == nullptr) {
                            orphan = q;
                        }
                        continue;
                    }
                    // The table keys a block by these very fields: a filed block is filed again.
                    const bool filed = q->hashed;
                    udp_pcb_hash_del(q);
                    // The callback of an unmarked block is given the sender as arguments, so the
                    // block's remote end is where it can read the original destination. Each
                    // datagram taken this way overwrites it.
                    q->remote_ip = dest;
                    q->remote_port = dport;
                    if (filed) {
                        udp_pcb_hash_add(q);
                    }
                    pcb = q;
                    break;
                }
            }
        }
    }
    if (pcb == nullptr) {
        lwip_stats.udp_drop++;
        if (orphan != nullptr) {
            lwip_stats.orphan_drop++;
            pbuf_free(p);
            stack_report_orphan(OrphanKind::Udp, orphan);
            return;
        }
        if (forUs && !broadcast && !ip_current_dest_is_multicast()) {
            // Moves the payload back over the IP header, since the ICMP error has to quote the
            // packet from there.
            pbuf_header_force(p, static_cast<int16_t>(ip_data.current_ip_header_tot_len));
            if (dest.type == IPADDR_TYPE_V6) {
                icmp6_dest_unreach(p, 4);
            } else {
                icmp_dest_unreach(p, 3);
            }
        }
        pbuf_free(p);
        return;
    }
    if (pbuf_remove_header(p, UDP_HLEN) != 0) {
        lwip_stats.udp_drop++;
        pbuf_free(p);
        return;
    }
    if (orphan != nullptr) {
        // Told before delivery so that the owner can remove it before making the block that replaces it.
        stack_report_orphan(OrphanKind::Udp, orphan);
    }
    // A block found through the table already holds the sender as its remote end, so its callback
    // is told the destination instead.
    if ((pcb->netif_bind_flags & NETIF_BIND_HASHED) != 0) {
        pcb->recv(pcb->recv_arg, pcb, p, &dest, dport);
    } else {
        pcb->recv(pcb->recv_arg, pcb, p, &src, sport);
    }
}

err_t udp_send(udp_pcb* pcb, pbuf* p) {
    if (pcb == nullptr || p == nullptr) {
        return ERR_ARG;
    }
    // An address type still left open means no remote end has been chosen, so there is nowhere to
    // send.
    if (pcb->remote_ip.type == IPADDR_TYPE_ANY) {
        return ERR_VAL;
    }
    ip_addr_t dst = pcb->remote_ip;
    return udp_sendto(pcb, p, &dst, pcb->remote_port);
}

err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port) {
    if (pcb == nullptr || dst_ip == nullptr) {
        return ERR_VAL;
    }
    if (pcb->local_ip.type != IPADDR_TYPE_ANY && pcb->local_ip.type != dst_ip->type) {
        return ERR_VAL;
    }
    // A fixed interface bypasses routing; if its index no longer resolves, the send fails rather
    // than falling back to a route.
    netif* nif = pcb->netif_idx != 0 ? netif_get_by_index(pcb->netif_idx) : ip_route(&pcb->local_ip, dst_ip);
    if (nif == nullptr) {
        return ERR_RTE;
    }
    return udp_sendto_if(pcb, p, dst_ip, dst_port, nif);
}

err_t udp_sendto_if(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port, netif* nif) {
    if (pcb == nullptr || dst_ip == nullptr || nif == nullptr) {
        return ERR_VAL;
    }
    ip_addr_t src{};
    // With NETIF_BIND_ANY_SRC the bound address is used as source even if the interface does not
    // own it. Without the flag, a foreign address ends in ERR_RTE.
    bool anySrc = (pcb->netif_bind_flags & NETIF_BIND_ANY_SRC) != 0;
    if (dst_ip->type == IPADDR_TYPE_V6) {
        // A wildcard or a multicast address cannot serve as source, so one belonging to the
        // interface is chosen. The IPv4 branch follows the same rule.
        if (ip_addr_isany(&pcb->local_ip) || pcb->local_ip.addr[0] == 0xFF) {
            const ip_addr_t* s = ip6_select_source_address(nif, dst_ip);
            if (s == nullptr) {
                return ERR_RTE;
            }
            src = *s;
        } else {
            if (!anySrc && netif_get_ip6_addr_match(nif, &pcb->local_ip) < 0) {
                return ERR_RTE;
            }
            src = pcb->local_ip;
        }
    } else {
        uint32_t l = ip_addr_get_ip4(&pcb->local_ip);
        if (ip_addr_isany(&pcb->local_ip) || ip4_addr_ismulticast(l)) {
            src = nif->ip_addr;
        } else {
            if (!anySrc && l != ip_addr_get_ip4(&nif->ip_addr)) {
                return ERR_RTE;
            }
            src = ip_addr_make_ip4(l);
        }
    }
    return udp_sendto_if_src(pcb, p, dst_ip, dst_port, nif, &src);
}

err_t udp_sendto_if_src(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port, netif* nif,
                        const ip_addr_t* src_ip) {
    if (pcb == nullptr || p == nullptr || dst_ip == nullptr || nif == nullptr || src_ip == nullptr) {
        return ERR_VAL;
    }
    // An unbound block gets a port on its first send, which also lists it so that replies can find
    // it.
    if (pcb->local_port == 0) {
        ip_addr_t local = pcb->local_ip;
        err_t err = udp_bind(pcb, &local, 0);
        if (err != ERR_OK) {
            return err;
        }
    }
    // The length field has 16 bits and includes the 8 header bytes, so 65527 data bytes still fit
    // and 65528 do not.
    if (p->tot_len > 0xFFFF - UDP_HLEN) {
        return ERR_MEM;
    }
    pbuf* q = p;
    if (pbuf_add_header(p, UDP_HLEN) != 0) {
        // Without room in front of the data, the header gets a buffer of its own and p is chained
        // behind it. The chain takes its own reference to p, so freeing q at the end leaves the
        // caller's reference alone.
        q = pbuf_alloc(PBUF_IP, UDP_HLEN, PBUF_RAM);
        if (q == nullptr) {
            return ERR_MEM;
        }
        if (p->tot_len != 0) {
            pbuf_chain(q, p);
        }
    }
    auto* hdr = static_cast<uint8_t*>(q->payload);
    wr16(hdr, pcb->local_port);
    wr16(hdr + 2, dst_port);
    // The checksum runs over its own field, which therefore has to be zero during the computation.
    wr16(hdr + 6, 0);
    uint8_t proto = IP_PROTO_UDP;
    if ((pcb->flags & UDP_FLAGS_UDPLITE) != 0) {
        proto = IP_PROTO_UDPLITE;
        uint16_t chklen = pcb->chksum_len_tx;
        // Coverage below the header size or beyond the datagram falls back to 0, which in UDP-Lite
        // means the whole datagram. For 100 bytes in total, a setting of 4 or 200 covers all 100,
        // while 20 covers the first 20.
        if (chklen < UDP_HLEN || chklen > q->tot_len) {
            chklen = 0;
        }
        wr16(hdr + 4, chklen);
        uint16_t cover = chklen == 0 ? q->tot_len : chklen;
        uint16_t c = ip_chksum_pseudo_partial(q, proto, q->tot_len, cover, src_ip, dst_ip);
        wr16(hdr + 6, c == 0 ? 0xFFFF : c);
    } else {
        wr16(hdr + 4, q->tot_len);
        // IPv6 has no header checksum of its own, so UDP_FLAGS_NOCHKSUM is honoured for IPv4 only.
        if (dst_ip->type == IPADDR_TYPE_V6 || (pcb->flags & UDP_FLAGS_NOCHKSUM) == 0) {
            uint16_t c = ip_chksum_pseudo(q, proto, q->tot_len, src_ip, dst_ip);
            // A transmitted 0 means that no checksum was computed, so a computed 0 is sent as
            // 0xFFFF, its equal in ones' complement arithmetic.
            wr16(hdr + 6, c == 0 ? 0xFFFF : c);
        }
    }
    err_t err = ip_output_if_src(q, src_ip, dst_ip, pcb->ttl, pcb->tos, proto, nif);
    if (q != p) {
        pbuf_free(q);
    }
    return err;
}

// Carries blocks bound to the old address over to the new one. Wildcards on either side are
// ignored: otherwise blocks bound to all addresses would be pinned to one, or specific ones opened
// to all.
void udp_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr) {
    if (old_addr == nullptr || new_addr == nullptr || ip_addr_isany(old_addr) || ip_addr_isany(new_addr)) {
        return;
    }
    for (udp_pcb* q = udp_pcbs; q != nullptr; q = q->next) {
        if (ip_addr_cmp(&q->local_ip, old_addr)) {
            q->local_ip = *new_addr;
        }
    }
}
