/*
 * A reliable, ordered transport over a datagram channel, with no socket or clock of its own: the
 * caller supplies time through ikcp_update, incoming datagrams through ikcp_input and an output
 * callback for outgoing ones. ikcp_send cuts data into segments on snd_queue; ikcp_flush numbers
 * them, moves them to snd_buf as the window allows and keeps them there until acknowledged.
 * Incoming segments wait in rcv_buf, sorted by number, and move to rcv_queue once contiguous,
 * where ikcp_recv joins them into messages. All this state sits in the ikcpcb and nothing here
 * locks it, so calls on one control block must not overlap.
 */
#include "daemon/kcp/kcp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace {

// These hooks are shared by all control blocks. Changing them while a block is alive would free
// its memory with a different allocator than the one that provided it.
void* (*g_malloc)(size_t) = nullptr;
void (*g_free)(void*) = nullptr;

void* kcpMalloc(size_t size) {
    return g_malloc ? g_malloc(size) : malloc(size);
}

void kcpFree(void* ptr) {
    if (g_free) {
        g_free(ptr);
    } else {
        free(ptr);
    }
}

// Sequence numbers and timestamps wrap: compare them by signed distance.
inline IINT32 timediff(IUINT32 later, IUINT32 earlier) {
    // Example: later 2 and earlier 0xFFFFFFFE give 4, so 2 counts as newer although it is the
    // smaller number.
    return static_cast<IINT32>(later - earlier);
}

inline IUINT32 umin(IUINT32 a, IUINT32 b) {
    return a <= b ? a : b;
}
inline IUINT32 umax(IUINT32 a, IUINT32 b) {
    return a >= b ? a : b;
}
inline IUINT32 ubound(IUINT32 lower, IUINT32 middle, IUINT32 upper) {
    return umin(umax(lower, middle), upper);
}

// ---- list helpers -------------------------------------------------------

inline void listInit(IQUEUEHEAD* head) {
    head->next = head->prev = head;
}
inline bool listEmpty(const IQUEUEHEAD* head) {
    return head->next == head;
}

inline void listInsertBetween(IQUEUEHEAD* node, IQUEUEHEAD* prev, IQUEUEHEAD* next) {
    node->prev = prev;
    node->next = next;
    next->prev = node;
    prev->next = node;
}

inline void listAddTail(IQUEUEHEAD* node, IQUEUEHEAD* head) {
    listInsertBetween(node, head->prev, head);
}
inline void listAddAfter(IQUEUEHEAD* node, IQUEUEHEAD* where) {
    listInsertBetween(node, where, where->next);
}

inline void listDel(IQUEUEHEAD* node) {
    node->next->prev = node->prev;
    node->prev->next = node->next;
    node->next = node->prev = nullptr;
}

// The cast is valid only while node is the first member of the segment, which the assertion below
// enforces.
inline IKCPSEG* segOf(IQUEUEHEAD* node) {
    return reinterpret_cast<IKCPSEG*>(node);
}
inline const IKCPSEG* segOf(const IQUEUEHEAD* node) {
    return reinterpret_cast<const IKCPSEG*>(node);
}
static_assert(offsetof(IKCPSEG, node) == 0, "segment list link must come first");

// ---- segments -----------------------------------------------------------

IKCPSEG* segNew(IUINT32 size) {
    auto* seg = static_cast<IKCPSEG*>(kcpMalloc(sizeof(IKCPSEG) + size));
    if (!seg) {
        return nullptr;
    }
    // Only the header is cleared. The payload follows it in the same allocation, so a single free
    // releases both, and the caller must fill all the bytes it counts in len.
    memset(seg, 0, sizeof(IKCPSEG));
    seg->data = reinterpret_cast<char*>(seg) + sizeof(IKCPSEG);
    return seg;
}

void segDelete(IKCPSEG* seg) {
    kcpFree(seg);
}

void queueFree(IQUEUEHEAD* head) {
    while (!listEmpty(head)) {
        IKCPSEG* seg = segOf(head->next);
        listDel(&seg->node);
        segDelete(seg);
    }
}

// ---- wire encoding (little-endian) --------------------------------------

inline char* put8(char* p, IUINT8 v) {
    *p = static_cast<char>(v);
    return p + 1;
}

inline char* put16(char* p, IUINT16 v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
    return p + 2;
}

inline char* put32(char* p, IUINT32 v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return p + 4;
}

inline IUINT32 get8(const char* p) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended.
    return static_cast<unsigned char>(*p);
}

inline IUINT32 get16(const char* p) {
    return static_cast<IUINT32>(static_cast<unsigned char>(p[0])) |
           static_cast<IUINT32>(static_cast<unsigned char>(p[1])) << 8;
}

