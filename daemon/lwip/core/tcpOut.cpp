/*
 * Builds and sends TCP segments for a connection, taking data from a write call to the interface.
 * Writing splits bytes into segments on the connection's unsent list; the output pass sends those
 * the windows allow and moves them to the unacked list, from where the retransmit paths put them
 * back on unsent. Both lists stay ordered by sequence number, and unsent_oversize records the
 * spare bytes behind the data of the last unsent segment, so code that changes that tail must
 * update it too. Pure acknowledgments, resets, keepalives and window probes bypass the lists and
 * are built and freed at once.
 */
#include <cstring>

#include "daemon/lwip/core/tcpPriv.h"

namespace {

// Rounds up to a multiple of four: 5 gives 8, while 8 stays 8.
constexpr uint32_t round4(uint32_t v) {
    return (v + 3u) & ~3u;
}

// Each option takes a whole 32-bit word, because the header length field counts words. Window
// scale is three bytes long and is padded to four when the segment is sent.
uint16_t optlenOf(uint8_t optflags) {
    return static_cast<uint16_t>(((optflags & TF_SEG_OPTS_MSS) != 0 ? 4 : 0) +
                                 ((optflags & TF_SEG_OPTS_WND_SCALE) != 0 ? 4 : 0));
}

uint16_t segOptlen(const tcp_seg* seg) {
    return optlenOf(seg->flags);
}

// Writes the window we announce and remembers the right edge the peer now knows. A SYN's window is never
// scaled (RFC 7323); with scaling agreed every other window field carries rcv_ann_wnd >> rcv_scale.
void writeWindow(tcp_pcb* pcb, uint8_t* h, bool syn) {
    uint32_t field = pcb->rcv_ann_wnd;
    uint8_t shift = 0;
    if (!syn && (pcb->flags & TF_WND_SCALE) != 0) {
        shift = pcb->rcv_scale;
        field >>= shift;
    }
    if (field > 0xFFFFu) {
        field = 0xFFFFu;
    }
    wr16(h + 14, static_cast<uint16_t>(field));
    // The edge is built from the shifted-back field, not from rcv_ann_wnd, because the peer sees
    // only what survives the shift. With a window of 100001 and a scale of 3 the field is 12500,
    // and the edge lies 100000 past rcv_nxt.
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + (field << shift);
}

// Offset of the first data byte from the payload pointer (which may sit in front of the header while an
// earlier transmission left the IP header there).
uint16_t dataOffset(const tcp_seg* seg) {
    auto hdrOff = static_cast<uint16_t>(seg->tcphdr - static_cast<const uint8_t*>(seg->p->payload));
    return static_cast<uint16_t>(hdrOff + ((seg->tcphdr[12] >> 4) * 4));
}

// Takes over p: every failure path frees it, so callers must not free it again. On entry p holds
// the option space followed by the data, with headroom in front for the fixed header.
// Acknowledgment number, window, checksum and option bytes are left for outputSegment, since their
// values are known only when sending.
tcp_seg* createSegment(const tcp_pcb* pcb, pbuf* p, uint8_t hdrflags, uint32_t seqno, uint8_t optflags) {
    uint16_t optlen = optlenOf(optflags);
    auto* seg = static_cast<tcp_seg*>(memp_malloc(MEMP_TCP_SEG));
    if (seg == nullptr) {
        pbuf_free(p);
        return nullptr;
    }
    seg->flags = optflags;
    seg->next = nullptr;
    seg->p = p;
    // Counts data only; p->tot_len still includes the options here and grows by the fixed header
    // below.
    seg->len = static_cast<uint16_t>(p->tot_len - optlen);
    if (pbuf_add_header(p, TCP_HLEN) != 0) {
        pbuf_free(p);
        memp_free(MEMP_TCP_SEG, seg);
        return nullptr;
    }
    uint8_t* h = static_cast<uint8_t*>(p->payload);
    seg->tcphdr = h;
    wr16(h, pcb->local_port);
    wr16(h + 2, pcb->remote_port);
    wr32(h + 4, seqno);
    wr32(h + 8, 0);
    h[12] = static_cast<uint8_t>(((TCP_HLEN + optlen) / 4) << 4);
    h[13] = static_cast<uint8_t>(hdrflags & 0x3F);
    wr16(h + 14, 0);
    wr16(h + 16, 0);
    wr16(h + 18, 0);
    return seg;
}

// Allocates a buffer for length bytes, possibly with extra room so that later small writes can
// fill it without a new allocation. It grows when the caller announces more data, or when Nagle is
// on and the segment is likely to wait behind other data. The result never exceeds max_length.
pbuf* preallocPbuf(pbuf_layer layer, uint16_t length, uint16_t max_length, uint16_t* oversize,
                   const tcp_pcb* pcb, uint8_t apiflags, bool first_seg) {
    uint16_t alloc = length;
    if (length < max_length) {
        if ((apiflags & TCP_WRITE_FLAG_MORE) != 0 ||
            ((pcb->flags & TF_NODELAY) == 0 &&
             (!first_seg || pcb->unsent != nullptr || pcb->unacked != nullptr))) {
            // Counted in 32 bits: near the 16-bit limit a 16-bit sum would wrap to a tiny allocation.
            const uint32_t grown = round4(static_cast<uint32_t>(length) + TCP_OVERSIZE);
            alloc = grown < max_length ? static_cast<uint16_t>(grown) : max_length;
        }
    }
    pbuf* p = pbuf_alloc(layer, alloc, PBUF_RAM);
    if (p == nullptr) {
        return nullptr;
    }
    *oversize = static_cast<uint16_t>(p->len - length);
    // The lengths are trimmed to the real data, so the spare bytes exist only in the oversize
    // count and are not sent until a later write claims them.
    p->len = length;
    p->tot_len = length;
    return p;
}

// Makes a bare header, without options, for a segment that is never queued. Data bytes, if
// requested, are left for the caller to fill before outputControl computes the checksum.
pbuf* outputAllocHeader(tcp_pcb* pcb, uint16_t datalen, uint32_t seqno, uint8_t flags) {
    pbuf* p = pbuf_alloc(PBUF_IP, static_cast<uint16_t>(TCP_HLEN + datalen), PBUF_RAM);
    if (p == nullptr) {
        return nullptr;
    }
    auto* h = static_cast<uint8_t*>(p->payload);
    wr16(h, pcb->local_port);
    wr16(h + 2, pcb->remote_port);
    wr32(h + 4, seqno);
    wr32(h + 8, pcb->rcv_nxt);
    h[12] = (TCP_HLEN / 4) << 4;
    h[13] = flags;
    writeWindow(pcb, h, false);
    wr16(h + 16, 0);
    wr16(h + 18, 0);
    return p;
}

// Consumes p on every path, including a missing route.
err_t outputControl(tcp_pcb* pcb, pbuf* p, uint8_t ttl, uint8_t tos) {
    netif* nif = tcp_route(pcb);
    err_t err;
    if (nif == nullptr) {
        err = ERR_RTE;
    } else {
        // The checksum covers the source address, so it has to be settled before the sum is taken.
        if (ip_addr_isany(&pcb->local_ip)) {
            pcb->local_ip = nif->ip_addr;
        }
        auto* h = static_cast<uint8_t*>(p->payload);
        wr16(h + 16, tcp_checksum_field(nif, p, p->tot_len, &pcb->local_ip, &pcb->remote_ip));
        err = ip_output_if(p, &pcb->local_ip, &pcb->remote_ip, ttl, tos, IP_PROTO_TCP, nif);
    }
    pbuf_free(p);
    return err;
}

// Fills in the fields that depend on the moment of sending and hands the segment to the interface.
// The segment keeps its buffer, so the same bytes can be sent again later.
err_t outputSegment(tcp_seg* seg, tcp_pcb* pcb, netif* nif) {
    // Rewriting the header or moving the payload pointer would alter a packet the interface still
    // holds. ERR_OK makes tcp_output file the segment as sent, leaving a later retransmission to
    // repeat it.
    if (seg->p->ref != 1) {
        // An earlier transmission is still held by the interface.
        return ERR_OK;
    }
    uint8_t* h = seg->tcphdr;
    // Refreshed on every transmission, because rcv_nxt and the window may have moved since the
    // segment was queued or last sent.
    wr32(h + 8, pcb->rcv_nxt);
    writeWindow(pcb, h, (h[13] & TCP_SYN) != 0);
    uint8_t* opt = h + TCP_HLEN;
    if ((seg->flags & TF_SEG_OPTS_MSS) != 0) {
        uint16_t mss = tcp_eff_send_mss(STACK_TCP_MSS, &pcb->local_ip, &pcb->remote_ip);
        opt[0] = 2;
        opt[1] = 4;
        wr16(opt + 2, mss);
        opt += 4;
    }
    if ((seg->flags & TF_SEG_OPTS_WND_SCALE) != 0) {
        opt[0] = 1;  // NOP keeps the option list 32-bit aligned
        opt[1] = 3;
        opt[2] = 3;
        opt[3] = pcb->rcv_scale;
    }
    // A negative rtime means the retransmission timer is stopped; a running one is left alone so
    // that further segments do not postpone it.
    if (pcb->rtime < 0) {
        pcb->rtime = 0;
    }
    // Only one segment is timed at once: zero means no measurement is running, and rtseq remembers
    // which segment the running one belongs to.
    if (pcb->rttest == 0) {
        pcb->rttest = tcp_ticks;
        pcb->rtseq = seg_seqno(seg);
    }
    // Drops whatever an earlier transmission left in front of the TCP header. If a 20-byte IP
    // header is still there, diff is 20 and both lengths shrink by 20; on a first transmission
    // diff is 0.
    auto diff = static_cast<uint16_t>(h - static_cast<uint8_t*>(seg->p->payload));
    seg->p->len = static_cast<uint16_t>(seg->p->len - diff);
    seg->p->tot_len = static_cast<uint16_t>(seg->p->tot_len - diff);
    seg->p->payload = h;
    // The field must be zero while summing, or the checksum of an earlier transmission would be
    // counted in.
    wr16(h + 16, 0);
    wr16(h + 16, tcp_checksum_field(nif, seg->p, seg->p->tot_len, &pcb->local_ip, &pcb->remote_ip));
    lwip_stats.tcp_xmit++;
    return ip_output_if(seg->p, &pcb->local_ip, &pcb->remote_ip, pcb->ttl, pcb->tos, IP_PROTO_TCP, nif);
}

// Largest data length a copying write may put in one segment when the interface segments TCP for us: a
// multiple of the MSS within half the peer's largest window and the congestion window, or 0 when the
// plain MSS-sized segments apply. Only the MSS the interface MTU gives is used, since that is the size the
// device cuts large packets into.
uint16_t offloadSegmentSize(const tcp_pcb* pcb) {
    if (pcb->remote_ip.type != IPADDR_TYPE_V4) {
        return 0;
    }
    const netif* nif = tcp_route(pcb);
    // An MTU above the two headers, together with the equality test, also guarantees a nonzero MSS
    // for the modulo below.
    if (nif == nullptr || nif->gso_max <= nif->mtu || nif->mtu <= IP_HLEN + TCP_HLEN ||
        pcb->mss != nif->mtu - IP_HLEN - TCP_HLEN) {
        return 0;
    }
    // The whole segment must also fit one PBUF_RAM allocation (16-bit size with the header room).
    uint32_t cap = static_cast<uint32_t>(nif->gso_max) - IP_HLEN - TCP_HLEN;
    if (cap > 0xFFFFu - PBUF_TRANSPORT - 8) {
        cap = 0xFFFFu - PBUF_TRANSPORT - 8;
    }
    if (cap > pcb->snd_wnd_max / 2) {
        cap = pcb->snd_wnd_max / 2;
    }
    if (cap > pcb->cwnd) {
        cap = pcb->cwnd;
    }
    // With an MSS of 1460, a largest window of 64000 and a congestion window of 20000, cap falls
    // to 32000, then 20000, and is rounded down to 18980, which is 13 segments. A congestion
    // window of 2900 leaves just 1460, less than two segments, so the result is 0.
    cap -= cap % pcb->mss;
    return cap >= 2u * pcb->mss ? static_cast<uint16_t>(cap) : 0;
}

// A segment made larger than the MSS for the offload that no longer fits the window (the congestion window
// fell after a loss) is cut to the part that fits, in whole segments, so that sending never waits for a
// window that only acknowledgments of this very segment could open.
void cutOversizedHead(tcp_pcb* pcb, uint32_t wnd) {
    tcp_seg* seg = pcb->unsent;
    if (seg == nullptr || seg->len <= pcb->mss || pcb->mss == 0) {
        return;
    }
    uint32_t used = seg_seqno(seg) - pcb->lastack;
    // Nothing to do if the segment fits. If the window is already used up, the subtraction below
    // would wrap, so that case leaves here as well.
    if (used + seg->len <= wnd || used >= wnd) {
        return;
    }
    // With an MSS of 1460, nothing in flight and a window of 5000, a head of 14600 bytes is cut at
    // 4380. A failed split is ignored, and the head then stays whole.
    uint32_t room = wnd - used;
    room -= room % pcb->mss;
    if (room >= pcb->mss && room < seg->len) {
        tcp_split_unsent_seg(pcb, static_cast<uint16_t>(room));
    }
}

// Small data may go out when nothing is in flight, when Nagle is off or fast recovery is running,
// when the head is full-sized or has a successor, or when the send buffer or queue is exhausted
// and waiting could not gather more.
bool nagleAllows(const tcp_pcb* pcb) {
    return pcb->unacked == nullptr || (pcb->flags & (TF_NODELAY | TF_INFR)) != 0 ||
           (pcb->unsent != nullptr && (pcb->unsent->next != nullptr || pcb->unsent->len >= pcb->mss)) ||
           pcb->snd_buf == 0 || pcb->snd_queuelen >= pcb->snd_queuelen_max;
}

}  // namespace

