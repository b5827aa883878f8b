#pragma once

// Internals shared by the TCP modules.

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/tcp.h"

inline int32_t tcp_seq_diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}
inline bool TCP_SEQ_LT(uint32_t a, uint32_t b) {
    return tcp_seq_diff(a, b) < 0;
}
inline bool TCP_SEQ_LEQ(uint32_t a, uint32_t b) {
    return tcp_seq_diff(a, b) <= 0;
}
inline bool TCP_SEQ_GT(uint32_t a, uint32_t b) {
    return tcp_seq_diff(a, b) > 0;
}
inline bool TCP_SEQ_GEQ(uint32_t a, uint32_t b) {
    return tcp_seq_diff(a, b) >= 0;
}
inline bool TCP_SEQ_BETWEEN(uint32_t a, uint32_t b, uint32_t c) {
    return TCP_SEQ_GEQ(a, b) && TCP_SEQ_LEQ(a, c);
}

// Header field access on a segment header (network order on the wire).
inline uint32_t seg_seqno(const tcp_seg* s) {
    return rd32(s->tcphdr + 4);
}
inline uint8_t seg_flags(const tcp_seg* s) {
    return static_cast<uint8_t>(s->tcphdr[13] & 0x3F);
}
inline void seg_set_flags(tcp_seg* s, uint8_t f) {
    s->tcphdr[13] = static_cast<uint8_t>((s->tcphdr[13] & 0xC0) | (f & 0x3F));
}
inline uint32_t TCP_TCPLEN(const tcp_seg* s) {
    return s->len + ((seg_flags(s) & (TCP_FIN | TCP_SYN)) != 0 ? 1u : 0u);
}

constexpr uint32_t TCP_TMR_TICKS_SLOW(uint32_t ms) {
    return ms / TCP_SLOW_INTERVAL;
}

extern uint32_t tcp_iss_counter;
// Set when the block under input processing is freed by a callback: input must not touch it again even when
// the callback forgot to return ERR_ABRT.
extern uint8_t tcp_input_pcb_freed;
// Set when a close from CLOSE_WAIT of the block under input processing must be completed by input.
extern uint8_t tcp_recv_flags_closed_request;
extern uint8_t tcp_timer_ctr;

tcp_pcb* tcp_alloc(uint8_t prio);
void tcp_pcb_purge(tcp_pcb* pcb);
void tcp_pcb_remove(tcp_pcb** pcblist, tcp_pcb* pcb);
void tcp_segs_free(tcp_seg* seg);
void tcp_seg_free(tcp_seg* seg);
tcp_seg* tcp_seg_copy(const tcp_seg* seg);
uint32_t tcp_next_iss();
uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr_t* src, const ip_addr_t* dest);
void tcp_abandon(tcp_pcb* pcb, int reset);
err_t tcp_recv_null(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
err_t tcp_process_refused_data(tcp_pcb* pcb);
uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb);
void tcp_reg_active(tcp_pcb* pcb);
void tcp_rmv_active(tcp_pcb* pcb);
void tcp_reg_tw(tcp_pcb* pcb);
err_t tcp_close_shutdown_fin(tcp_pcb* pcb);
netif* tcp_route(const tcp_pcb* pcb);

// Output side
err_t tcp_send_fin(tcp_pcb* pcb);
err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags);
err_t tcp_send_empty_ack(tcp_pcb* pcb);
void tcp_rst(const tcp_pcb* pcb, uint32_t seqno, uint32_t ackno, const ip_addr_t* local_ip,
             const ip_addr_t* remote_ip, uint16_t local_port, uint16_t remote_port);
err_t tcp_rexmit_rto_prepare(tcp_pcb* pcb);
void tcp_rexmit_rto_commit(tcp_pcb* pcb);
void tcp_rexmit_rto(tcp_pcb* pcb);
err_t tcp_rexmit(tcp_pcb* pcb);
void tcp_rexmit_fast(tcp_pcb* pcb);
err_t tcp_keepalive(tcp_pcb* pcb);
err_t tcp_zero_window_probe(tcp_pcb* pcb);
err_t tcp_split_unsent_seg(tcp_pcb* pcb, uint16_t split);
void tcp_timewait_input(tcp_pcb* pcb);

inline void tcp_ack(tcp_pcb* pcb) {
    if ((pcb->flags & TF_ACK_DELAY) != 0) {
        pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_ACK_DELAY);
        pcb->flags |= TF_ACK_NOW;
    } else {
        pcb->flags |= TF_ACK_DELAY;
    }
}
inline void tcp_ack_now(tcp_pcb* pcb) {
    pcb->flags |= TF_ACK_NOW;
}