inline IUINT32 get32(const char* p) {
    IUINT32 v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

// Field order and widths must match the reads in ikcp_input: 4 + 1 + 1 + 2 + 4 * 4 = 24 bytes.
// Callers reserve the room beforehand, as nothing is checked here.
char* encodeSeg(char* p, const IKCPSEG* seg) {
    p = put32(p, seg->conv);
    p = put8(p, static_cast<IUINT8>(seg->cmd));
    p = put8(p, static_cast<IUINT8>(seg->frg));
    p = put16(p, static_cast<IUINT16>(seg->wnd));
    p = put32(p, seg->ts);
    p = put32(p, seg->sn);
    p = put32(p, seg->una);
    p = put32(p, seg->len);
    return p;
}

// ---- internals ----------------------------------------------------------

void output(ikcpcb* kcp, const char* data, int size) {
    if (size <= 0 || !kcp->output) {
        return;
    }
    if (kcp->logmask & IKCP_LOG_OUTPUT) {
        ikcp_log(kcp, IKCP_LOG_OUTPUT, "[RO] %d bytes x%u", size, static_cast<unsigned>(kcp->dup));
    }
    // The whole datagram is repeated; the receiver drops the extra data segments in parseData or
    // by their old number. A dup of 0 would send nothing, which is why both places that set it
    // turn 0 into 1.
    for (unsigned i = 0; i < kcp->dup; ++i) {
        kcp->output(data, size, kcp, kcp->user);
    }
}

// The window advertised to the peer counts free places in rcv_queue only; segments waiting out of
// order in rcv_buf do not reduce it.
IUINT32 wndUnused(const ikcpcb* kcp) {
    return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

// A sample can be as large as the timestamp distance allows (an
// acknowledgement echoing a time far in the past): the estimate is worked out
// in 64 bits and kept within what the 32-bit fields and the RTO bound hold.
void updateAck(ikcpcb* kcp, IINT32 rtt) {
    constexpr int64_t kFieldMax = INT32_MAX;
    // A round trip beyond the largest retransmission time is none at all.
    const int64_t sample = std::clamp<int64_t>(rtt, 0, IKCP_RTO_MAX);
    int64_t srtt = kcp->rx_srtt;
    int64_t rttval = kcp->rx_rttval;
    // An srtt of 0 means that there is no estimate yet, which is why the smoothed value below is
    // kept at 1 or more.
    if (srtt == 0) {
        srtt = sample;
        rttval = sample / 2;
    } else {
        int64_t delta = sample - srtt;
        if (delta < 0) {
            delta = -delta;
        }
        // Example: srtt 100, rttval 50 and a sample of 200 give a delta of 100, rttval (150 + 100)
        // / 4 = 62 and srtt (700 + 200) / 8 = 112. With an interval up to 248 the timeout becomes
        // 112 + 4 * 62 = 360.
        rttval = (3 * rttval + delta) / 4;
        srtt = (7 * srtt + sample) / 8;
        if (srtt < 1) {
            srtt = 1;
        }
    }
    kcp->rx_srtt = static_cast<IINT32>(std::clamp<int64_t>(srtt, 0, kFieldMax));
    kcp->rx_rttval = static_cast<IINT32>(std::clamp<int64_t>(rttval, 0, kFieldMax));
    const int64_t rto = static_cast<int64_t>(kcp->rx_srtt) +
                        std::max<int64_t>(kcp->interval, 4 * static_cast<int64_t>(kcp->rx_rttval));
    // The lower bound is itself capped at IKCP_RTO_MAX because std::clamp requires its lower limit
    // not to exceed the upper one.
    kcp->rx_rto = static_cast<IINT32>(std::clamp<int64_t>(
        rto, std::min<int64_t>(static_cast<IUINT32>(kcp->rx_minrto), IKCP_RTO_MAX), IKCP_RTO_MAX));
}

// Must run after segments leave snd_buf. The list is in sequence order, so its first entry is the
// oldest unacknowledged number; an empty list means that everything sent has arrived.
void shrinkBuf(ikcpcb* kcp) {
    if (!listEmpty(&kcp->snd_buf)) {
        kcp->snd_una = segOf(kcp->snd_buf.next)->sn;
    } else {
        kcp->snd_una = kcp->snd_nxt;
    }
}

void parseAck(ikcpcb* kcp, IUINT32 sn) {
    // Numbers outside [snd_una, snd_nxt) are already settled or were never sent, so they are
    // ignored.
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (IQUEUEHEAD *p = kcp->snd_buf.next, *next; p != &kcp->snd_buf; p = next) {
        IKCPSEG* seg = segOf(p);
        next = p->next;
        if (sn == seg->sn) {
            listDel(p);
            segDelete(seg);
            kcp->nsnd_buf--;
            break;
        }
        // The list is sorted, so once a larger number turns up sn cannot follow: it was
        // acknowledged before.
        if (timediff(sn, seg->sn) < 0) {
            break;
        }
    }
}

// una is the next number the peer expects, so it confirms everything before it: with 3, 4 and 5 in
// flight, a una of 5 frees 3 and 4 and keeps 5. This makes up for lost single acknowledgments.
void parseUna(ikcpcb* kcp, IUINT32 una) {
    for (IQUEUEHEAD *p = kcp->snd_buf.next, *next; p != &kcp->snd_buf; p = next) {
        IKCPSEG* seg = segOf(p);
        next = p->next;
        if (timediff(una, seg->sn) > 0) {
            listDel(p);
            segDelete(seg);
            kcp->nsnd_buf--;
        } else {
            break;
        }
    }
}

void parseFastack(ikcpcb* kcp, IUINT32 sn) {
    if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* seg = segOf(p);
        if (timediff(sn, seg->sn) < 0) {
            break;
        }
        // A segment still in flight with a number below sn was overtaken by a later one. If 5 is
        // acknowledged while 3 and 4 are waiting, both gain one, and ikcp_flush resends them early
        // once the count reaches fastresend.
        if (sn != seg->sn) {
            seg->fastack++;
        }
    }
}

// Failing to grow the ack list drops this acknowledgment: the peer resends the
// segment and it is acknowledged then.
void ackPush(ikcpcb* kcp, IUINT32 sn, IUINT32 ts) {
    if (kcp->ackcount + 1 > kcp->ackblock) {
        IUINT32 newblock = kcp->ackblock ? kcp->ackblock * 2 : static_cast<IUINT32>(IKCP_ACKLIST_INIT);
        // Each entry takes two words, sn and ts, hence the factor 2 here and in the indexing
        // below.
        auto* acklist = static_cast<IUINT32*>(kcpMalloc(sizeof(IUINT32) * 2 * newblock));
        if (!acklist) {
            return;
        }
        if (kcp->acklist) {
            memcpy(acklist, kcp->acklist, sizeof(IUINT32) * 2 * kcp->ackcount);
            kcpFree(kcp->acklist);
        }
        kcp->acklist = acklist;
        kcp->ackblock = newblock;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
}

void moveReadyToQueue(ikcpcb* kcp) {
    while (!listEmpty(&kcp->rcv_buf)) {
        IKCPSEG* seg = segOf(kcp->rcv_buf.next);
        // Only the next expected number may move, and only while rcv_queue has room. A gap or a
        // full queue leaves the rest in rcv_buf, so this runs both after an arrival and after
        // ikcp_recv has freed places.
        if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) {
            break;
        }
        listDel(&seg->node);
        kcp->nrcv_buf--;
        listAddTail(&seg->node, &kcp->rcv_queue);
        kcp->nrcv_que++;
        kcp->rcv_nxt++;
    }
}

// Takes ownership of newseg: it is either linked into rcv_buf or freed, so the caller must not
// touch it afterwards.
void parseData(ikcpcb* kcp, IKCPSEG* newseg) {
    IUINT32 sn = newseg->sn;
    if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || timediff(sn, kcp->rcv_nxt) < 0) {
        segDelete(newseg);
        return;
    }
    bool repeat = false;
    IQUEUEHEAD* p = kcp->rcv_buf.prev;
    // Searching from the tail ends at once for segments arriving in order. p stops at the last
    // smaller number, or at the list head if there is none, and the new segment goes right after
    // it: with 5 and 7 waiting, 6 lands behind 5.
    for (; p != &kcp->rcv_buf; p = p->prev) {
        IKCPSEG* seg = segOf(p);
        if (seg->sn == sn) {
            repeat = true;
            break;
        }
        if (timediff(sn, seg->sn) > 0) {
            break;
        }
    }
    if (repeat) {
        segDelete(newseg);
    } else {
        listAddAfter(&newseg->node, p);
        kcp->nrcv_buf++;
    }
    moveReadyToQueue(kcp);
}

