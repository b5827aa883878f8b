#pragma once

// The engine's KCP transport: an ARQ protocol over datagrams with a plain C
// interface, plus datagram duplication. Every datagram a flush produces is
// handed to the output callback `dup` times (1 to 5); the two ends agree on
// that count with the control push (85) and control acknowledgment (86).
//
// A control block is not thread-safe: use each one from one thread only.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t IUINT32;
typedef int32_t IINT32;
typedef uint16_t IUINT16;
typedef uint8_t IUINT8;

// Intrusive circular list: every queue of the control block is one of these.
struct IQUEUEHEAD {
    struct IQUEUEHEAD* next;
    struct IQUEUEHEAD* prev;
};

enum {
    IKCP_CMD_PUSH = 81,
    IKCP_CMD_ACK = 82,
    IKCP_CMD_WASK = 83,
    IKCP_CMD_WINS = 84,
    IKCP_CMD_CTL_PUSH = 85,
    IKCP_CMD_CTL_ACK = 86,
};

// Pending-send bits of ikcpcb::probe.
enum {
    IKCP_ASK_SEND = 1,
    IKCP_ASK_TELL = 2,
    IKCP_CTL_PUSH = 4,
    IKCP_CTL_ACK = 8,
};

enum {
    IKCP_OVERHEAD = 24,
    IKCP_MTU_DEF = 1400,
    IKCP_MTU_MIN = 50,
    IKCP_WND_SND = 32,
    IKCP_WND_RCV = 128,
    IKCP_RTO_NDL = 30,
    IKCP_RTO_MIN = 100,
    IKCP_RTO_DEF = 200,
    IKCP_RTO_MAX = 60000,
    IKCP_INTERVAL = 100,
    IKCP_DEADLINK = 20,
    IKCP_THRESH_INIT = 2,
    IKCP_THRESH_MIN = 2,
    IKCP_PROBE_INIT = 7000,
    IKCP_PROBE_LIMIT = 120000,
    IKCP_FASTACK_LIMIT = 5,
    IKCP_FRAG_MAX = 127,
    IKCP_ACKLIST_INIT = 8,
    IKCP_DUP_MAX = 5,
    IKCP_CTL_TYPE_DUP = 1,
};

enum {
    IKCP_LOG_OUTPUT = 1,
    IKCP_LOG_INPUT = 2,
    IKCP_LOG_SEND = 4,
    IKCP_LOG_RECV = 8,
    IKCP_LOG_IN_DATA = 16,
    IKCP_LOG_IN_ACK = 32,
    IKCP_LOG_IN_PROBE = 64,
    IKCP_LOG_IN_WINS = 128,
    IKCP_LOG_OUT_DATA = 256,
    IKCP_LOG_OUT_ACK = 512,
    IKCP_LOG_OUT_PROBE = 1024,
    IKCP_LOG_OUT_WINS = 2048,
};

// One queued message fragment; the data follows the record in the same block.
struct IKCPSEG {
    struct IQUEUEHEAD node;
    IUINT32 conv;
    IUINT32 cmd;
    IUINT32 frg;
    IUINT32 wnd;
    IUINT32 ts;
    IUINT32 sn;
    IUINT32 una;
    IUINT32 len;
    IUINT32 resendts;
    IUINT32 rto;
    IUINT32 fastack;
    IUINT32 xmit;
    char* data;
};

struct IKCPCB;
typedef struct IKCPCB ikcpcb;

typedef int (*ikcp_output_fn)(const char* buf, int len, ikcpcb* kcp, void* user);
typedef void (*ikcp_writelog_fn)(const char* log, ikcpcb* kcp, void* user);

struct IKCPCB {
    IUINT32 conv, mtu, mss, state;
    IUINT32 snd_una, snd_nxt, rcv_nxt;
    IUINT32 ts_recent, ts_lastack, ssthresh;
    IINT32 rx_rttval, rx_srtt, rx_rto, rx_minrto;
    IUINT32 snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
    IUINT32 current, interval, ts_flush, xmit;
    IUINT32 nrcv_buf, nsnd_buf;
    IUINT32 nrcv_que, nsnd_que;
    IUINT32 nodelay, updated;
    IUINT32 ts_probe, probe_wait;
    IUINT32 dead_link, incr;
    struct IQUEUEHEAD snd_queue;
    struct IQUEUEHEAD rcv_queue;
    struct IQUEUEHEAD snd_buf;
    struct IQUEUEHEAD rcv_buf;
    IUINT32* acklist;
    IUINT32 ackcount;
    IUINT32 ackblock;
    void* user;
    char* buffer;
    int fastresend;
    int fastlimit;
    int nocwnd, stream;
    int logmask;
    ikcp_output_fn output;
    ikcp_writelog_fn writelog;
    IUINT8 dup;
    // Capacity of `buffer`: 3 * (mtu + 24), or more when segments queued under
    // a larger mtu are still waiting, so that none of them can overrun it.
    IUINT32 buffer_size;
};

// Control block with the defaults; null when memory fails.
ikcpcb* ikcp_create(IUINT32 conv, void* user);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, ikcp_output_fn output);

// Next complete message into buffer: its length, -1 nothing received, -2 the
// next message is incomplete, -3 buffer too small (the message stays queued).
// A negative len peeks (copies without removing).
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
// Queues one message: 0, -1 for a negative length, -2 for more than 127
// fragments or a memory failure.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
// Advances the clock (milliseconds, any origin, wrapping) and flushes when due.
void ikcp_update(ikcpcb* kcp, IUINT32 current);
// Time at which ikcp_update is next needed.
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current);
// One received datagram: 0, -1 (null, shorter than a header, wrong conv),
// -2 (length field inconsistent), -3 (unknown command). Segments before a bad
// one stay processed.
int ikcp_input(ikcpcb* kcp, const char* data, long size);
void ikcp_flush(ikcpcb* kcp);
int ikcp_peeksize(const ikcpcb* kcp);
int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const ikcpcb* kcp);
// Whether a flush would have anything to do: segments not yet acknowledged or
// not yet sent, acknowledgements or window and duplication messages to send,
// or a closed remote window to probe. While it answers 0 the clock may rest
// until the next send or input (ikcp_update first then, to bring the clock
// up to date).
int ikcp_busy(const ikcpcb* kcp);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_interval(ikcpcb* kcp, int interval);
void ikcp_log(ikcpcb* kcp, int mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*));
// Conversation id of a datagram; 0 when it is shorter than a header.
IUINT32 ikcp_getconv(const void* ptr, long size);
// Duplication count: low 8 bits of count, 0 taken as 1, above 5 as 5; a
// changed count is pushed to the peer until it acknowledges.
void ikcp_set_dup(ikcpcb* kcp, int count);

#ifdef __cplusplus
}
#endif
