#pragma once

// IPv4, ICMP and IPv6 layers of the stack.

#include "daemon/lwip/core/lwipBase.h"

constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t IP_PROTO_UDPLITE = 136;
constexpr uint8_t IP6_NEXTH_ICMP6 = 58;

constexpr uint16_t IP_HLEN = 20;
constexpr uint16_t IP6_HLEN = 40;
constexpr uint8_t IP_DEFAULT_TTL = 255;

constexpr uint16_t IP4_MF = 0x2000;
constexpr uint16_t IP4_OFFMASK = 0x1FFF;

// Passed as destination to the output functions when the header is already in the packet.
#define LWIP_IP_HDRINCL nullptr

// Entry point of the interface: refuses IPv6 (ERR_VAL, the packet stays the caller's), otherwise hands the
// packet to the IPv4 input, which always takes it.
err_t ip_input(pbuf* p, netif* inp);

err_t ip4_input(pbuf* p, netif* inp);
err_t ip4_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                    uint8_t proto, netif* nif);
err_t ip4_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                        uint8_t proto, netif* nif);
err_t ip4_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                 uint8_t proto);
netif* ip4_route(const ip_addr_t* dest);
uint8_t ip4_addr_isbroadcast(uint32_t addrNetOrder, const netif* nif);
bool ip4_addr_ismulticast(uint32_t addrNetOrder);
err_t ip4_frag(pbuf* p, netif* nif, const ip_addr_t* dest);

uint32_t ip_addr_get_ip4_raw(const uint8_t* p);  // 4 wire bytes as network-order value

// Reassembly.
struct ip_reassdata {
    ip_reassdata* next;
    pbuf* p;
    uint8_t iphdr[IP_HLEN];
    uint16_t datagram_len;
    uint8_t flags;
    uint8_t timer;
};
constexpr uint16_t IP_REASS_MAX_PBUFS = 45;
constexpr uint8_t IP_REASS_MAXAGE = 15;
pbuf* ip4_reass(pbuf* p);
void ip_reass_tmr();
extern ip_reassdata* reassdatagrams;
extern uint16_t ip_reass_pbufcount;

struct pbuf_custom_ref {
    pbuf_custom pc;
    pbuf* original;
};

// ICMP
void icmp_input(pbuf* p, netif* inp);
void icmp_dest_unreach(pbuf* p, uint8_t code);
void icmp_time_exceeded(pbuf* p, uint8_t code);

// IPv6 (the engine never feeds it: ip_input refuses version 6)
err_t ip6_input(pbuf* p, netif* inp);
err_t ip6_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc,
                    uint8_t nexth, netif* nif);
err_t ip6_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc,
                        uint8_t nexth, netif* nif);
err_t ip6_output(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t hl, uint8_t tc, uint8_t nexth);
netif* ip6_route(const ip_addr_t* src, const ip_addr_t* dest);
const ip_addr_t* ip6_select_source_address(netif* nif, const ip_addr_t* dest);
void icmp6_input(pbuf* p, netif* inp);
void icmp6_dest_unreach(pbuf* p, uint8_t code);
void ip6_reass_tmr();
void nd6_tmr();
void nd6_cleanup_netif(netif* nif);

// Generic helpers dispatching on the address family.
netif* ip_route(const ip_addr_t* src, const ip_addr_t* dest);
err_t ip_output_if(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                   uint8_t proto, netif* nif);
err_t ip_output_if_src(pbuf* p, const ip_addr_t* src, const ip_addr_t* dest, uint8_t ttl, uint8_t tos,
                       uint8_t proto, netif* nif);
// Source address the interface uses towards dest (IPv4: its address; IPv6: the selected source).
const ip_addr_t* ip_netif_get_local_ip(netif* nif, const ip_addr_t* dest);
// Current destination is broadcast on the accepting interface (IPv4) or multicast.
bool ip_current_dest_is_broadcast();
bool ip_current_dest_is_multicast();
inline bool ip_current_is_v6() {
    return ip_data.current_ip6_header != nullptr;
}

// Packet counters (kept, not read by the engine).
struct stack_stats {
    uint32_t ip_recv, ip_drop, ip_fw, ip_xmit, frag_recv, frag_drop, icmp_recv, icmp_xmit, udp_recv, udp_drop,
        tcp_recv, tcp_drop, tcp_xmit, tcp_rexmit, raw_recv, orphan_drop;
};
extern stack_stats lwip_stats;
