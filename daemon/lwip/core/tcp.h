#pragma once

// TCP control blocks, the passive open, the state machine and the send path. Every game connection is
// accepted by one listener bound to the interface by name; the accepted block takes the SYN's destination
// as its own local address and port.

#include "daemon/lwip/core/lwipBase.h"

enum tcp_state : uint8_t {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10
};

constexpr uint16_t STACK_TCP_MSS = 1460;
// Receive window and send buffer of new connections. They are a stack setting (tcp_set_buffers) whose
// defaults are large enough that one stream through the engine is not bound by the window at several
// Gbit/s: the engine's own loop, not the peer's distance, is the round trip the window has to cover. A
// peer that offers no window scaling gets at most the 16-bit window. A build may pick other defaults.
//
// This is the Linux device's own way, and the TCP figures of the benchmark come from it: the TUN device
// hands over segments of up to 64 KB (segmentation and checksum offload, the virtio-net header), which
// the 5840-byte window without scaling of the classic small stack could not carry; built that way one
// stream does 0.3-0.9 Gbit/s here (bench/lwip's lwip_stackBenchLegacyWindow shows the difference).
#ifdef ZV_STACK_TCP_WND
constexpr uint32_t TCP_WND = ZV_STACK_TCP_WND;
#else
constexpr uint32_t TCP_WND = 262144;
#endif
// The send buffer holds four of a busy download's reads from its tunnel (StreamReadSize's 4 large
// segments each), so that a read finds room while the game acknowledges the ones before it.
#ifdef ZV_STACK_TCP_SND_BUF
constexpr uint32_t TCP_SND_BUF = ZV_STACK_TCP_SND_BUF;
#else
constexpr uint32_t TCP_SND_BUF = 1048576;
#endif
// The window scaling shift cannot exceed 14 (RFC 7323), so no window is larger than this.
constexpr uint32_t TCP_WND_LIMIT = 0xFFFFu << 14;
constexpr uint32_t TCP_SND_BUF_LIMIT = 1u << 24;
// Smallest send queue limit, in pbufs; a larger send buffer raises it (4 pbufs per full segment).
constexpr uint16_t TCP_SND_QUEUELEN = 44;
constexpr uint16_t TCP_OVERSIZE = STACK_TCP_MSS;
constexpr uint8_t TCP_MAXRTX = 12;
constexpr uint8_t TCP_SYNMAXRTX = 6;
constexpr uint32_t TCP_MSL = 60000;
constexpr uint32_t TCP_TMR_INTERVAL = 250;
constexpr uint32_t TCP_SLOW_INTERVAL = 2 * TCP_TMR_INTERVAL;
constexpr uint32_t TCP_FIN_WAIT_TIMEOUT = 20000;
constexpr uint32_t TCP_SYN_RCVD_TIMEOUT = 20000;
constexpr uint32_t TCP_OOSEQ_TIMEOUT = 6;
constexpr uint32_t TCP_KEEPIDLE_DEFAULT = 7200000;
constexpr uint32_t TCP_KEEPINTVL_DEFAULT = 75000;
constexpr uint32_t TCP_KEEPCNT_DEFAULT = 9;
constexpr uint8_t TCP_PRIO_NORMAL = 64;
constexpr uint8_t TCP_PRIO_MAX = 127;
constexpr uint16_t TCP_HLEN = 20;

constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_URG = 0x20;

constexpr uint16_t TF_ACK_DELAY = 0x01;
constexpr uint16_t TF_ACK_NOW = 0x02;
constexpr uint16_t TF_INFR = 0x04;
constexpr uint16_t TF_CLOSEPEND = 0x08;
constexpr uint16_t TF_RXCLOSED = 0x10;
constexpr uint16_t TF_FIN = 0x20;
constexpr uint16_t TF_NODELAY = 0x40;
constexpr uint16_t TF_NAGLEMEMERR = 0x80;
constexpr uint16_t TF_WND_SCALE = 0x0100;  // both sides offered window scaling on the SYN
constexpr uint16_t TF_RTO = 0x0800;

constexpr uint8_t TCP_WRITE_FLAG_COPY = 0x01;
constexpr uint8_t TCP_WRITE_FLAG_MORE = 0x02;

constexpr uint8_t TF_SEG_OPTS_MSS = 0x01;
constexpr uint8_t TF_SEG_OPTS_WND_SCALE = 0x02;

struct tcp_pcb;
struct tcp_pcb_listen;

using tcp_accept_fn = err_t (*)(void* arg, tcp_pcb* newpcb, err_t err);
using tcp_recv_fn = err_t (*)(void* arg, tcp_pcb* tpcb, pbuf* p, err_t err);
using tcp_sent_fn = err_t (*)(void* arg, tcp_pcb* tpcb, uint16_t len);
using tcp_poll_fn = err_t (*)(void* arg, tcp_pcb* tpcb);
using tcp_err_fn = void (*)(void* arg, err_t err);
using tcp_connected_fn = err_t (*)(void* arg, tcp_pcb* tpcb, err_t err);

struct tcp_seg {
    tcp_seg* next;
    pbuf* p;
    uint16_t len;  // data bytes, SYN and FIN not counted
    uint8_t flags;
    uint8_t* tcphdr;
};

// The part shared by connections and listeners.
struct tcp_pcb_base {
    ip_addr_t local_ip;
    ip_addr_t remote_ip;
    uint8_t netif_idx;
    uint8_t so_options;
    uint8_t tos;
    uint8_t ttl;
    void* callback_arg;
    tcp_state state;
    uint8_t prio;
    uint8_t bound_to_netif;
    char bound_name[3];
    uint16_t local_port;
};