// Data of a control push: records {type, length, value}; only the
// duplication count is known.
void parseControl(ikcpcb* kcp, const char* data, IUINT32 len) {
    if (len < 2) {
        return;
    }
    IUINT32 pos = 0;
    while (len - pos >= 2) {
        IUINT32 type = get8(data + pos);
        IUINT32 rlen = get8(data + pos + 1);
        // A record running past the data ends the parsing. This check also keeps pos from
        // exceeding len, so the unsigned subtraction in the loop condition cannot wrap.
        if (rlen > len - pos - 2) {
            break;
        }
        if (type == IKCP_CTL_TYPE_DUP && rlen >= 1) {
            IUINT32 value = get8(data + pos + 2);
            if (value == 0) {
                value = 1;
            }
            kcp->dup = static_cast<IUINT8>(umin(value, IKCP_DUP_MAX));
            // The acknowledgment is owed even if the count did not change, because the peer
            // repeats its push until it gets one. No push of our own is raised here, so the
            // exchange comes to an end.
            kcp->probe |= IKCP_CTL_ACK;
        }
        pos += 2 + rlen;
    }
}

// Datagram under construction in kcp->buffer.
struct Builder {
    ikcpcb* kcp;
    char* ptr;

    // Bytes built so far; ptr has to stay within kcp->buffer, so reserve() must come before each
    // write.
    int used() const { return static_cast<int>(ptr - kcp->buffer); }
    void flushOut() {
        output(kcp, kcp->buffer, used());
        ptr = kcp->buffer;
    }
    // Room for need more bytes within mtu, sending what is built first when
    // they would not fit.
    void reserve(IUINT32 need) {
        // A need above mtu is not refused. A segment cut under an earlier, larger mtu then starts
        // at the front of the emptied buffer, which ikcp_setmtu made big enough for it.
        if (static_cast<IUINT32>(used()) + need > kcp->mtu) {
            flushOut();
        }
    }
};

// Both lists count, since segments from either one are still to be copied whole into kcp->buffer.
IUINT32 largestQueued(const ikcpcb* kcp) {
    IUINT32 largest = 0;
    for (const IQUEUEHEAD* head : {&kcp->snd_queue, &kcp->snd_buf}) {
        for (const IQUEUEHEAD* p = head->next; p != head; p = p->next) {
            largest = umax(largest, segOf(p)->len);
        }
    }
    return largest;
}

}  // namespace