namespace {

// lend returns a buffer reference for the given range, which the caller then owns, or null on
// failure; owner is passed back to it unchanged.
struct Lender {
    tcp_lend_fn lend;
    void* owner;
};

// Data for a new segment: copied into a buffer of its own (with room to grow), or a lent link behind an
// empty header buffer.
pbuf* segmentData(const uint8_t* data, uint16_t seglen, uint16_t max_length, uint16_t* oversize,
                  const tcp_pcb* pcb, uint8_t apiflags, bool first_seg, const Lender* lender) {
    if (lender == nullptr) {
        pbuf* p = preallocPbuf(PBUF_TRANSPORT, seglen, max_length, oversize, pcb, apiflags, first_seg);
        if (p != nullptr) {
            std::memcpy(p->payload, data, seglen);
        }
        return p;
    }
    // Holds no data, but supplies the headroom in which createSegment places the TCP header, so
    // nothing is written in front of the lent bytes.
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 0, PBUF_RAM);
    if (p == nullptr) {
        return nullptr;
    }
    pbuf* lent = lender->lend(lender->owner, data, seglen);
    if (lent == nullptr) {
        pbuf_free(p);
        return nullptr;
    }
    // The lent reference passes into the chain, so freeing p from here on releases both. Oversize
    // becomes zero because a later write must not append behind lent memory.
    pbuf_cat(p, lent);
    *oversize = 0;
    return p;
}

