/*
 * Manages the life of TCP control blocks: allocation, binding, listening, closing, aborting and
 * the two periodic timers. A block sits in the bound list while CLOSED but bound, in the active
 * list while a connection runs, and in its own list during TIME_WAIT; listeners are a separate,
 * smaller type. tcp_tmr drives everything that depends on time, such as delayed acknowledgments,
 * retransmission, window probes and expiry. Application callbacks may free blocks while a list is
 * being walked, so tcp_active_pcbs_changed tells the timers to start their walk again.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "daemon/lwip/core/tcpPriv.h"

tcp_pcb* tcp_active_pcbs = nullptr;
tcp_pcb* tcp_bound_pcbs = nullptr;
tcp_pcb_listen* tcp_listen_pcbs = nullptr;
tcp_pcb* tcp_tw_pcbs = nullptr;
// Goes up once per tcp_slowtmr call. The ages and timeouts of control blocks are measured in these
// ticks.
uint32_t tcp_ticks = 0;
// Set whenever the active list gains or loses a block. The timers clear it before a callback and
// check it afterwards, because any saved pointer into the list may then be stale.
uint8_t tcp_active_pcbs_changed = 0;
tcp_pcb* tcp_input_pcb = nullptr;
uint32_t tcp_iss_counter = 6510;
// Number of the current timer pass. A block whose last_timer equals it has been handled, so a walk
// that restarts doesn't handle it twice.
uint8_t tcp_timer_ctr = 0;

namespace {

uint8_t g_tcpTimer = 0;
uint16_t g_tcpPort = 0xC000;
uint32_t g_wnd = TCP_WND;
uint32_t g_sndBuf = TCP_SND_BUF;

uint32_t clampSetting(uint32_t v, uint32_t lo, uint32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Allows four queue entries per full segment of send buffer, rounded up: a buffer of ten segments
// gives 40. The result is held between TCP_SND_QUEUELEN and what 16 bits can carry.
uint16_t queueLimitFor(uint32_t sndBuf) {
    uint32_t n = (4u * sndBuf + STACK_TCP_MSS - 1) / STACK_TCP_MSS;
    if (n < TCP_SND_QUEUELEN) {
        n = TCP_SND_QUEUELEN;
    }
    return static_cast<uint16_t>(n > 0xFFFFu ? 0xFFFFu : n);
}

// Shift counts, not factors, indexed by the number of retransmissions; entry 12 serves all later
// ones.
constexpr uint8_t kBackoff[13] = {1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7};
// Slow ticks to wait between window probes, indexed by persist_backoff - 1, so a persist_backoff
// of 0 must never reach the lookup.
constexpr uint8_t kPersistBackoff[7] = {3, 6, 12, 24, 48, 96, 120};

// pcb must belong to the list given. Its next pointer is cleared even when it isn't found, which
// would cut off the tail of whichever list really holds it.
void listRemove(tcp_pcb** list, tcp_pcb* pcb) {
    if (*list == pcb) {
        *list = pcb->next;
    } else {
        for (tcp_pcb* q = *list; q != nullptr; q = q->next) {
            if (q->next == pcb) {
                q->next = pcb->next;
                break;
            }
        }
    }
    pcb->next = nullptr;
}

// Stands in until the application sets an accept callback: the new connection is aborted, and
// ERR_ABRT tells the caller that pcb no longer exists.
err_t tcp_accept_null(void*, tcp_pcb* pcb, err_t) {
    if (pcb == nullptr) {
        return ERR_ABRT;
    }
    tcp_abort(pcb);
    return ERR_ABRT;
}

uint32_t inactivity(const tcp_pcb* pcb) {
    // Unsigned subtraction survives the wrap of the tick counter: tick 3 minus a stamp of
    // 0xFFFFFFFE is 5.
    return tcp_ticks - pcb->tmr;
}

void killTimewait() {
    tcp_pcb* oldest = nullptr;
    for (tcp_pcb* q = tcp_tw_pcbs; q != nullptr; q = q->next) {
        if (oldest == nullptr || inactivity(q) >= inactivity(oldest)) {
            oldest = q;
        }
    }
    if (oldest != nullptr) {
        tcp_abort(oldest);
    }
}

void killState(tcp_state state) {
    tcp_pcb* oldest = nullptr;
    for (tcp_pcb* q = tcp_active_pcbs; q != nullptr; q = q->next) {
        if (q->state == state && (oldest == nullptr || inactivity(q) >= inactivity(oldest))) {
            oldest = q;
        }
    }
    if (oldest != nullptr) {
        // The zero asks for no reset: the block is dropped without telling the peer.
        tcp_abandon(oldest, 0);
    }
}

// Aborts an active connection whose priority is no higher than prio. While walking, a later block
// replaces the candidate if its priority is no higher and its idle time no shorter. With priority
// 2 idle for 10 ticks followed by priority 1 idle for 4, the first is kept.
void killPrio(uint8_t prio) {
    uint8_t mprio = prio < TCP_PRIO_MAX ? prio : TCP_PRIO_MAX;
    tcp_pcb* candidate = nullptr;
    uint32_t best = 0;
    for (tcp_pcb* q = tcp_active_pcbs; q != nullptr; q = q->next) {
        if (q->prio <= mprio && inactivity(q) >= best) {
            best = inactivity(q);
            candidate = q;
            mprio = q->prio;
        }
    }
    if (candidate != nullptr) {
        tcp_abort(candidate);
    }
}

void netifAbortList(const ip_addr_t* old_addr, bool active) {
    // The search starts from the head after every abort, because tcp_abort frees the block and
    // runs its error callback, which may change the list further.
    for (;;) {
        tcp_pcb* victim = nullptr;
        for (tcp_pcb* q = active ? tcp_active_pcbs : tcp_bound_pcbs; q != nullptr; q = q->next) {
            if (ip_addr_cmp(&q->local_ip, old_addr)) {
                victim = q;
                break;
            }
        }
        if (victim == nullptr) {
            return;
        }
        tcp_abort(victim);
    }
}

}  // namespace

// Raised by tcp_abandon when it frees the block held in tcp_input_pcb, so that code working on
// that block can learn it is gone.
uint8_t tcp_input_pcb_freed = 0;

const char* tcp_state_name(tcp_state s) {
    static const char* const names[] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                        "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
                                        "CLOSING",     "LAST_ACK",   "TIME_WAIT"};
    return s <= TIME_WAIT ? names[s] : "?";
}

// Applies to control blocks allocated afterwards; existing connections keep the sizes they were
// given. Both values are raised to at least two segments.
void tcp_set_buffers(uint32_t wnd, uint32_t snd_buf) {
    g_wnd = clampSetting(wnd, 2u * STACK_TCP_MSS, TCP_WND_LIMIT);
    g_sndBuf = clampSetting(snd_buf, 2u * STACK_TCP_MSS, TCP_SND_BUF_LIMIT);
}

uint32_t tcp_get_wnd() {
    return g_wnd;
}

uint32_t tcp_get_snd_buf() {
    return g_sndBuf;
}

// Finds the smallest shift that brings the window into 16 bits: 65535 needs 0, 65536 needs 1 and
// 1048576 needs 5. TCP allows no shift above 14.
uint8_t tcp_wnd_scale_for(uint32_t wnd) {
    uint8_t shift = 0;
    while (shift < 14 && (wnd >> shift) > 0xFFFFu) {
        ++shift;
    }
    return shift;
}

void tcp_init() {
    // Setting the top two bits puts the start in the range 0xC000 to 0xFFFF: a random value ending
    // in 0x2345 becomes 0xE345.
    g_tcpPort = static_cast<uint16_t>(static_cast<unsigned>(std::rand()) | 0xC000u);
}

uint32_t tcp_next_iss() {
    tcp_iss_counter += tcp_ticks;
    return tcp_iss_counter;
}

// When the pool is empty, room is made by giving up one block at a time, the least costly first:
// TIME_WAIT, then LAST_ACK, then CLOSING, then a connection of equal or lower priority. These
// steps can run another connection's error callback before this call returns.
tcp_pcb* tcp_alloc(uint8_t prio) {
    auto* pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
    if (pcb == nullptr) {
        killTimewait();
        pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
    }
    if (pcb == nullptr) {
        killState(LAST_ACK);
        pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
    }
    if (pcb == nullptr) {
        killState(CLOSING);
        pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
    }
    if (pcb == nullptr) {
        killPrio(prio);
        pcb = static_cast<tcp_pcb*>(memp_malloc(MEMP_TCP_PCB));
    }
    if (pcb == nullptr) {
        return nullptr;
    }
    // Pool memory holds old contents; zeroing it leaves the callbacks, queues and flags empty, so
    // just the fields with other defaults are set below.
    std::memset(static_cast<void*>(pcb), 0, sizeof(*pcb));
    pcb->prio = prio;
    // Until the peer's SYN offers window scaling (the passive open decides) the window stays 16-bit.
    pcb->snd_buf_max = g_sndBuf;
    pcb->snd_buf = g_sndBuf;
    pcb->snd_queuelen_max = queueLimitFor(g_sndBuf);
    pcb->rcv_wnd_max = g_wnd < 0xFFFFu ? g_wnd : 0xFFFFu;
    pcb->rcv_wnd = pcb->rcv_wnd_max;
    pcb->rcv_ann_wnd = pcb->rcv_wnd_max;
    pcb->ttl = IP_DEFAULT_TTL;
    pcb->mss = 536;
    pcb->rto = 3000 / TCP_SLOW_INTERVAL;
    pcb->sv = 3000 / TCP_SLOW_INTERVAL;
    // -1 means the retransmission timer is stopped: the slow timer counts it up from 0 onwards.
    pcb->rtime = -1;
    pcb->cwnd = 1;
    pcb->ssthresh = g_sndBuf;
    pcb->tmr = tcp_ticks;
    // Marks the block as handled in the current pass, so a connection created inside a timer
    // callback waits for the next one.
    pcb->last_timer = tcp_timer_ctr;
    pcb->recv = tcp_recv_null;
    pcb->keep_idle = TCP_KEEPIDLE_DEFAULT;
    pcb->state = CLOSED;
    return pcb;
}

tcp_pcb* tcp_new() {
    return tcp_new_ip_type(IPADDR_TYPE_V4);
}

tcp_pcb* tcp_new_ip_type(uint8_t type) {
    tcp_pcb* pcb = tcp_alloc(TCP_PRIO_NORMAL);
    if (pcb != nullptr) {
        pcb->local_ip.type = type;
        pcb->remote_ip.type = type;
    }
    return pcb;
}

err_t tcp_bind(tcp_pcb* pcb, const ip_addr_t* ipaddr, uint16_t port) {
    if (pcb == nullptr || pcb->state != CLOSED) {
        return ERR_VAL;
    }
    ip_addr_t addr = ipaddr != nullptr ? *ipaddr : ip_addr_any;
    if (port == 0) {
        // 0x4000 attempts cover the range 0xC000 to 0xFFFF exactly once. If every port there is
        // taken the bind fails with ERR_BUF.
        for (uint32_t n = 0; n < 0x4000 && port == 0; n++) {
            if (g_tcpPort++ == 0xFFFF) {
                g_tcpPort = 0xC000;
            }
            bool used = false;
            for (tcp_pcb* q = tcp_active_pcbs; q != nullptr && !used; q = q->next) {
                used = q->local_port == g_tcpPort;
            }
            for (tcp_pcb* q = tcp_bound_pcbs; q != nullptr && !used; q = q->next) {
                used = q->local_port == g_tcpPort;
            }
            for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr && !used; q = q->next) {
                used = q->local_port == g_tcpPort;
            }
            if (!used) {
                port = g_tcpPort;
            }
        }
        if (port == 0) {
            return ERR_BUF;
        }
    } else {
        bool reuse = (pcb->so_options & SOF_REUSEADDR) != 0;
        // Two blocks clash on the same port when their addresses are equal or either is the
        // wildcard. SOF_REUSEADDR lifts this if both have it set; one side alone isn't enough.
        auto conflicts = [&](const tcp_pcb_base* q) {
            if (q == pcb || q->local_port != port) {
                return false;
            }
            if (reuse && (q->so_options & SOF_REUSEADDR) != 0) {
                return false;
            }
            return ip_addr_isany(&q->local_ip) || ip_addr_isany(&addr) || ip_addr_cmp(&q->local_ip, &addr);
        };
        for (tcp_pcb* q = tcp_active_pcbs; q != nullptr; q = q->next) {
            if (conflicts(q)) {
                return ERR_USE;
            }
        }
        for (tcp_pcb* q = tcp_bound_pcbs; q != nullptr; q = q->next) {
            if (conflicts(q)) {
                return ERR_USE;
            }
        }
        for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr; q = q->next) {
            if (conflicts(q)) {
                return ERR_USE;
            }
        }
    }
    // A block that is already bound sits in the bound list. It must not be pushed again, or the
    // list would link back to itself.
    bool wasBound = pcb->local_port != 0 || pcb->bound_to_netif != 0;
    pcb->local_ip = addr;
    pcb->local_port = port;
    pcb->bound_to_netif = 0;
    if (!wasBound) {
        pcb->next = tcp_bound_pcbs;
        tcp_bound_pcbs = pcb;
    }
    return ERR_OK;
}

// Binds to an interface by name instead of address and port, so the port is cleared and the
// address becomes the wildcard of its family. name must have at least three readable characters;
// they are stored without a terminator.
err_t tcp_bind_to_netif(tcp_pcb* pcb, const char* name) {
    if (pcb == nullptr || name == nullptr) {
        return ERR_ARG;
    }
    if (pcb->state != CLOSED) {
        return ERR_VAL;
    }
    // One interface can carry an IPv4 and an IPv6 binding side by side, while type ANY clashes
    // with both.
    auto conflicts = [&](const tcp_pcb_base* q) {
        if (q == pcb || q->bound_to_netif == 0 || std::memcmp(q->bound_name, name, 3) != 0) {
            return false;
        }
        return q->local_ip.type == IPADDR_TYPE_ANY || pcb->local_ip.type == IPADDR_TYPE_ANY ||
               q->local_ip.type == pcb->local_ip.type;
    };
    for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr; q = q->next) {
        if (conflicts(q)) {
            return ERR_USE;
        }
    }
    for (tcp_pcb* q = tcp_bound_pcbs; q != nullptr; q = q->next) {
        if (conflicts(q)) {
            return ERR_USE;
        }
    }
    bool wasBound = pcb->local_port != 0 || pcb->bound_to_netif != 0;
    pcb->bound_to_netif = 1;
    if (pcb->local_ip.type != IPADDR_TYPE_ANY) {
        ip_addr_set_zero_type(&pcb->local_ip,
                              pcb->local_ip.type == IPADDR_TYPE_V6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    }
    pcb->local_port = 0;
    std::memcpy(pcb->bound_name, name, 3);
    // Unlinking first is what allows the push below; pushing a block that is still linked would
    // make the list circular.
    if (wasBound) {
        listRemove(&tcp_bound_pcbs, pcb);
    }
    pcb->next = tcp_bound_pcbs;
    tcp_bound_pcbs = pcb;
    return ERR_OK;
}

void tcp_bind_netif(tcp_pcb* pcb, const netif* nif) {
    if (pcb != nullptr) {
        pcb->netif_idx = nif != nullptr ? netif_get_index(nif) : 0;
    }
}

tcp_pcb_listen* tcp_listen(tcp_pcb* pcb, uint8_t backlog) {
    return tcp_listen_with_backlog_and_err(pcb, backlog, nullptr);
}

// Turns a closed block into a listener by copying its settings to the smaller type and freeing the
// original. After success the old pointer is dead and the returned one must be used; after a
// failure the old block still belongs to the caller.
tcp_pcb_listen* tcp_listen_with_backlog_and_err(tcp_pcb* pcb, uint8_t, err_t* err) {
    auto fail = [&](err_t e) -> tcp_pcb_listen* {
        if (err != nullptr) {
            *err = e;
        }
        return nullptr;
    };
    if (pcb == nullptr) {
        return fail(ERR_VAL);
    }
    if (pcb->state != CLOSED) {
        return fail(ERR_CLSD);
    }
    // tcp_bind lets blocks with SOF_REUSEADDR share an address and port, so two listeners on the
    // same pair have to be stopped here. Interface bindings are left out because they all carry
    // port 0 and a wildcard address and would clash falsely.
    if ((pcb->so_options & SOF_REUSEADDR) != 0 && pcb->bound_to_netif == 0) {
        for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr; q = q->next) {
            if (q->local_port == pcb->local_port && ip_addr_cmp(&q->local_ip, &pcb->local_ip)) {
                return fail(ERR_USE);
            }
        }
    }
    auto* lpcb = static_cast<tcp_pcb_listen*>(memp_malloc(MEMP_TCP_PCB_LISTEN));
    if (lpcb == nullptr) {
        return fail(ERR_MEM);
    }
    std::memset(static_cast<void*>(lpcb), 0, sizeof(*lpcb));
    lpcb->callback_arg = pcb->callback_arg;
    lpcb->bound_to_netif = pcb->bound_to_netif;
    std::memcpy(lpcb->bound_name, pcb->bound_name, 3);
    lpcb->local_port = pcb->local_port;
    lpcb->prio = pcb->prio;
    lpcb->so_options = pcb->so_options;
    lpcb->ttl = pcb->ttl;
    lpcb->tos = pcb->tos;
    lpcb->local_ip = pcb->local_ip;
    lpcb->netif_idx = 0;
    ip_addr_set_zero_type(&lpcb->remote_ip, pcb->local_ip.type);
    lpcb->state = LISTEN;
    // This is the same test tcp_bind uses to tell whether a block is listed. The block has to
    // leave the list before its memory is returned.
    if (pcb->local_port != 0 || pcb->bound_to_netif != 0) {
        listRemove(&tcp_bound_pcbs, pcb);
    }
    memp_free(MEMP_TCP_PCB, pcb);
    lpcb->accept = tcp_accept_null;
    lpcb->next = tcp_listen_pcbs;
    tcp_listen_pcbs = lpcb;
    if (err != nullptr) {
        *err = ERR_OK;
    }
    return lpcb;
}

void tcp_arg(tcp_pcb_base* pcb, void* arg) {
    if (pcb != nullptr) {
        pcb->callback_arg = arg;
    }
}

void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv) {
    if (pcb != nullptr) {
        pcb->recv = recv;
    }
}

void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent) {
    if (pcb != nullptr) {
        pcb->sent = sent;
    }
}

void tcp_err(tcp_pcb* pcb, tcp_err_fn err) {
    if (pcb != nullptr) {
        pcb->errf = err;
    }
}

// interval counts slow timer ticks: 2 calls poll on every second tick, while 0 and 1 both call it
// on each.
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, uint8_t interval) {
    if (pcb != nullptr) {
        pcb->poll = poll;
        pcb->pollinterval = interval;
    }
}

void tcp_accept(tcp_pcb_listen* pcb, tcp_accept_fn accept) {
    if (pcb != nullptr && pcb->state == LISTEN) {
        pcb->accept = accept;
    }
}

// Decides which window to announce and returns how far its right edge moves. The edge is moved in
// steps of at least one segment or half the window, whichever is smaller, so that the peer isn't
// offered tiny openings.
uint32_t tcp_update_rcv_ann_wnd(tcp_pcb* pcb) {
    uint32_t new_right_edge = pcb->rcv_nxt + pcb->rcv_wnd;
    uint32_t step = pcb->mss < pcb->rcv_wnd_max / 2 ? pcb->mss : pcb->rcv_wnd_max / 2;
    // With rcv_nxt 1000, a window of 4000, an announced edge of 3000 and a step of 1460, the new
    // edge 5000 passes 4460: 4000 is announced and 2000 returned. With a window of 2500 the edge
    // 3500 falls short, so the old edge stays and 2000 is announced.
    if (TCP_SEQ_GEQ(new_right_edge, pcb->rcv_ann_right_edge + step)) {
        pcb->rcv_ann_wnd = pcb->rcv_wnd;
        return new_right_edge - pcb->rcv_ann_right_edge;
    }
    // When data has gone past the announced edge, the subtraction below would wrap to a huge
    // window, so zero is announced.
    if (TCP_SEQ_GT(pcb->rcv_nxt, pcb->rcv_ann_right_edge)) {
        pcb->rcv_ann_wnd = 0;
    } else {
        pcb->rcv_ann_wnd = pcb->rcv_ann_right_edge - pcb->rcv_nxt;
    }
    return 0;
}

// The application must report consumed bytes here. The window stays smaller until it does, and
// tcp_close takes a window below its maximum as a sign of unread data.
void tcp_recved(tcp_pcb* pcb, uint16_t len) {
    if (pcb == nullptr || pcb->state == LISTEN) {
        return;
    }
    uint32_t wnd = pcb->rcv_wnd + len;
    if (wnd > pcb->rcv_wnd_max) {
        wnd = pcb->rcv_wnd_max;
    }
    // What the peer may still send by the last window it was told.
    const uint32_t usable =
        TCP_SEQ_GT(pcb->rcv_ann_right_edge, pcb->rcv_nxt) ? pcb->rcv_ann_right_edge - pcb->rcv_nxt : 0;
    pcb->rcv_wnd = wnd;
    uint32_t inflation = tcp_update_rcv_ann_wnd(pcb);
    // A quarter of the window (one segment with the 4-segment window), at most four segments, so that a
    // wide window that was closed is reopened to the peer without waiting for a quarter of it.
    const uint32_t threshold = std::min<uint32_t>(pcb->rcv_wnd_max / 4, 4u * STACK_TCP_MSS);
    // While the peer still has more than half the window to fill it is not held back: the wider window
    // goes with the acknowledgment of its next segment instead of a packet of its own, as a kernel
    // receiver does.
    if (inflation >= threshold && usable <= pcb->rcv_wnd_max / 2) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
}

// Default receiver: discards data but still reopens the window, and answers the peer's end of
// stream, a null p without an error, by closing too.
err_t tcp_recv_null(void*, tcp_pcb* pcb, pbuf* p, err_t err) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    } else if (err == ERR_OK) {
        return tcp_close(pcb);
    }
    return ERR_OK;
}

void tcp_reg_active(tcp_pcb* pcb) {
    pcb->next = tcp_active_pcbs;
    tcp_active_pcbs = pcb;
    tcp_active_pcbs_changed = 1;
}

void tcp_rmv_active(tcp_pcb* pcb) {
    listRemove(&tcp_active_pcbs, pcb);
    tcp_active_pcbs_changed = 1;
}

void tcp_reg_tw(tcp_pcb* pcb) {
    pcb->next = tcp_tw_pcbs;
    tcp_tw_pcbs = pcb;
}

void tcp_seg_free(tcp_seg* seg) {
    if (seg != nullptr) {
        if (seg->p != nullptr) {
            pbuf_free(seg->p);
        }
        memp_free(MEMP_TCP_SEG, seg);
    }
}

void tcp_segs_free(tcp_seg* seg) {
    while (seg != nullptr) {
        tcp_seg* next = seg->next;
        tcp_seg_free(seg);
        seg = next;
    }
}

// The copy shares the buffer and takes its own reference, so each copy has to be released with
// tcp_seg_free. The next pointer is copied as well and must be set anew before the copy joins
// another queue.
tcp_seg* tcp_seg_copy(const tcp_seg* seg) {
    auto* cseg = static_cast<tcp_seg*>(memp_malloc(MEMP_TCP_SEG));
    if (cseg == nullptr) {
        return nullptr;
    }
    *cseg = *seg;
    pbuf_ref(cseg->p);
    return cseg;
}

void tcp_free_ooseq(tcp_pcb* pcb) {
    if (pcb->ooseq != nullptr) {
        tcp_segs_free(pcb->ooseq);
        pcb->ooseq = nullptr;
    }
}

void tcp_pcb_purge(tcp_pcb* pcb) {
    // These states return early, so a block must be purged before it is moved to TIME_WAIT or
    // CLOSED, otherwise its queues would keep their memory.
    if (pcb->state == CLOSED || pcb->state == TIME_WAIT || pcb->state == LISTEN) {
        return;
    }
    if (pcb->refused_data != nullptr) {
        pbuf_free(pcb->refused_data);
        pcb->refused_data = nullptr;
    }
    tcp_free_ooseq(pcb);
    pcb->rtime = -1;
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->unacked);
    pcb->unacked = nullptr;
    pcb->unsent = nullptr;
    pcb->unsent_oversize = 0;
}

// Unlinks and empties the block but doesn't free it; the caller does that. Addresses and sequence
// numbers needed later must be saved first where they are cleared here, as the local port is.
void tcp_pcb_remove(tcp_pcb** pcblist, tcp_pcb* pcb) {
    listRemove(pcblist, pcb);
    if (pcblist == &tcp_active_pcbs) {
        tcp_active_pcbs_changed = 1;
    }
    tcp_pcb_purge(pcb);
    // A delayed acknowledgment is still owed to the peer. The queues are already empty, so this
    // output carries no old data.
    if (pcb->state != TIME_WAIT && pcb->state != LISTEN && (pcb->flags & TF_ACK_DELAY) != 0) {
        tcp_ack_now(pcb);
        tcp_output(pcb);
    }
    pcb->state = CLOSED;
    pcb->local_port = 0;
}

// An interface chosen with tcp_bind_netif takes precedence over routing by address, and if that
// interface isn't found there is no fallback.
netif* tcp_route(const tcp_pcb* pcb) {
    if (pcb->netif_idx != 0) {
        return netif_get_by_index(pcb->netif_idx);
    }
    return ip_route(&pcb->local_ip, &pcb->remote_ip);
}

uint16_t tcp_eff_send_mss(uint16_t sendmss, const ip_addr_t* src, const ip_addr_t* dest) {
    netif* nif = ip_route(src, dest);
    if (nif != nullptr && nif->mtu != 0) {
        // The largest segment is the MTU less both fixed headers: an MTU of 1500 leaves 1460 over
        // IPv4 and 1440 over IPv6. An MTU no larger than the headers is ignored, which keeps the
        // subtraction from wrapping.
        uint16_t hl = dest->type == IPADDR_TYPE_V6 ? IP6_HLEN + TCP_HLEN : IP_HLEN + TCP_HLEN;
        if (nif->mtu > hl) {
            uint16_t mss_s = static_cast<uint16_t>(nif->mtu - hl);
            if (mss_s < sendmss) {
                sendmss = mss_s;
            }
        }
    }
    return sendmss;
}

// Ends a connection at once and frees pcb, which the caller must not touch again. A reset is sent
// when asked for and the block was active. A block in TIME_WAIT goes quietly, without reset or
// error callback.
void tcp_abandon(tcp_pcb* pcb, int reset) {
    if (pcb == nullptr || pcb->state == LISTEN) {
        return;
    }
    if (pcb->state == TIME_WAIT) {
        tcp_pcb_remove(&tcp_tw_pcbs, pcb);
        memp_free(MEMP_TCP_PCB, pcb);
        return;
    }
    // Copies are taken now because tcp_pcb_remove clears the local port and the error callback
    // runs after the block is freed.
    uint32_t seqno = pcb->snd_nxt;
    uint32_t ackno = pcb->rcv_nxt;
    tcp_err_fn errf = pcb->errf;
    void* errf_arg = pcb->callback_arg;
    ip_addr_t local = pcb->local_ip;
    ip_addr_t remote = pcb->remote_ip;
    uint16_t lport = pcb->local_port;
    uint16_t rport = pcb->remote_port;
    bool send_rst = false;
    if (pcb->state == CLOSED) {
        if (pcb->local_port != 0 || pcb->bound_to_netif != 0) {
            listRemove(&tcp_bound_pcbs, pcb);
        }
    } else {
        send_rst = reset != 0;
        tcp_pcb_remove(&tcp_active_pcbs, pcb);
    }
    // tcp_pcb_remove has already emptied these queues for an active block; for a CLOSED one this
    // is where they are released.
    tcp_segs_free(pcb->unacked);
    tcp_segs_free(pcb->unsent);
    tcp_segs_free(pcb->ooseq);
    pcb->unacked = pcb->unsent = pcb->ooseq = nullptr;
    if (send_rst) {
        tcp_rst(pcb, seqno, ackno, &local, &remote, lport, rport);
    }
    if (pcb == tcp_input_pcb) {
        tcp_input_pcb_freed = 1;
    }
    memp_free(MEMP_TCP_PCB, pcb);
    // The callback gets its argument but no block, since that memory has been returned.
    if (errf != nullptr) {
        errf(errf_arg, ERR_ABRT);
    }
}

void tcp_abort(tcp_pcb* pcb) {
    tcp_abandon(pcb, 1);
}

// Sends the FIN that the state calls for and moves on only once it is queued. CLOSE_WAIT goes to
// LAST_ACK because the peer has already closed. In states that send no FIN it does nothing and
// reports success.
err_t tcp_close_shutdown_fin(tcp_pcb* pcb) {
    err_t err;
    switch (pcb->state) {
        case SYN_RCVD:
        case ESTABLISHED:
            err = tcp_send_fin(pcb);
            if (err == ERR_OK) {
                pcb->state = FIN_WAIT_1;
            }
            break;
        case CLOSE_WAIT:
            err = tcp_send_fin(pcb);
            if (err == ERR_OK) {
                pcb->state = LAST_ACK;
            }
            break;
        default:
            return ERR_OK;
    }
    if (err == ERR_OK) {
        tcp_output(pcb);
    } else if (err == ERR_MEM) {
        // No memory for the FIN isn't reported as an error: the flag makes tcp_fasttmr try again
        // until it succeeds.
        pcb->flags |= TF_CLOSEPEND;
        return ERR_OK;
    }
    return err;
}

// After this the application must treat pcb as given up, though the block itself may live on to
// finish the FIN exchange. A connection with unread data is reset instead of closed in order.
err_t tcp_close(tcp_pcb* pcb) {
    if (pcb == nullptr) {
        return ERR_ARG;
    }
    pcb->flags |= TF_RXCLOSED;
    if ((pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT) &&
        (pcb->refused_data != nullptr || pcb->rcv_wnd != pcb->rcv_wnd_max)) {
        // Data was delivered that the application never consumed: the peer must learn it was lost.
        tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                pcb->remote_port);
        // Purging comes before the change to TIME_WAIT, in which tcp_pcb_purge would do nothing.
        tcp_pcb_purge(pcb);
        tcp_rmv_active(pcb);
        if (pcb->state == ESTABLISHED) {
            pcb->state = TIME_WAIT;
            pcb->flags = static_cast<uint16_t>(pcb->flags & ~(TF_ACK_DELAY | TF_ACK_NOW));
            tcp_reg_tw(pcb);
        } else if (tcp_input_pcb == pcb) {
            // The block is still held as tcp_input_pcb, so it isn't freed under that code; the
            // flag leaves the request behind instead.
            tcp_recv_flags_closed_request = 1;
        } else {
            memp_free(MEMP_TCP_PCB, pcb);
        }
        return ERR_OK;
    }
    switch (pcb->state) {
        case CLOSED:
            if (pcb->local_port != 0 || pcb->bound_to_netif != 0) {
                listRemove(&tcp_bound_pcbs, pcb);
            }
            memp_free(MEMP_TCP_PCB, pcb);
            return ERR_OK;
        case SYN_SENT:
            // No connection exists yet, so there is nothing to finish and the block can go at
            // once.
            tcp_pcb_remove(&tcp_active_pcbs, pcb);
            memp_free(MEMP_TCP_PCB, pcb);
            return ERR_OK;
        default:
            return tcp_close_shutdown_fin(pcb);
    }
}

err_t tcp_close(tcp_pcb_listen* lpcb) {
    if (lpcb == nullptr) {
        return ERR_ARG;
    }
    // Connections accepted through this listener may outlive it, so their back pointers are
    // cleared before its memory is returned.
    for (tcp_pcb* q = tcp_active_pcbs; q != nullptr; q = q->next) {
        if (q->listener == lpcb) {
            q->listener = nullptr;
        }
    }
    if (tcp_listen_pcbs == lpcb) {
        tcp_listen_pcbs = lpcb->next;
    } else {
        for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr; q = q->next) {
            if (q->next == lpcb) {
                q->next = lpcb->next;
                break;
            }
        }
    }
    memp_free(MEMP_TCP_PCB_LISTEN, lpcb);
    return ERR_OK;
}

// Offers data the application refused earlier once more. ERR_ABRT means the callback destroyed
// pcb, so nothing of it may be used afterwards; ERR_INPROGRESS means the data was refused again
// and kept for the next fast tick.
err_t tcp_process_refused_data(tcp_pcb* pcb) {
    pbuf* refused = pcb->refused_data;
    // Saved beforehand, because a callback that accepts the buffer may free it.
    uint8_t refused_flags = refused->flags;
    // Cleared before the callback: tcp_close takes remaining refused data as unread and would send
    // a reset.
    pcb->refused_data = nullptr;
    tcp_recv_fn recv = pcb->recv != nullptr ? pcb->recv : tcp_recv_null;
    err_t err = recv(pcb->callback_arg, pcb, refused, ERR_OK);
    if (err == ERR_OK) {
        if ((refused_flags & PBUF_FLAG_TCP_FIN) != 0) {
            // A FIN takes one sequence number. Returning it here lets the window reach its maximum
            // again, so a later tcp_close doesn't mistake the gap for unread data.
            if (pcb->rcv_wnd < pcb->rcv_wnd_max) {
                pcb->rcv_wnd++;
            }
            recv = pcb->recv != nullptr ? pcb->recv : tcp_recv_null;
            err = recv(pcb->callback_arg, pcb, nullptr, ERR_OK);
            if (err == ERR_ABRT) {
                return ERR_ABRT;
            }
        }
    } else if (err == ERR_ABRT) {
        return ERR_ABRT;
    } else {
        pcb->refused_data = refused;
        return ERR_INPROGRESS;
    }
    return ERR_OK;
}

// Connections can't survive losing their local address, so active and bound blocks on it are
// aborted. Listeners move to the new address, but if there is none they keep the old one.
void tcp_netif_ip_addr_changed(const ip_addr_t* old_addr, const ip_addr_t* new_addr) {
    if (old_addr == nullptr || ip_addr_isany(old_addr)) {
        return;
    }
    netifAbortList(old_addr, true);
    netifAbortList(old_addr, false);
    if (new_addr != nullptr && !ip_addr_isany(new_addr)) {
        for (tcp_pcb_listen* q = tcp_listen_pcbs; q != nullptr; q = q->next) {
            if (ip_addr_cmp(&q->local_ip, old_addr)) {
                q->local_ip = *new_addr;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Timers

void tcp_tmr() {
    tcp_fasttmr();
    // The counter is raised before the test, so the slow timer runs on the first call and on every
    // second one after it.
    if ((++g_tcpTimer & 1) != 0) {
        tcp_slowtmr();
    }
}

void tcp_fasttmr() {
    ++tcp_timer_ctr;
restart:
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr;) {
        if (pcb->last_timer == tcp_timer_ctr) {
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer = tcp_timer_ctr;
        if ((pcb->flags & TF_ACK_DELAY) != 0) {
            tcp_ack_now(pcb);
            tcp_output(pcb);
            pcb->flags = static_cast<uint16_t>(pcb->flags & ~(TF_ACK_DELAY | TF_ACK_NOW));
        }
        if ((pcb->flags & TF_CLOSEPEND) != 0) {
            // Cleared before the attempt, since tcp_close_shutdown_fin sets it again if memory is
            // still short.
            pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_CLOSEPEND);
            tcp_close_shutdown_fin(pcb);
        }
        tcp_pcb* next = pcb->next;
        if (pcb->refused_data != nullptr) {
            tcp_active_pcbs_changed = 0;
            tcp_process_refused_data(pcb);
            // The callback may have freed this block or the saved next one. Starting over is cheap
            // because handled blocks are skipped by their mark.
            if (tcp_active_pcbs_changed != 0) {
                goto restart;
            }
        }
        pcb = next;
    }
}

// Walks the active list for give-up limits, window probes, retransmission, keepalive and polling,
// then clears expired TIME_WAIT blocks. prev trails pcb so that a block can be unlinked in place.
void tcp_slowtmr() {
    ++tcp_ticks;
    ++tcp_timer_ctr;
restart:
    tcp_pcb* prev = nullptr;
    tcp_pcb* pcb = tcp_active_pcbs;
    while (pcb != nullptr) {
        if (pcb->last_timer == tcp_timer_ctr) {
            prev = pcb;
            pcb = pcb->next;
            continue;
        }
        pcb->last_timer = tcp_timer_ctr;
        bool remove = false;
        bool reset = false;
        if (pcb->state == SYN_SENT && pcb->nrtx >= TCP_SYNMAXRTX) {
            remove = true;
        } else if (pcb->nrtx >= TCP_MAXRTX) {
            remove = true;
        } else if (pcb->persist_backoff > 0) {
            if (pcb->persist_probe >= TCP_MAXRTX) {
                remove = true;
            } else {
                // persist_backoff 1 waits 3 ticks and 7, the highest value it reaches, waits 120.
                uint8_t limit = kPersistBackoff[pcb->persist_backoff - 1];
                if (pcb->persist_cnt < limit) {
                    pcb->persist_cnt++;
                }
                if (pcb->persist_cnt >= limit) {
                    bool nextSlot = true;
                    // A closed window is tested with a probe. If the window is open but still
                    // holds data back, the first unsent segment is split to fit and sent. A failed
                    // probe leaves the counter at its limit, so the next tick tries again without
                    // a longer wait.
                    if (pcb->snd_wnd == 0) {
                        if (tcp_zero_window_probe(pcb) != ERR_OK) {
                            nextSlot = false;
                        }
                    } else if (tcp_split_unsent_seg(
                                   pcb, static_cast<uint16_t>(pcb->snd_wnd < 0xFFFFu ? pcb->snd_wnd
                                                                                     : 0xFFFFu)) == ERR_OK &&
                               tcp_output(pcb) == ERR_OK) {
                        nextSlot = false;
                    }
                    if (nextSlot) {
                        pcb->persist_cnt = 0;
                        if (pcb->persist_backoff < sizeof(kPersistBackoff)) {
                            pcb->persist_backoff++;
                        }
                    }
                }
            }
        } else {
            if (pcb->rtime >= 0) {
                ++pcb->rtime;
            }
            // If the preparation fails, rtime stays past rto and the retransmission is tried again
            // on the next tick.
            if (pcb->rtime >= pcb->rto && pcb->unacked != nullptr && tcp_rexmit_rto_prepare(pcb) == ERR_OK) {
                if (pcb->state != SYN_SENT) {
                    uint8_t idx = pcb->nrtx < 12 ? pcb->nrtx : 12;
                    // The timeout is the smoothed estimate shifted by the backoff: sa >> 3 = 2, sv
                    // = 4 and nrtx = 2 give (2 + 4) << 3 = 48 ticks. It is capped to fit 16 bits.
                    // In SYN_SENT this is skipped and rto stays as it is.
                    int32_t calc = static_cast<int32_t>((pcb->sa >> 3) + pcb->sv) << kBackoff[idx];
                    pcb->rto = static_cast<int16_t>(calc < 0x7FFF ? calc : 0x7FFF);
                }
                pcb->rtime = 0;
                // The threshold falls to half of what could be in flight, but not below two
                // segments: cwnd 8000 and snd_wnd 5000 give 2500, which an mss of 1460 raises to
                // 2920. Sending then restarts with one segment.
                uint32_t eff = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
                pcb->ssthresh = eff >> 1;
                if (pcb->ssthresh < 2u * pcb->mss) {
                    pcb->ssthresh = 2u * pcb->mss;
                }
                pcb->cwnd = pcb->mss;
                pcb->bytes_acked = 0;
                tcp_rexmit_rto_commit(pcb);
            }
        }
        // Applies once the application has closed its side; a connection still open for reading
        // may wait for the peer's FIN without this limit.
        if (pcb->state == FIN_WAIT_2 && (pcb->flags & TF_RXCLOSED) != 0 &&
            inactivity(pcb) > TCP_FIN_WAIT_TIMEOUT / TCP_SLOW_INTERVAL) {
            remove = true;
        }
        if ((pcb->so_options & SOF_KEEPALIVE) != 0 &&
            (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT)) {
            // Silence beyond the idle time plus all probe intervals ends the connection with a
            // reset. Before that, each probe sent pushes the next one back by another interval,
            // and a probe that fails to go out isn't counted.
            if (inactivity(pcb) >
                (pcb->keep_idle + TCP_KEEPCNT_DEFAULT * TCP_KEEPINTVL_DEFAULT) / TCP_SLOW_INTERVAL) {
                remove = true;
                reset = true;
            } else if (inactivity(pcb) >
                       (pcb->keep_idle + pcb->keep_cnt_sent * TCP_KEEPINTVL_DEFAULT) / TCP_SLOW_INTERVAL) {
                if (tcp_keepalive(pcb) == ERR_OK) {
                    pcb->keep_cnt_sent++;
                }
            }
        }
        // Out-of-order data is given up after a long silence to free its buffers, while the
        // connection itself stays.
        if (pcb->ooseq != nullptr && inactivity(pcb) >= static_cast<uint32_t>(pcb->rto) * TCP_OOSEQ_TIMEOUT) {
            tcp_free_ooseq(pcb);
        }
        if (pcb->state == SYN_RCVD && inactivity(pcb) > TCP_SYN_RCVD_TIMEOUT / TCP_SLOW_INTERVAL) {
            remove = true;
        }
        if (pcb->state == LAST_ACK && inactivity(pcb) > 2 * TCP_MSL / TCP_SLOW_INTERVAL) {
            remove = true;
        }
        if (remove) {
            tcp_pcb_purge(pcb);
            if (prev != nullptr) {
                prev->next = pcb->next;
            } else {
                tcp_active_pcbs = pcb->next;
            }
            if (reset) {
                tcp_rst(pcb, pcb->snd_nxt, pcb->rcv_nxt, &pcb->local_ip, &pcb->remote_ip, pcb->local_port,
                        pcb->remote_port);
            }
            // Callback, argument and next block are read before the memory is returned, and the
            // callback runs last because it may change the list.
            tcp_err_fn errf = pcb->errf;
            void* arg = pcb->callback_arg;
            tcp_pcb* gone = pcb;
            pcb = pcb->next;
            memp_free(MEMP_TCP_PCB, gone);
            tcp_active_pcbs_changed = 0;
            if (errf != nullptr) {
                errf(arg, ERR_ABRT);
            }
            if (tcp_active_pcbs_changed != 0) {
                goto restart;
            }
        } else {
            prev = pcb;
            pcb = pcb->next;
            ++prev->polltmr;
            if (prev->polltmr >= prev->pollinterval) {
                prev->polltmr = 0;
                tcp_active_pcbs_changed = 0;
                err_t err = ERR_OK;
                if (prev->poll != nullptr) {
                    err = prev->poll(prev->callback_arg, prev);
                }
                // The poll callback may have freed prev, so this check must come before prev is
                // used again.
                if (tcp_active_pcbs_changed != 0) {
                    goto restart;
                }
                // Output is tried after each poll interval even without a callback, which gives
                // data left waiting by an earlier failure another chance.
                if (err == ERR_OK) {
                    tcp_output(prev);
                }
            }
        }
    }
    // No callbacks run in this walk, so it needs no restart. A block is removed after twice
    // TCP_MSL without activity.
    prev = nullptr;
    pcb = tcp_tw_pcbs;
    while (pcb != nullptr) {
        if (inactivity(pcb) > 2 * TCP_MSL / TCP_SLOW_INTERVAL) {
            tcp_pcb_purge(pcb);
            if (prev != nullptr) {
                prev->next = pcb->next;
            } else {
                tcp_tw_pcbs = pcb->next;
            }
            tcp_pcb* gone = pcb;
            pcb = pcb->next;
            memp_free(MEMP_TCP_PCB, gone);
        } else {
            prev = pcb;
            pcb = pcb->next;
        }
    }
}
