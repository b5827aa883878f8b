#pragma once

// UDP control blocks: ordinary blocks matched in a list, the listener bound to an interface by name that
// receives every datagram nobody else took (and learns where it was going), and NAT-open blocks kept in a
// table keyed by their remote endpoint.

#include <uthash.h>

#include <cstddef>

#include "daemon/lwip/core/lwipBase.h"

constexpr uint8_t UDP_FLAGS_NOCHKSUM = 0x01;
constexpr uint8_t UDP_FLAGS_UDPLITE = 0x02;
constexpr uint8_t UDP_FLAGS_CONNECTED = 0x04;

constexpr uint16_t UDP_HLEN = 8;
struct udp_pcb;
using udp_recv_fn = void (*)(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port);

// A block is made for every flow: the pointers first, the bytes after them, so that no member leaves a
// hole. The NAT-open table keys a block by its remote endpoint in place: remote_ip and remote_port lie
// next to each other and are hashed as one run of UDP_HASH_KEY_LEN bytes.
struct udp_pcb {
    UT_hash_handle hash_handle;
    udp_pcb* next;
    udp_recv_fn recv;
    void* recv_arg;
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint16_t remote_port;
    uint16_t local_port;
    uint16_t chksum_len_rx;
    uint16_t chksum_len_tx;
    uint8_t netif_idx;
    uint8_t so_options;
    uint8_t tos;
    uint8_t ttl;
    uint8_t netif_bind_flags;
    uint8_t flags;
    bool hashed;  // this block owns the table entry of its key
    char bound_netif_name[3];
};

constexpr size_t UDP_HASH_KEY_LEN = sizeof(ip_addr_t) + sizeof(uint16_t);
static_assert(offsetof(udp_pcb, remote_port) == offsetof(udp_pcb, remote_ip) + sizeof(ip_addr_t),
              "the NAT-open key is the remote address and port as one run of bytes");

extern udp_pcb* udp_pcbs;

void udp_init();
udp_pcb* udp_new();
udp_pcb* udp_new_ip_type(uint8_t type);
err_t udp_bind(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
void udp_bind_netif(udp_pcb* pcb, const netif* nif);
err_t udp_bind_to_netif(udp_pcb* pcb, const char* name);
err_t udp_bind_netif_flags(udp_pcb* pcb, const netif* nif, uint8_t mode);
err_t udp_connect(udp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
void udp_disconnect(udp_pcb* pcb);
void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg);
err_t udp_send(udp_pcb* pcb, pbuf* p);
err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port);
err_t udp_sendto_if(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port, netif* nif);
err_t udp_sendto_if_src(udp_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, uint16_t dst_port, netif* nif,
                        const ip_addr_t* src_ip);
void udp_remove(udp_pcb* pcb);
void udp_input(pbuf* p, netif* inp);
void udp_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr);
void udp_pcb_hash_add(udp_pcb* pcb);
void udp_pcb_hash_del(udp_pcb* pcb);
udp_pcb* udp_pcb_hash_find(const ip_addr_t* addr, uint16_t port);
unsigned udp_pcb_hash_count();