// Works in two phases. First every buffer and segment is allocated using local variables, then the
// results are attached to the connection. A failure in the first phase therefore leaves the queue,
// sequence numbers and buffer counts as they were, with only TF_NAGLEMEMERR set. Bytes fill the
// tail's spare room first, then an extra buffer on the tail, then new segments.
err_t writeData(tcp_pcb* pcb, const void* arg, uint16_t len, uint8_t apiflags, const Lender* lender) {
    if (pcb == nullptr || arg == nullptr) {
        return ERR_ARG;
    }
    if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT &&
        pcb->state != SYN_RCVD) {
        return ERR_CONN;
    }
    if (len == 0) {
        return ERR_OK;
    }
    if (len > pcb->snd_buf || pcb->snd_queuelen >= pcb->snd_queuelen_max) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    const auto* data = static_cast<const uint8_t*>(arg);
    uint16_t mss_local =
        static_cast<uint16_t>(pcb->mss < pcb->snd_wnd_max / 2 ? pcb->mss : pcb->snd_wnd_max / 2);
    // A largest window of 0 or 1 halves to zero, and a zero segment size would keep the loop below
    // from advancing.
    if (mss_local == 0) {
        mss_local = pcb->mss;
    }
    if (uint16_t big = offloadSegmentSize(pcb); big != 0) {
        mss_local = big;
    }
    uint16_t queuelen = pcb->snd_queuelen;
    uint16_t pos = 0;
    uint16_t oversize = pcb->unsent_oversize;
    uint16_t oversize_used = 0;
    pbuf* concat_p = nullptr;
    tcp_seg* last_unsent = nullptr;
    tcp_seg* queue = nullptr;
    tcp_seg* prev_seg = nullptr;
    tcp_seg* seg = nullptr;

    if (pcb->unsent != nullptr) {
        for (last_unsent = pcb->unsent; last_unsent->next != nullptr; last_unsent = last_unsent->next) {
        }
        // Can be negative when the tail was built with a larger limit: a tail of 18980 bytes
        // against a current 1460 gives -17520, which is treated as no room.
        int32_t space = static_cast<int32_t>(mss_local) - (last_unsent->len + segOptlen(last_unsent));
        if (space < 0) {
            space = 0;
        }
        if (oversize > 0) {
            uint16_t used = oversize;
            if (used > len) {
                used = len;
            }
            if (used > space) {
                used = static_cast<uint16_t>(space);
            }
            // Only planned here; the copy waits until nothing can fail any more.
            oversize_used = used;
            pos = static_cast<uint16_t>(pos + used);
            oversize = static_cast<uint16_t>(oversize - used);
            space -= used;
        }
        // A tail without data, such as a queued SYN or FIN, is not extended.
        if (pos < len && space > 0 && last_unsent->len > 0) {
            uint16_t seglen = static_cast<uint16_t>(space < len - pos ? space : len - pos);
            if (lender != nullptr) {
                concat_p = lender->lend(lender->owner, data + pos, seglen);
            } else {
                concat_p = preallocPbuf(PBUF_RAW, seglen, static_cast<uint16_t>(space), &oversize, pcb,
                                        apiflags, true);
                if (concat_p != nullptr) {
                    std::memcpy(concat_p->payload, data + pos, seglen);
                }
            }
            if (concat_p == nullptr) {
                goto memerr;
            }
            pos = static_cast<uint16_t>(pos + seglen);
            queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(concat_p));
        }
    }
    while (pos < len) {
        uint16_t left = static_cast<uint16_t>(len - pos);
        uint16_t seglen = left < mss_local ? left : mss_local;
        pbuf* p =
            segmentData(data + pos, seglen, mss_local, &oversize, pcb, apiflags, queue == nullptr, lender);
        if (p == nullptr) {
            goto memerr;
        }
        queuelen = static_cast<uint16_t>(queuelen + pbuf_clen(p));
        if (queuelen > pcb->snd_queuelen_max) {
            pbuf_free(p);
            goto memerr;
        }
        // pos already includes the bytes planned for the tail. With snd_lbb at 1000, 3000 bytes to
        // write, 500 going to the tail and a limit of 1460, the new segments start at 1500 and
        // 2960.
        seg = createSegment(pcb, p, 0, pcb->snd_lbb + pos, 0);
        if (seg == nullptr) {
            goto memerr;
        }
        if (queue == nullptr) {
            queue = seg;
        } else {
            prev_seg->next = seg;
        }
        prev_seg = seg;
        pos = static_cast<uint16_t>(pos + seglen);
    }
    // Must come before concat_p is attached: the spare room is behind the tail's current last
    // buffer, and these bytes precede those in concat_p. Each buffer in the chain counts itself
    // and its successors in tot_len, so all of them grow.
    if (oversize_used > 0) {
        pbuf* p = last_unsent->p;
        while (p->next != nullptr) {
            p->tot_len = static_cast<uint16_t>(p->tot_len + oversize_used);
            p = p->next;
        }
        std::memcpy(static_cast<uint8_t*>(p->payload) + p->len, data, oversize_used);
        p->len = static_cast<uint16_t>(p->len + oversize_used);
        p->tot_len = static_cast<uint16_t>(p->tot_len + oversize_used);
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + oversize_used);
    }
    pcb->unsent_oversize = oversize;
    // The chain takes over the reference to concat_p, whose tot_len still covers just the added
    // part.
    if (concat_p != nullptr) {
        pbuf_cat(last_unsent->p, concat_p);
        last_unsent->len = static_cast<uint16_t>(last_unsent->len + concat_p->tot_len);
    }
    if (last_unsent == nullptr) {
        pcb->unsent = queue;
    } else {
        last_unsent->next = queue;
    }
    pcb->snd_lbb += len;
    pcb->snd_buf -= len;
    pcb->snd_queuelen = queuelen;
    // Push marks the last new segment of a finished write. When everything fitted into the
    // existing tail, seg is null and the flags stay as they are.
    if (seg != nullptr && (apiflags & TCP_WRITE_FLAG_MORE) == 0) {
        seg_set_flags(seg, static_cast<uint8_t>(seg_flags(seg) | TCP_PSH));
    }
    return ERR_OK;