struct tcp_pcb : tcp_pcb_base {
    tcp_pcb* next;
    uint16_t remote_port;
    uint16_t flags;
    uint8_t polltmr, pollinterval, last_timer;
    uint32_t tmr;
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;
    uint32_t rcv_ann_wnd;
    uint32_t rcv_ann_right_edge;
    int16_t rtime;
    uint16_t mss;
    uint32_t rttest;
    uint32_t rtseq;
    int16_t sa, sv;
    int16_t rto;
    uint8_t nrtx;
    uint8_t dupacks;
    uint32_t lastack;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t rto_end;
    uint32_t snd_nxt;
    uint32_t snd_wl1, snd_wl2;
    uint32_t snd_lbb;
    uint32_t snd_wnd;
    uint32_t snd_wnd_max;
    uint32_t snd_buf;
    uint16_t snd_queuelen;
    uint16_t unsent_oversize;
    uint32_t bytes_acked;
    tcp_seg* unsent;
    tcp_seg* unacked;
    tcp_seg* ooseq;
    pbuf* refused_data;
    tcp_pcb_listen* listener;
    tcp_sent_fn sent;
    tcp_recv_fn recv;
    tcp_connected_fn connected;
    tcp_poll_fn poll;
    tcp_err_fn errf;
    uint32_t keep_idle;
    uint8_t persist_cnt;
    uint8_t persist_backoff;
    uint8_t persist_probe;
    uint8_t keep_cnt_sent;
    // Window scaling (RFC 7323): shifts applied to the peer's window fields and to ours.
    uint8_t snd_scale;
    uint8_t rcv_scale;
    // Limits fixed when the connection is made: the largest receive window (what tcp_recved reopens up
    // to), the send buffer and the send queue limit in pbufs.
    uint32_t rcv_wnd_max;
    uint32_t snd_buf_max;
    uint16_t snd_queuelen_max;
};

struct tcp_pcb_listen : tcp_pcb_base {
    tcp_pcb_listen* next;
    tcp_accept_fn accept;
};

extern tcp_pcb* tcp_active_pcbs;
extern tcp_pcb* tcp_bound_pcbs;
extern tcp_pcb_listen* tcp_listen_pcbs;
extern tcp_pcb* tcp_tw_pcbs;
extern uint32_t tcp_ticks;
extern uint8_t tcp_active_pcbs_changed;
extern tcp_pcb* tcp_input_pcb;

void tcp_init();
tcp_pcb* tcp_new();
tcp_pcb* tcp_new_ip_type(uint8_t type);
err_t tcp_bind(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port);
err_t tcp_bind_to_netif(tcp_pcb* pcb, const char* name);
void tcp_bind_netif(tcp_pcb* pcb, const netif* nif);
tcp_pcb_listen* tcp_listen(tcp_pcb* pcb, uint8_t backlog);
tcp_pcb_listen* tcp_listen_with_backlog_and_err(tcp_pcb* pcb, uint8_t backlog, err_t* err);
void tcp_arg(tcp_pcb_base* pcb, void* arg);
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv);
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent);
void tcp_err(tcp_pcb* pcb, tcp_err_fn err);
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval);
void tcp_accept(tcp_pcb_listen* pcb, tcp_accept_fn accept);
void tcp_recved(tcp_pcb* pcb, uint16_t len);
// Free send buffer; at most 65535, the most one tcp_write can take.
inline uint16_t tcp_sndbuf(const tcp_pcb* pcb) {
    return static_cast<uint16_t>(pcb->snd_buf < 0xFFFFu ? pcb->snd_buf : 0xFFFFu);
}
// The receive window and send buffer that connections made from now on get (clamped to at least two
// segments and at most TCP_WND_LIMIT / TCP_SND_BUF_LIMIT); connections already open keep theirs.
void tcp_set_buffers(uint32_t wnd, uint32_t snd_buf);
uint32_t tcp_get_wnd();
uint32_t tcp_get_snd_buf();
// The shift our side announces for a window of wnd bytes.
uint8_t tcp_wnd_scale_for(uint32_t wnd);
inline uint16_t tcp_sndqueuelen(const tcp_pcb* pcb) {
    return pcb->snd_queuelen;
}
inline void tcp_nagle_disable(tcp_pcb* pcb) {
    pcb->flags |= TF_NODELAY;
}
inline void tcp_nagle_enable(tcp_pcb* pcb) {
    pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_NODELAY);
}
err_t tcp_write(tcp_pcb* pcb, const void* arg, uint16_t len, uint8_t apiflags);
// Makes a link over len bytes at data that keeps their memory alive until the stack frees the link (a
// custom pbuf); null when there is no memory. owner is the caller's handle of that memory.
using tcp_lend_fn = pbuf* (*)(void* owner, const uint8_t* data, uint16_t len);
// tcp_write without copying the data into the stack's own buffers: each segment's data is a link made by
// lend over the caller's memory, so it lives as long as the segment does (acknowledged, retransmitted or
// purged) and the caller may let go of its own reference at once. The bytes must not change afterwards.
// Where the interface does not take large segments this copies as tcp_write does: there a segment holds
// one MSS, and a link per MSS would cost more than the copy.
err_t tcp_write_lent(tcp_pcb* pcb, const void* data, uint16_t len, uint8_t apiflags, tcp_lend_fn lend,
                     void* owner);
err_t tcp_output(tcp_pcb* pcb);
err_t tcp_close(tcp_pcb* pcb);
err_t tcp_close(tcp_pcb_listen* pcb);
void tcp_abort(tcp_pcb* pcb);
void tcp_tmr();
void tcp_fasttmr();
void tcp_slowtmr();

// Stack internals used across modules.
void tcp_input(pbuf* p, netif* inp);
void tcp_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr);
void tcp_free_ooseq(tcp_pcb* pcb);
const char* tcp_state_name(tcp_state s);
