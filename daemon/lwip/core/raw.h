#pragma once

// Raw (ICMP) control blocks: flow blocks filtered by echo identifier, and the listener bound to an
// interface by name that receives every ICMP packet no flow block took.

#include "daemon/lwip/core/lwipBase.h"

constexpr uint8_t RAW_BIND_LEARN_LOCAL = 0x02;
constexpr uint8_t RAW_FLAGS_CONNECTED = 0x01;
constexpr uint8_t RAW_FLAGS_HDRINCL = 0x02;

struct raw_pcb;
// Non-zero return: the callback took p.
using raw_recv_fn = uint8_t (*)(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);

struct raw_pcb {
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint8_t netif_idx;
    uint8_t so_options;
    uint8_t tos;
    uint8_t ttl;
    raw_pcb* next;
    uint8_t netif_bind_flags;
    char bound_netif_name[3];
    uint16_t echo_id;  // network byte order
    uint8_t protocol;
    uint8_t flags;
    raw_recv_fn recv;
    void* recv_arg;
    uint16_t chksum_offset;
    uint8_t chksum_reqd;
};

extern raw_pcb* raw_pcbs;

raw_pcb* raw_new(uint8_t proto);
raw_pcb* raw_new_ip_type(uint8_t type, uint8_t proto);
err_t raw_bind(raw_pcb* pcb, const ip_addr_t* ipaddr);
void raw_bind_netif(raw_pcb* pcb, const netif* nif);
err_t raw_bind_to_netif(raw_pcb* pcb, const char* name);
err_t raw_bind_netif_ident(raw_pcb* pcb, const netif* nif, uint8_t mode, uint16_t ident);
err_t raw_connect(raw_pcb* pcb, const ip_addr_t* ipaddr);
void raw_disconnect(raw_pcb* pcb);
void raw_recv(raw_pcb* pcb, raw_recv_fn recv, void* recv_arg);
err_t raw_sendto(raw_pcb* pcb, pbuf* p, const ip_addr_t* ipaddr);
err_t raw_sendto_if_src(raw_pcb* pcb, pbuf* p, const ip_addr_t* dst_ip, netif* nif, const ip_addr_t* src_ip);
err_t raw_send(raw_pcb* pcb, pbuf* p);
void raw_remove(raw_pcb* pcb);
uint8_t raw_input(pbuf* p, netif* inp);
void raw_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr);