extern "C" {

// Passing null for both goes back to malloc and free.
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*)) {
    g_malloc = new_malloc;
    g_free = new_free;
}

ikcpcb* ikcp_create(IUINT32 conv, void* user) {
    auto* kcp = static_cast<ikcpcb*>(kcpMalloc(sizeof(ikcpcb)));
    if (!kcp) {
        return nullptr;
    }
    // Fields not set below start at zero, among them cwnd, the sequence numbers and updated.
    memset(kcp, 0, sizeof(ikcpcb));
    kcp->conv = conv;
    kcp->user = user;
    kcp->snd_wnd = IKCP_WND_SND;
    kcp->rcv_wnd = IKCP_WND_RCV;
    // A starting assumption: each segment received from the peer replaces it with the window it
    // really offers.
    kcp->rmt_wnd = IKCP_WND_RCV;
    kcp->mtu = IKCP_MTU_DEF;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->buffer_size = (kcp->mtu + IKCP_OVERHEAD) * 3;
    kcp->buffer = static_cast<char*>(kcpMalloc(kcp->buffer_size));
    if (!kcp->buffer) {
        kcpFree(kcp);
        return nullptr;
    }
    listInit(&kcp->snd_queue);
    listInit(&kcp->rcv_queue);
    listInit(&kcp->snd_buf);
    listInit(&kcp->rcv_buf);
    kcp->rx_rto = IKCP_RTO_DEF;
    kcp->rx_minrto = IKCP_RTO_MIN;
    kcp->interval = IKCP_INTERVAL;
    kcp->ts_flush = IKCP_INTERVAL;
    kcp->ssthresh = IKCP_THRESH_INIT;
    kcp->fastlimit = IKCP_FASTACK_LIMIT;
    kcp->dead_link = IKCP_DEADLINK;
    kcp->dup = 1;
    return kcp;
}

void ikcp_release(ikcpcb* kcp) {
    if (!kcp) {
        return;
    }
    // Data not yet sent, acknowledged or read is discarded without a last flush.
    queueFree(&kcp->snd_buf);
    queueFree(&kcp->rcv_buf);
    queueFree(&kcp->snd_queue);
    queueFree(&kcp->rcv_queue);
    kcpFree(kcp->buffer);
    kcpFree(kcp->acklist);
    kcpFree(kcp);
}

void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn out) {
    if (kcp) {
        kcp->output = out;
    }
}

int ikcp_peeksize(const ikcpcb* kcp) {
    if (!kcp || listEmpty(&kcp->rcv_queue)) {
        return -1;
    }
    const IKCPSEG* first = segOf(kcp->rcv_queue.next);
    // Fragments count down to 0: a message cut in three carries 2, 1, 0. A first fragment of 2
    // therefore needs at least three queued segments before the message can be complete.
    if (first->frg == 0) {
        return static_cast<int>(first->len);
    }
    if (kcp->nrcv_que < first->frg + 1) {
        return -1;
    }
    // The fragment counts come from the peer: walk no further than the queue.
    int length = 0;
    for (const IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
        const IKCPSEG* seg = segOf(p);
        length += static_cast<int>(seg->len);
        if (seg->frg == 0) {
            return length;
        }
    }
    return -1;
}

// Returns the message size, or -1 with nothing queued, -2 while the message is incomplete and -3
// if len is too small. A negative len peeks: -len is the capacity and the message stays queued.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
    if (!kcp || listEmpty(&kcp->rcv_queue)) {
        return -1;
    }
    bool peek = len < 0;
    if (peek) {
        len = -len;
    }
    int peeksize = ikcp_peeksize(kcp);
    if (peeksize < 0) {
        return -2;
    }
    if (peeksize > len) {
        return -3;
    }
    // Noted before anything is removed: a full queue means that the peer may have been told a
    // window of 0.
    bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

    int total = 0;
    for (IQUEUEHEAD *p = kcp->rcv_queue.next, *next; p != &kcp->rcv_queue; p = next) {
        IKCPSEG* seg = segOf(p);
        next = p->next;
        // With a null buffer the message is still consumed and its size returned, but no data is
        // copied.
        if (buffer) {
            memcpy(buffer + total, seg->data, seg->len);
        }
        total += static_cast<int>(seg->len);
        // Read before the segment is freed, as the loop's end depends on it.
        IUINT32 fragment = seg->frg;
        if (!peek) {
            listDel(p);
            segDelete(seg);
            kcp->nrcv_que--;
        }
        if (fragment == 0) {
            break;
        }
    }

    moveReadyToQueue(kcp);
    // If the queue was full and still has room after the refill, the next flush announces the
    // window, so the peer need not wait for its own probe.
    if (kcp->nrcv_que < kcp->rcv_wnd && recover) {
        kcp->probe |= IKCP_ASK_TELL;
    }
    return total;
}