memerr:
    // Lets the next output pass send small segments despite Nagle, which can free memory for
    // another attempt.
    pcb->flags |= TF_NAGLEMEMERR;
    if (concat_p != nullptr) {
        pbuf_free(concat_p);
    }
    tcp_segs_free(queue);
    return ERR_MEM;
}

}  // namespace

// Copies the data whatever the copy flag in apiflags says, so the caller may reuse its buffer on
// return.
err_t tcp_write(tcp_pcb* pcb, const void* arg, uint16_t len, uint8_t apiflags) {
    return writeData(pcb, arg, len, apiflags, nullptr);
}

// Lends data only when large offload segments apply, and otherwise falls back to copying. Even
// with a lender, the first bytes may be copied into the tail's spare room, so the first lent range
// need not start at data.
err_t tcp_write_lent(tcp_pcb* pcb, const void* data, uint16_t len, uint8_t apiflags, tcp_lend_fn lend,
                     void* owner) {
    if (lend == nullptr || offloadSegmentSize(pcb) == 0) {
        return writeData(pcb, data, len, static_cast<uint8_t>(apiflags | TCP_WRITE_FLAG_COPY), nullptr);
    }
    const Lender lender{lend, owner};
    return writeData(pcb, data, len, apiflags, &lender);
}

err_t tcp_enqueue_flags(tcp_pcb* pcb, uint8_t flags) {
    // A FIN is exempt from the queue limit, so a full queue does not stop the connection from
    // closing.
    if ((flags & TCP_FIN) == 0 && pcb->snd_queuelen >= pcb->snd_queuelen_max) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    uint8_t optflags = 0;
    if ((flags & TCP_SYN) != 0) {
        optflags = TF_SEG_OPTS_MSS;
        if ((pcb->flags & TF_WND_SCALE) != 0) {
            optflags |= TF_SEG_OPTS_WND_SCALE;
        }
    }
    uint16_t optlen = optlenOf(optflags);
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, optlen, PBUF_RAM);
    if (p == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    tcp_seg* seg = createSegment(pcb, p, flags, pcb->snd_lbb, optflags);
    // createSegment has already freed p.
    if (seg == nullptr) {
        pcb->flags |= TF_NAGLEMEMERR;
        return ERR_MEM;
    }
    if (pcb->unsent == nullptr) {
        pcb->unsent = seg;
    } else {
        tcp_seg* u = pcb->unsent;
        while (u->next != nullptr) {
            u = u->next;
        }
        u->next = seg;
    }
    // The new tail was allocated at its exact size, so spare room recorded for the previous tail
    // no longer applies.
    pcb->unsent_oversize = 0;
    // SYN and FIN each occupy one sequence number although they carry no data.
    if ((flags & (TCP_SYN | TCP_FIN)) != 0) {
        pcb->snd_lbb++;
    }
    if ((flags & TCP_FIN) != 0) {
        pcb->flags |= TF_FIN;
    }
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
    return ERR_OK;
}