int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
    if (!kcp || len < 0 || (len > 0 && !buffer)) {
        return -1;
    }
    // In stream mode the last unsent segment is filled up first. With mss 1000, 400 bytes already
    // there and 900 new ones, 600 are merged and 300 go on to a new segment. That is possible
    // because queued segments have no sequence number yet.
    if (kcp->stream && !listEmpty(&kcp->snd_queue)) {
        IKCPSEG* old = segOf(kcp->snd_queue.prev);
        if (old->len < kcp->mss) {
            IUINT32 extend = umin(static_cast<IUINT32>(len), kcp->mss - old->len);
            IKCPSEG* seg = segNew(old->len + extend);
            if (!seg) {
                return -2;
            }
            memcpy(seg->data, old->data, old->len);
            memcpy(seg->data + old->len, buffer, extend);
            seg->len = old->len + extend;
            seg->frg = 0;
            // The larger copy takes the place of the old segment, so nsnd_que stays as it is.
            listAddTail(&seg->node, &kcp->snd_queue);
            listDel(&old->node);
            segDelete(old);
            buffer += extend;
            len -= static_cast<int>(extend);
            if (len == 0) {
                return 0;
            }
        }
    }

    // Empty data still makes one segment, so a message of length 0 reaches the peer. With mss
    // 1000, 2500 bytes make 3 segments of 1000, 1000 and 500.
    IUINT32 count =
        static_cast<IUINT32>(len) <= kcp->mss ? 1 : (static_cast<IUINT32>(len) + kcp->mss - 1) / kcp->mss;
    if (count > IKCP_FRAG_MAX) {
        return -2;
    }
    for (IUINT32 i = 0; i < count; ++i) {
        IUINT32 size = umin(static_cast<IUINT32>(len), kcp->mss);
        IKCPSEG* seg = segNew(size);
        if (!seg) {
            return -2;
        }
        if (size > 0) {
            memcpy(seg->data, buffer, size);
        }
        seg->len = size;
        // Fragment numbers count down, 2, 1, 0 for three pieces. In stream mode each segment
        // carries 0, so the receiver can read it without waiting for others.
        seg->frg = kcp->stream ? 0 : count - i - 1;
        listAddTail(&seg->node, &kcp->snd_queue);
        kcp->nsnd_que++;
        buffer += size;
        len -= static_cast<int>(size);
    }
    return 0;
}

// Takes one datagram holding one or more segments. On a negative result the segments before the
// rejected one have already taken effect; fewer than IKCP_OVERHEAD bytes left at the end are
// ignored.
int ikcp_input(ikcpcb* kcp, const char* data, long size) {
    if (!kcp || !data || size < IKCP_OVERHEAD) {
        return -1;
    }
    if (kcp->logmask & IKCP_LOG_INPUT) {
        ikcp_log(kcp, IKCP_LOG_INPUT, "[RI] %ld bytes", size);
    }
    IUINT32 prev_una = kcp->snd_una;
    IUINT32 maxack = 0;
    bool sawAck = false;

    while (size >= IKCP_OVERHEAD) {
        IUINT32 conv = get32(data);
        if (conv != kcp->conv) {
            return -1;
        }
        IUINT32 cmd = get8(data + 4);
        IUINT32 frg = get8(data + 5);
        IUINT32 wnd = get16(data + 6);
        IUINT32 ts = get32(data + 8);
        IUINT32 sn = get32(data + 12);
        IUINT32 una = get32(data + 16);
        IUINT32 len = get32(data + 20);
        data += IKCP_OVERHEAD;
        size -= IKCP_OVERHEAD;
        // The length comes from the peer: it must neither turn negative when read as signed nor
        // reach past the bytes that are left, since it drives the copy and the step to the next
        // segment.
        if (static_cast<IINT32>(len) < 0 || static_cast<long>(len) > size) {
            return -2;
        }
        if (cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_CTL_ACK) {
            return -3;
        }

        // The window and una are valid in segments of each command, so they are applied before the
        // command is looked at.
        kcp->rmt_wnd = wnd;
        parseUna(kcp, una);
        shrinkBuf(kcp);

        switch (cmd) {
            case IKCP_CMD_ACK:
                // The peer echoes our own send time. It is measured against the time of the last
                // ikcp_update, so the sample is only as fine as those calls; an echoed time ahead
                // of current gives no sample.
                if (timediff(kcp->current, ts) >= 0) {
                    updateAck(kcp, timediff(kcp->current, ts));
                }
                parseAck(kcp, sn);
                shrinkBuf(kcp);
                if (!sawAck || timediff(sn, maxack) > 0) {
                    maxack = sn;
                }
                sawAck = true;
                break;
            case IKCP_CMD_PUSH:
                // Numbers beyond the receive window get no acknowledgment, so the peer keeps them
                // and sends them again.
                if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
                    if (timediff(sn, kcp->rcv_nxt) >= 0) {
                        // Acknowledge only what is kept: without memory for the
                        // segment the peer must send it again.
                        IKCPSEG* seg = segNew(len);
                        if (!seg) {
                            break;
                        }
                        seg->conv = conv;
                        seg->cmd = cmd;
                        seg->frg = frg;
                        seg->wnd = wnd;
                        seg->ts = ts;
                        seg->sn = sn;
                        seg->una = una;
                        seg->len = len;
                        if (len > 0) {
                            memcpy(seg->data, data, len);
                        }
                        ackPush(kcp, sn, ts);
                        parseData(kcp, seg);
                    } else {
                        // An old number means that our earlier acknowledgment may have been lost.
                        // It is acknowledged again, without storing the data, or the peer would go
                        // on resending.
                        ackPush(kcp, sn, ts);
                    }
                }
                break;
            case IKCP_CMD_WASK:
                kcp->probe |= IKCP_ASK_TELL;
                break;
            case IKCP_CMD_WINS:
                break;
            case IKCP_CMD_CTL_PUSH:
                parseControl(kcp, data, len);
                break;
            case IKCP_CMD_CTL_ACK:
                // The peer has taken our duplication count, so ikcp_flush stops repeating the
                // push.
                kcp->probe &= ~static_cast<IUINT32>(IKCP_CTL_PUSH | IKCP_CTL_ACK);
                break;
            default:
                break;
        }
        data += len;
        size -= static_cast<long>(len);
    }

    if (sawAck) {
        // Done once with the largest number acknowledged, so a datagram full of acknowledgments
        // adds at most one to a segment's fastack.
        parseFastack(kcp, maxack);
    }

    // The congestion window grows only when the oldest unacknowledged number has advanced, and at
    // most once per call.
    if (timediff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
        IUINT32 mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->incr += mss;
        } else {
            if (kcp->incr < mss) {
                kcp->incr = mss;
            }
            // Beyond ssthresh, growth is counted in bytes. With mss 1000, cwnd 4 and incr 4000,
            // this adds 250 + 62 for 4312; cwnd changes only when incr reaches 5 * 1000.
            kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->incr) {
                kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
            }
        }
        if (kcp->cwnd > kcp->rmt_wnd) {
            kcp->cwnd = kcp->rmt_wnd;
            kcp->incr = kcp->rmt_wnd * mss;
        }
    }
    return 0;
}