err_t tcp_send_fin(tcp_pcb* pcb) {
    if (pcb->unsent != nullptr) {
        tcp_seg* last = pcb->unsent;
        while (last->next != nullptr) {
            last = last->next;
        }
        // The FIN can ride on the last waiting segment, which saves a packet. A tail that already
        // carries SYN, FIN or RST needs a separate segment instead.
        if ((seg_flags(last) & (TCP_SYN | TCP_FIN | TCP_RST)) == 0) {
            seg_set_flags(last, static_cast<uint8_t>(seg_flags(last) | TCP_FIN));
            pcb->flags |= TF_FIN;
            return ERR_OK;
        }
    }
    return tcp_enqueue_flags(pcb, TCP_FIN);
}

// Acknowledges at once without touching the queue. On failure both acknowledgment flags are set so
// that a later pass tries again; they are cleared only after a successful send.
err_t tcp_send_empty_ack(tcp_pcb* pcb) {
    pbuf* p = outputAllocHeader(pcb, 0, pcb->snd_nxt, TCP_ACK);
    if (p == nullptr) {
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
        return ERR_BUF;
    }
    err_t err = outputControl(pcb, p, pcb->ttl, pcb->tos);
    if (err != ERR_OK) {
        pcb->flags |= TF_ACK_DELAY | TF_ACK_NOW;
    } else {
        pcb->flags = static_cast<uint16_t>(pcb->flags & ~(TF_ACK_DELAY | TF_ACK_NOW));
    }
    return err;
}