// Does nothing until ikcp_update has run once, since current has no value before that.
// Acknowledgments, window probes, control and data are written in this order and share datagrams
// where they fit.
void ikcp_flush(ikcpcb* kcp) {
    if (!kcp || !kcp->updated) {
        return;
    }
    IUINT32 current = kcp->current;
    Builder out{kcp, kcp->buffer};

    // Template for every segment that is not data; ts and sn keep the values of
    // the last acknowledgment written.
    IKCPSEG seg;
    memset(&seg, 0, sizeof(seg));
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_ACK;
    seg.wnd = wndUnused(kcp);
    seg.una = kcp->rcv_nxt;

    for (IUINT32 i = 0; i < kcp->ackcount; ++i) {
        out.reserve(IKCP_OVERHEAD);
        seg.sn = kcp->acklist[i * 2];
        seg.ts = kcp->acklist[i * 2 + 1];
        out.ptr = encodeSeg(out.ptr, &seg);
    }
    // The list is emptied without knowing whether the acknowledgments arrive. If they are lost,
    // una in later segments confirms the same data, or the peer resends and is acknowledged again.
    kcp->ackcount = 0;

    // A closed peer window stops all data, and the peer's announcement that it has reopened can be
    // lost. The first flush that sees 0 only starts the timer; after that each expired wait asks
    // the peer and grows by half, 8000 to 12000, up to the limit.
    if (kcp->rmt_wnd == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = IKCP_PROBE_INIT;
            kcp->ts_probe = current + kcp->probe_wait;
        } else if (timediff(current, kcp->ts_probe) >= 0) {
            kcp->probe_wait = umax(kcp->probe_wait, IKCP_PROBE_INIT);
            kcp->probe_wait += kcp->probe_wait / 2;
            kcp->probe_wait = umin(kcp->probe_wait, IKCP_PROBE_LIMIT);
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= IKCP_ASK_SEND;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }

    if (kcp->probe & IKCP_ASK_SEND) {
        seg.cmd = IKCP_CMD_WASK;
        out.reserve(IKCP_OVERHEAD);
        out.ptr = encodeSeg(out.ptr, &seg);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        seg.cmd = IKCP_CMD_WINS;
        out.reserve(IKCP_OVERHEAD);
        out.ptr = encodeSeg(out.ptr, &seg);
    }

    // An owed acknowledgment wins over our own push: both ends then settle on
    // the count the peer pushed.
    if (kcp->probe & IKCP_CTL_ACK) {
        seg.cmd = IKCP_CMD_CTL_ACK;
        seg.len = 0;
        out.reserve(IKCP_OVERHEAD);
        out.ptr = encodeSeg(out.ptr, &seg);
        // The datagram goes out at once, so no data segment shares it with the control segment.
        out.flushOut();
        kcp->probe = 0;
    } else if (kcp->probe & IKCP_CTL_PUSH) {
        seg.cmd = IKCP_CMD_CTL_PUSH;
        // One record of three bytes: the type, a value length of 1 and the count.
        seg.len = 3;
        out.reserve(IKCP_OVERHEAD + 3);
        out.ptr = encodeSeg(out.ptr, &seg);
        out.ptr = put8(out.ptr, IKCP_CTL_TYPE_DUP);
        out.ptr = put8(out.ptr, 1);
        out.ptr = put8(out.ptr, kcp->dup);
        out.flushOut();
        // The push bit stays set, so each flush repeats the push until an acknowledgment or a push
        // from the peer ends it. The window bits are dropped because they were served above.
        kcp->probe = IKCP_CTL_PUSH;
    } else {
        kcp->probe = 0;
    }
    seg.len = 0;

    IUINT32 cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
    if (!kcp->nocwnd) {
        cwnd = umin(kcp->cwnd, cwnd);
    }

    // With snd_una 10 and cwnd 4, numbers 10 to 13 may be in flight. If the window has shrunk
    // below what is already out, the signed distance is not negative and nothing new moves.
    while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0) {
        if (listEmpty(&kcp->snd_queue)) {
            break;
        }
        IKCPSEG* newseg = segOf(kcp->snd_queue.next);
        listDel(&newseg->node);
        listAddTail(&newseg->node, &kcp->snd_buf);
        kcp->nsnd_que--;
        kcp->nsnd_buf++;
        newseg->conv = kcp->conv;
        newseg->cmd = IKCP_CMD_PUSH;
        newseg->wnd = seg.wnd;
        newseg->ts = current;
        // Numbers are given out here in the order of appending, which keeps snd_buf sorted, as the
        // acknowledgment code and shrinkBuf need.
        newseg->sn = kcp->snd_nxt++;
        newseg->una = kcp->rcv_nxt;
        newseg->resendts = current;
        newseg->rto = static_cast<IUINT32>(kcp->rx_rto);
        newseg->fastack = 0;
        newseg->xmit = 0;
    }

    // Without fastresend the threshold is the largest 32-bit value, which in effect turns early
    // resending off.
    IUINT32 resent = kcp->fastresend > 0 ? static_cast<IUINT32>(kcp->fastresend) : 0xffffffffu;
    // Extra time for the first deadline only, unless nodelay is on: an rx_rto of 200 makes it 200
    // + 25 = 225.
    IUINT32 rtomin = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rx_rto) >> 3 : 0;
    bool lost = false;
    bool change = false;

    for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IKCPSEG* segment = segOf(p);
        bool needsend = false;
        if (segment->xmit == 0) {
            needsend = true;
            segment->xmit++;
            segment->rto = static_cast<IUINT32>(kcp->rx_rto);
            segment->resendts = current + segment->rto + rtomin;
        } else if (timediff(current, segment->resendts) >= 0) {
            needsend = true;
            segment->xmit++;
            kcp->xmit++;
            if (kcp->nodelay == 0) {
                // Backoff after a timeout, starting at 200 with rx_rto 200: without nodelay it at
                // least doubles, 400, 800; with nodelay 1 it grows by half of itself, 300, 450;
                // from 2 on it grows by half of rx_rto, 300, 400.
                segment->rto += umax(segment->rto, static_cast<IUINT32>(kcp->rx_rto));
            } else {
                IUINT32 step = kcp->nodelay < 2 ? segment->rto : static_cast<IUINT32>(kcp->rx_rto);
                segment->rto += step / 2;
            }
            segment->resendts = current + segment->rto;
            lost = true;
        } else if (segment->fastack >= resent) {
            // Early resends stop once a segment has been sent more than fastlimit times, which
            // leaves it to the timeout; a limit of 0 or less removes the cap.
            if (static_cast<int>(segment->xmit) <= kcp->fastlimit || kcp->fastlimit <= 0) {
                needsend = true;
                segment->xmit++;
                segment->fastack = 0;
                segment->resendts = current + segment->rto;
                change = true;
            }
        }
        if (needsend) {
            // Refreshed for each transmission, so that the echoed time measures this copy and the
            // peer sees our current window and una.
            segment->ts = current;
            segment->wnd = seg.wnd;
            segment->una = kcp->rcv_nxt;
            out.reserve(IKCP_OVERHEAD + segment->len);
            out.ptr = encodeSeg(out.ptr, segment);
            if (segment->len > 0) {
                memcpy(out.ptr, segment->data, segment->len);
                out.ptr += segment->len;
            }
            if (segment->xmit >= kcp->dead_link) {
                // Only a mark for the caller to look at: sending goes on as before.
                kcp->state = 0xffffffffu;
            }
        }
    }

    out.flushOut();

    if (change) {
        // Early resends point to mild loss: with 20 numbers in flight, ssthresh becomes 10, unless
        // the minimum is higher, and cwnd that plus the resend threshold.
        IUINT32 inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = umax(inflight / 2, IKCP_THRESH_MIN);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    // Comes after the early-resend case on purpose: when both happened in one flush, the timeout's
    // stricter window of 1 wins.
    if (lost) {
        kcp->ssthresh = umax(cwnd / 2, IKCP_THRESH_MIN);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    // A new block starts with cwnd 0, so with congestion control on, its first flush sends no data
    // and merely opens the window here.
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
}

void ikcp_update(ikcpcb* kcp, IUINT32 current) {
    if (!kcp) {
        return;
    }
    // Stored even if no flush is due, because ikcp_input measures round trips against it.
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->ts_flush = current;
    }
    IINT32 slap = timediff(current, kcp->ts_flush);
    // A distance of ten seconds or more means that the clock jumped or updates paused, so the
    // schedule restarts from now.
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        // Keeps a steady rhythm: with interval 100 and ts_flush 1000, a call at 1030 sets 1100. A
        // call at 1250 is already past that, so the next flush is set to 1350 instead of catching
        // up.
        kcp->ts_flush += kcp->interval;
        if (timediff(current, kcp->ts_flush) >= 0) {
            kcp->ts_flush = current + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

// Gives the time at which ikcp_update should next be called, without changing anything. Ask again
// after ikcp_send or ikcp_input, as they can change what is due.
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current) {
    if (!kcp || !kcp->updated) {
        return current;
    }
    IUINT32 ts_flush = kcp->ts_flush;
    if (timediff(current, ts_flush) >= 10000 || timediff(current, ts_flush) < -10000) {
        ts_flush = current;
    }
    if (timediff(current, ts_flush) >= 0) {
        return current;
    }
    IUINT32 tm_flush = static_cast<IUINT32>(timediff(ts_flush, current));
    IUINT32 tm_packet = 0xffffffffu;
    for (const IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        IINT32 diff = timediff(segOf(p)->resendts, current);
        if (diff <= 0) {
            return current;
        }
        tm_packet = umin(tm_packet, static_cast<IUINT32>(diff));
    }
    // The interval caps the wait, so the answer is at most one interval ahead.
    IUINT32 minimal = umin(umin(tm_packet, tm_flush), kcp->interval);
    return current + minimal;
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
    if (!kcp || mtu < IKCP_MTU_MIN) {
        return -1;
    }
    IUINT32 umtu = static_cast<IUINT32>(mtu);
    // Segments already queued are not cut again, so the buffer must also hold the largest of them
    // with its header.
    IUINT32 size = umax((umtu + IKCP_OVERHEAD) * 3, largestQueued(kcp) + IKCP_OVERHEAD);
    auto* buffer = static_cast<char*>(kcpMalloc(size));
    if (!buffer) {
        return -2;
    }
    kcp->mtu = umtu;
    kcp->mss = umtu - IKCP_OVERHEAD;
    // Freed only once the new buffer exists, so a failure leaves the block usable. The output
    // callback must not call this: the data it is given lies in this buffer.
    kcpFree(kcp->buffer);
    kcp->buffer = buffer;
    kcp->buffer_size = size;
    return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
    if (!kcp) {
        return -1;
    }
    // Kept between 10 and 5000; a negative interval counts as 0 and so becomes 10. ikcp_nodelay
    // allows values down to 3.
    kcp->interval = ubound(10, static_cast<IUINT32>(interval < 0 ? 0 : interval), 5000);
    return 0;
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
    if (!kcp) {
        return -1;
    }
    // A negative argument leaves its setting as it is, here and below. The new minimum does not
    // touch rx_rto until the next round-trip sample.
    if (nodelay >= 0) {
        kcp->nodelay = static_cast<IUINT32>(nodelay);
        kcp->rx_minrto = nodelay ? IKCP_RTO_NDL : IKCP_RTO_MIN;
    }
    if (interval >= 0) {
        kcp->interval = ubound(3, static_cast<IUINT32>(interval), 5000);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
    }
    if (nc >= 0) {
        kcp->nocwnd = nc;
    }
    return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
    if (!kcp) {
        return -1;
    }
    // Zero or less keeps the current window.
    if (sndwnd > 0) {
        kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
    }
    // The receive queue must hold the largest message's fragments.
    if (rcvwnd > 0) {
        kcp->rcv_wnd = umax(static_cast<IUINT32>(rcvwnd), IKCP_WND_RCV);
    }
    return 0;
}

// Counts segments, both queued and in flight, not bytes or messages.
int ikcp_waitsnd(const ikcpcb* kcp) {
    return kcp ? static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que) : 0;
}