// Works without a connection: pcb may be null, and addresses, ports and numbers all come from the
// arguments. If no buffer or route is found, the reset is silently dropped.
void tcp_rst(const tcp_pcb* pcb, uint32_t seqno, uint32_t ackno, const ip_addr_t* local_ip,
             const ip_addr_t* remote_ip, uint16_t local_port, uint16_t remote_port) {
    pbuf* p = pbuf_alloc(PBUF_IP, TCP_HLEN, PBUF_RAM);
    if (p == nullptr) {
        return;
    }
    auto* h = static_cast<uint8_t*>(p->payload);
    wr16(h, local_port);
    wr16(h + 2, remote_port);
    wr32(h + 4, seqno);
    wr32(h + 8, ackno);
    h[12] = (TCP_HLEN / 4) << 4;
    h[13] = TCP_RST | TCP_ACK;
    // No connection to announce a window for: the 16-bit view of the window new connections get.
    wr16(h + 14, static_cast<uint16_t>(tcp_get_wnd() < 0xFFFFu ? tcp_get_wnd() : 0xFFFFu));
    wr16(h + 16, 0);
    wr16(h + 18, 0);
    // A connection bound to an interface answers through it; otherwise the addresses choose the
    // route.
    netif* nif = (pcb != nullptr && pcb->netif_idx != 0) ? netif_get_by_index(pcb->netif_idx)
                                                         : ip_route(local_ip, remote_ip);
    if (nif != nullptr) {
        wr16(h + 16, tcp_checksum_field(nif, p, p->tot_len, local_ip, remote_ip));
        ip_output_if(p, local_ip, remote_ip, IP_DEFAULT_TTL, 0, IP_PROTO_TCP, nif);
    }
    pbuf_free(p);
}

// Sends from the head of unsent while segments fit the smaller of the peer's window and the
// congestion window. Does nothing while this connection is the one being handled by input, so its
// segments stay queued for a later call.
err_t tcp_output(tcp_pcb* pcb) {
    if (tcp_input_pcb == pcb) {
        return ERR_OK;
    }
    uint32_t wnd = pcb->snd_wnd < pcb->cwnd ? pcb->snd_wnd : pcb->cwnd;
    tcp_seg* seg = pcb->unsent;
    if (seg == nullptr) {
        if ((pcb->flags & TF_ACK_NOW) != 0) {
            return tcp_send_empty_ack(pcb);
        }
        goto output_done;
    }
    {
        netif* nif = tcp_route(pcb);
        if (nif == nullptr) {
            return ERR_RTE;
        }
        if (ip_addr_isany(&pcb->local_ip)) {
            const ip_addr_t* l = ip_netif_get_local_ip(nif, &pcb->remote_ip);
            if (l == nullptr) {
                return ERR_RTE;
            }
            pcb->local_ip = *l;
        }
        // A cut shortens the head in place and inserts the rest behind it, so seg still points to
        // the head afterwards.
        cutOversizedHead(pcb, wnd);
        // Measures the segment's end from the last acknowledged byte in wrapping 32-bit
        // arithmetic. With lastack 5000, a segment at 6460 of 1460 bytes ends at 2920 and does not
        // fit a window of 2900.
        if (seg_seqno(seg) - pcb->lastack + seg->len > wnd) {
            // Probing starts only if the peer's window is the limit and nothing is in flight.
            // Otherwise outstanding data will bring acknowledgments, and with them window updates,
            // without probes.
            if (wnd == pcb->snd_wnd && pcb->unacked == nullptr && pcb->persist_backoff == 0) {
                pcb->persist_cnt = 0;
                pcb->persist_backoff = 1;
                pcb->persist_probe = 0;
            }
            if ((pcb->flags & TF_ACK_NOW) != 0) {
                return tcp_send_empty_ack(pcb);
            }
            goto output_done;
        }
        pcb->persist_backoff = 0;
        tcp_seg* useg = pcb->unacked;
        // Finds the end of unacked once, so that segments sent in order can be appended without
        // walking the list again.
        if (useg != nullptr) {
            while (useg->next != nullptr) {
                useg = useg->next;
            }
        }
        while (seg != nullptr && seg_seqno(seg) - pcb->lastack + seg->len <= wnd) {
            // A failed allocation or a queued FIN overrides Nagle, since holding data back would
            // then gain nothing.
            if (!nagleAllows(pcb) && (pcb->flags & (TF_NAGLEMEMERR | TF_FIN)) == 0) {
                break;
            }
            // In SYN_SENT nothing has been received from the peer yet, so there is no number to
            // acknowledge.
            if (pcb->state != SYN_SENT) {
                seg_set_flags(seg, static_cast<uint8_t>(seg_flags(seg) | TCP_ACK));
            }
            err_t err = outputSegment(seg, pcb, nif);
            // The segment is still the head of unsent at this point, so a failed send loses
            // nothing and the next pass starts with it.
            if (err != ERR_OK) {
                pcb->flags |= TF_NAGLEMEMERR;
                return err;
            }
            pcb->unsent = seg->next;
            if (pcb->state != SYN_SENT) {
                pcb->flags = static_cast<uint16_t>(pcb->flags & ~(TF_ACK_DELAY | TF_ACK_NOW));
            }
            uint32_t snd_nxt = seg_seqno(seg) + TCP_TCPLEN(seg);
            // A retransmission ends at or below snd_nxt and must not pull it back.
            if (TCP_SEQ_LT(pcb->snd_nxt, snd_nxt)) {
                pcb->snd_nxt = snd_nxt;
            }
            if (TCP_TCPLEN(seg) > 0) {
                seg->next = nullptr;
                if (pcb->unacked == nullptr) {
                    pcb->unacked = seg;
                    useg = seg;
                } else if (TCP_SEQ_LT(seg_seqno(seg), seg_seqno(useg))) {
                    // A retransmitted segment may precede others already in flight, so it is
                    // inserted by sequence number. useg stays valid because the list's end does
                    // not change.
                    tcp_seg** cur = &pcb->unacked;
                    while (*cur != nullptr && TCP_SEQ_LT(seg_seqno(*cur), seg_seqno(seg))) {
                        cur = &(*cur)->next;
                    }
                    seg->next = *cur;
                    *cur = seg;
                } else {
                    useg->next = seg;
                    useg = seg;
                }
            } else {
                // A segment that occupies no sequence space will never be acknowledged, so keeping
                // it would leave it on the list.
                tcp_seg_free(seg);
            }
            // The next head may be oversized too, so it is cut before the loop tests whether it
            // fits.
            cutOversizedHead(pcb, wnd);
            seg = pcb->unsent;
        }
    }
output_done:
    if (pcb->unsent == nullptr) {
        pcb->unsent_oversize = 0;
    }
    pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_NAGLEMEMERR);
    return ERR_OK;
}