int ikcp_busy(const ikcpcb* kcp) {
    if (!kcp) {
        return 0;
    }
    // A closed peer window counts as busy even with nothing to send, because the probes depend on
    // further updates.
    return kcp->nsnd_buf != 0 || kcp->nsnd_que != 0 || kcp->ackcount != 0 || kcp->probe != 0 ||
                   kcp->rmt_wnd == 0
               ? 1
               : 0;
}

// Reads the conversation number, the first field on the wire, without a control block. Too little
// data gives 0, which cannot be told apart from a real number 0.
IUINT32 ikcp_getconv(const void* ptr, long size) {
    if (!ptr || size < 4) {
        return 0;
    }
    return get32(static_cast<const char*>(ptr));
}

void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) {
    if (!kcp || !kcp->writelog || !(mask & kcp->logmask)) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut to 1023 characters plus the terminator.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    kcp->writelog(text, kcp, kcp->user);
}

void ikcp_set_dup(ikcpcb* kcp, int count) {
    if (!kcp) {
        return;
    }
    // Only the low byte counts: 258 becomes 2, while 256 becomes 0 and then 1.
    IUINT32 value = static_cast<IUINT32>(count) & 0xff;
    if (value == 0) {
        value = 1;
    }
    value = umin(value, IKCP_DUP_MAX);
    // Only a real change raises a push; our own output uses the new count at once, without waiting
    // for the peer.
    if (value != kcp->dup) {
        kcp->dup = static_cast<IUINT8>(value);
        kcp->probe |= IKCP_CTL_PUSH;
    }
}

}  // extern "C"