// Moves everything in flight back to unsent, but sends nothing. All buffers are checked before any
// list is changed, so a segment still held by the interface leaves the connection untouched.
err_t tcp_rexmit_rto_prepare(tcp_pcb* pcb) {
    if (pcb->unacked == nullptr) {
        return ERR_VAL;
    }
    tcp_seg* seg = pcb->unacked;
    for (; seg->next != nullptr; seg = seg->next) {
        if (seg->p->ref != 1) {
            return ERR_VAL;
        }
    }
    if (seg->p->ref != 1) {
        return ERR_VAL;
    }
    // The tail will then be a segment that was already sent, which later writes must not extend.
    // If unsent has segments, its tail and spare room remain the same.
    if (pcb->unsent == nullptr) {
        pcb->unsent_oversize = 0;
    }
    // seg is the last unacked segment, and unacked data precedes unsent data, so joining the lists
    // here keeps the order.
    seg->next = pcb->unsent;
    pcb->unsent = pcb->unacked;
    pcb->unacked = nullptr;
    pcb->flags |= TF_RTO;
    pcb->rto_end = seg_seqno(seg) + TCP_TCPLEN(seg);
    // A reply to data sent twice cannot be matched to one of the sendings, so the running time
    // measurement is dropped.
    pcb->rttest = 0;
    return ERR_OK;
}

void tcp_rexmit_rto_commit(tcp_pcb* pcb) {
    lwip_stats.tcp_rexmit++;
    // Stops at 255 instead of wrapping to zero, which would look like a fresh start.
    if (pcb->nrtx < 0xFF) {
        ++pcb->nrtx;
    }
    tcp_output(pcb);
}

void tcp_rexmit_rto(tcp_pcb* pcb) {
    if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) {
        tcp_rexmit_rto_commit(pcb);
    }
}

// Requeues only the oldest unacked segment and leaves the sending to a later tcp_output.
err_t tcp_rexmit(tcp_pcb* pcb) {
    if (pcb->unacked == nullptr) {
        return ERR_VAL;
    }
    tcp_seg* seg = pcb->unacked;
    if (seg->p->ref != 1) {
        return ERR_VAL;
    }
    pcb->unacked = seg->next;
    tcp_seg** cur = &pcb->unsent;
    while (*cur != nullptr && TCP_SEQ_LT(seg_seqno(*cur), seg_seqno(seg))) {
        cur = &(*cur)->next;
    }
    seg->next = *cur;
    *cur = seg;
    // The segment became the tail, and an already sent segment must not be extended by later
    // writes.
    if (seg->next == nullptr) {
        pcb->unsent_oversize = 0;
    }
    if (pcb->nrtx < 0xFF) {
        ++pcb->nrtx;
    }
    pcb->rttest = 0;
    lwip_stats.tcp_rexmit++;
    return ERR_OK;
}

// Runs once per recovery: TF_INFR blocks a second entry until it is cleared elsewhere.
void tcp_rexmit_fast(tcp_pcb* pcb) {
    if (pcb->unacked != nullptr && (pcb->flags & TF_INFR) == 0) {
        if (tcp_rexmit(pcb) == ERR_OK) {
            uint32_t eff = pcb->cwnd < pcb->snd_wnd ? pcb->cwnd : pcb->snd_wnd;
            pcb->ssthresh = eff >> 1;
            if (pcb->ssthresh < 2u * pcb->mss) {
                pcb->ssthresh = 2u * pcb->mss;
            }
            // The extra three segments stand for those whose duplicate acknowledgments show they
            // have left the network. With an MSS of 1460, a congestion window of 20000 and a
            // larger peer window, ssthresh becomes 10000 and cwnd 14380.
            pcb->cwnd = pcb->ssthresh + 3u * pcb->mss;
            pcb->flags |= TF_INFR;
            pcb->rtime = 0;
        }
    }
}

// Uses a sequence number just below snd_nxt, which the peer has normally received already, so it
// answers with an acknowledgment without taking in new data.
err_t tcp_keepalive(tcp_pcb* pcb) {
    pbuf* p = outputAllocHeader(pcb, 0, pcb->snd_nxt - 1, TCP_ACK);
    if (p == nullptr) {
        return ERR_MEM;
    }
    return outputControl(pcb, p, pcb->ttl, 0);
}

// Sends the first byte of the head segment, or its FIN if it has no data, to make the peer report
// its window. The head stays on unsent and is later sent in full. The probe is counted even if no
// buffer is available.
err_t tcp_zero_window_probe(tcp_pcb* pcb) {
    tcp_seg* seg = pcb->unsent;
    if (seg == nullptr) {
        return ERR_OK;
    }
    if (pcb->persist_probe < 0xFF) {
        ++pcb->persist_probe;
    }
    bool is_fin = (seg_flags(seg) & TCP_FIN) != 0 && seg->len == 0;
    uint16_t len = is_fin ? 0 : 1;
    pbuf* p = outputAllocHeader(pcb, len, seg_seqno(seg),
                                is_fin ? static_cast<uint8_t>(TCP_ACK | TCP_FIN) : TCP_ACK);
    if (p == nullptr) {
        return ERR_MEM;
    }
    if (!is_fin) {
        uint8_t b = 0;
        pbuf_copy_partial(seg->p, &b, 1, dataOffset(seg));
        static_cast<uint8_t*>(p->payload)[TCP_HLEN] = b;
    }
    // The peer may accept the probed byte, so snd_nxt has to cover it for that acknowledgment to
    // be within what was sent.
    uint32_t snd_nxt = seg_seqno(seg) + 1;
    if (TCP_SEQ_LT(pcb->snd_nxt, snd_nxt)) {
        pcb->snd_nxt = snd_nxt;
    }
    return outputControl(pcb, p, pcb->ttl, 0);
}

// Shortens the head of unsent to split data bytes and copies the rest into a new segment behind
// it. Cutting 14600 bytes at 4380 leaves 10220 for the new segment, whose sequence number is 4380
// higher. The head is changed only after every allocation has succeeded. A head that is already
// short enough counts as success.
err_t tcp_split_unsent_seg(tcp_pcb* pcb, uint16_t split) {
    tcp_seg* useg = pcb->unsent;
    if (useg == nullptr) {
        return ERR_MEM;
    }
    if (split == 0) {
        return ERR_VAL;
    }
    if (useg->len <= split) {
        return ERR_OK;
    }
    uint16_t remainder = static_cast<uint16_t>(useg->len - split);
    uint8_t split_flags = seg_flags(useg);
    uint8_t remainder_flags = 0;
    // Push and FIN apply to the end of the data, so they move to the second part; a FIN left on
    // the first would end the stream too early.
    if ((split_flags & TCP_PSH) != 0) {
        split_flags = static_cast<uint8_t>(split_flags & ~TCP_PSH);
        remainder_flags |= TCP_PSH;
    }
    if ((split_flags & TCP_FIN) != 0) {
        split_flags = static_cast<uint8_t>(split_flags & ~TCP_FIN);
        remainder_flags |= TCP_FIN;
    }
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, remainder, PBUF_RAM);
    if (p == nullptr) {
        return ERR_MEM;
    }
    uint16_t offset = static_cast<uint16_t>(dataOffset(useg) + split);
    if (pbuf_copy_partial(useg->p, p->payload, remainder, offset) != remainder) {
        pbuf_free(p);
        return ERR_MEM;
    }
    tcp_seg* seg = createSegment(pcb, p, remainder_flags, seg_seqno(useg) + split, 0);
    if (seg == nullptr) {
        return ERR_MEM;
    }
    useg->len = static_cast<uint16_t>(useg->len - remainder);
    seg_set_flags(useg, split_flags);
    // Trimming can release whole buffers from the chain, so the old count is removed before it and
    // the new one added after.
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen - pbuf_clen(useg->p));
    pbuf_realloc(useg->p, static_cast<uint16_t>(useg->p->tot_len - remainder));
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(useg->p));
    pcb->snd_queuelen = static_cast<uint16_t>(pcb->snd_queuelen + pbuf_clen(seg->p));
    seg->next = useg->next;
    useg->next = seg;
    // The new segment is now the tail and has no spare room. If other segments follow, the
    // recorded spare room still belongs to the last of them.
    if (seg->next == nullptr) {
        pcb->unsent_oversize = 0;
    }
    return ERR_OK;
}
