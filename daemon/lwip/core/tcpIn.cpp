/*
 * Takes one received TCP segment from header check to application callbacks. tcp_input parses the
 * header into file-level variables, finds the matching connection, time-wait block or listener,
 * and hands the segment to tcp_process, tcp_timewait_input or listenInput. tcp_process drives the
 * state machine and calls tcp_receive, which handles acknowledgments, the send queues and incoming
 * data, and leaves its results in recv_flags, recv_data and recv_acked. tcp_input then turns those
 * results into the sent, receive and error callbacks and finally calls tcp_output. The shared
 * variables describe a single segment, so processing one segment must finish before the next
 * begins.
 */
#include <cstring>

#include "daemon/lwip/core/tcpPriv.h"

// Asks for the current block to be freed while tcp_input still holds a pointer to it. pcbGone does
// the freeing once the callback has returned.
uint8_t tcp_recv_flags_closed_request = 0;

namespace {

// These bits belong in recv_flags. Their values coincide with TF_CLOSEPEND, TF_RXCLOSED and TF_FIN
// of pcb->flags, so testing one against the wrong variable compiles and gives a wrong answer.
constexpr uint8_t TF_RESET = 0x08;
constexpr uint8_t TF_CLOSED = 0x10;
constexpr uint8_t TF_GOT_FIN = 0x20;

// State of the segment being processed.
tcp_seg inseg;
uint8_t* tcphdr = nullptr;
uint16_t tcphdr_optlen = 0;
// The header length field is 4 bits counting 4-byte words, so a header has at most 15 * 4 = 60
// bytes, and 60 - 20 leaves 40 for options.
uint8_t opts[40];
uint32_t seqno = 0;
uint32_t ackno = 0;
uint16_t tcpwnd = 0;
uint8_t flags = 0;
uint16_t tcplen = 0;
uint8_t recv_flags = 0;
// In-order data waiting for the receive callback. It owns its chain: whoever passes the chain on
// sets this to null, and what remains at the end of tcp_input is freed there.
pbuf* recv_data = nullptr;
uint32_t recv_acked = 0;  // one ACK may cover more than 16 bits of data once windows are scaled
uint16_t cur_sport = 0;
uint16_t cur_dport = 0;

// True once the block under processing no longer exists (freed by a callback or by a delayed close).
bool pcbGone(tcp_pcb* pcb) {
    if (tcp_input_pcb_freed != 0) {
        return true;
    }
    // This test has a side effect: a requested close is carried out here by returning the block to
    // its pool. The request is cleared and tcp_input_pcb_freed set, so a second call reports the
    // block gone without freeing it twice.
    if (tcp_recv_flags_closed_request != 0) {
        tcp_recv_flags_closed_request = 0;
        tcp_input_pcb_freed = 1;
        memp_free(MEMP_TCP_PCB, pcb);
        return true;
    }
    return false;
}

err_t callRecv(tcp_pcb* pcb, pbuf* p) {
    // The default handler stands in when the application set none, so callers need not check. A
    // null p tells the receiver that the peer has finished sending.
    tcp_recv_fn recv = pcb->recv != nullptr ? pcb->recv : tcp_recv_null;
    return recv(pcb->callback_arg, pcb, p, ERR_OK);
}

void parseopt(tcp_pcb* pcb) {
    uint16_t i = 0;
    while (i < tcphdr_optlen) {
        uint8_t kind = opts[i];
        // Kind 0 ends the option list and kind 1 is a single padding byte without a length field;
        // the other kinds carry a length in their second byte.
        if (kind == 0) {
            return;
        }
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= tcphdr_optlen) {
            return;
        }
        uint8_t len = opts[i + 1];
        // The length includes the kind and length bytes, so less than 2 is malformed, and a length
        // of 0 would keep the loop on the same option forever. Options read before the malformed
        // one stay in effect.
        if (len < 2 || i + len > tcphdr_optlen) {
            return;
        }
        if (kind == 2 && len == 4 && (flags & TCP_SYN) != 0) {
            uint16_t mss = rd16(opts + i + 2);
            // The peer's value can lower our segment size but not raise it above STACK_TCP_MSS. A
            // value of 0 is replaced as well, since no data could be sent with it.
            pcb->mss = (mss > STACK_TCP_MSS || mss == 0) ? STACK_TCP_MSS : mss;
        }
        // Window scaling is agreed on the SYN alone (RFC 7323): the peer's shift applies to its windows,
        // ours to what we announce, and only then may our window exceed 16 bits.
        if (kind == 3 && len == 3 && (flags & TCP_SYN) != 0 && pcb->state == SYN_RCVD &&
            (pcb->flags & TF_WND_SCALE) == 0) {
            // Shifts above 14 are used as 14, the RFC 7323 maximum. The TF_WND_SCALE test in the
            // condition means a repeated SYN does not reset the receive window.
            uint8_t shift = opts[i + 2];
            pcb->snd_scale = shift > 14 ? 14 : shift;
            pcb->flags |= TF_WND_SCALE;
            pcb->rcv_wnd_max = tcp_get_wnd();
            pcb->rcv_scale = tcp_wnd_scale_for(pcb->rcv_wnd_max);
            pcb->rcv_wnd = pcb->rcv_wnd_max;
            pcb->rcv_ann_wnd = pcb->rcv_wnd_max;
        }
        i = static_cast<uint16_t>(i + len);
    }
}

// Queued received segments keep only their data in the chain, so the chain length is the data length.
void cutToLength(tcp_seg* seg, uint16_t len) {
    seg->len = len;
    // The pbuf chain is shortened along with len, because takeQueuedInOrder delivers the chain
    // itself and not len bytes of it.
    pbuf_realloc(seg->p, len);
}

void clearFin(tcp_seg* seg) {
    seg_set_flags(seg, static_cast<uint8_t>(seg_flags(seg) & ~TCP_FIN));
}

void oosInsert(tcp_seg* cseg, tcp_seg* next) {
    // Links cseg in front of next and removes the overlap. Nothing can follow a FIN, so if cseg
    // carries one, the rest of the queue is dropped.
    if ((seg_flags(cseg) & TCP_FIN) != 0) {
        tcp_segs_free(next);
        next = nullptr;
    } else {
        // Segments that cseg covers completely are freed, and a FIN on one of them passes to cseg.
        // With cseg at 1000 for 500 bytes, a segment at 1200 for 100 ends at 1300, before 1500,
        // and goes.
        while (next != nullptr && TCP_SEQ_GEQ(seg_seqno(cseg) + cseg->len, seg_seqno(next) + next->len)) {
            if ((seg_flags(next) & TCP_FIN) != 0) {
                seg_set_flags(cseg, static_cast<uint8_t>(seg_flags(cseg) | TCP_FIN));
            }
            tcp_seg* old = next;
            next = next->next;
            tcp_seg_free(old);
        }
        // A partly covered neighbour stays whole and cseg gives up its tail. With cseg at 1000 for
        // 500 bytes and next at 1400, cseg is cut to 400 bytes.
        if (next != nullptr && TCP_SEQ_GT(seg_seqno(cseg) + cseg->len, seg_seqno(next))) {
            cutToLength(cseg, static_cast<uint16_t>(seg_seqno(next) - seg_seqno(cseg)));
        }
    }
    cseg->next = next;
}

// A queued segment never reaches past the receive window, so in-order delivery cannot overdraw it.
void cutToWindow(tcp_pcb* pcb, tcp_seg* seg) {
    uint32_t right = pcb->rcv_nxt + pcb->rcv_wnd;
    uint32_t s = seg_seqno(seg);
    if (TCP_SEQ_GT(s + TCP_TCPLEN(seg), right)) {
        // The FIN is the last unit of the segment, so it falls outside the window first. It is
        // dropped rather than kept at a wrong position; the peer sends it again.
        if ((seg_flags(seg) & TCP_FIN) != 0) {
            clearFin(seg);
        }
        uint32_t room = TCP_SEQ_GT(right, s) ? right - s : 0;
        cutToLength(seg, static_cast<uint16_t>(room));
    }
}

tcp_seg* copyInseg(tcp_pcb* pcb) {
    // The queue needs its own segment, since inseg is reused for the next one. Null means no
    // memory: callers then leave the queue as it was and rely on the peer's retransmission.
    tcp_seg* c = tcp_seg_copy(&inseg);
    if (c != nullptr) {
        c->next = nullptr;
        cutToWindow(pcb, c);
    }
    return c;
}

void queueOutOfSequence(tcp_pcb* pcb) {
    // The queue is kept in sequence order without overlapping data. The new segment goes to one of
    // four places: replacing one with the same start, before the first, between two, or after the
    // last. oosInsert then clears overlap with the segments that follow, while overlap with the
    // one before is cut here.
    if (pcb->ooseq == nullptr) {
        pcb->ooseq = copyInseg(pcb);
        return;
    }
    tcp_seg* prev = nullptr;
    for (tcp_seg* next = pcb->ooseq; next != nullptr; next = next->next) {
        uint32_t ns = seg_seqno(next);
        if (seqno == ns) {
            // Of two segments with the same start the longer one is kept. A duplicate that brings
            // no more data changes nothing.
            if (inseg.len > next->len) {
                tcp_seg* cseg = copyInseg(pcb);
                if (cseg != nullptr) {
                    if (prev != nullptr) {
                        prev->next = cseg;
                    } else {
                        pcb->ooseq = cseg;
                    }
                    oosInsert(cseg, next);
                }
            }
            return;
        }
        if (prev == nullptr) {
            if (TCP_SEQ_LT(seqno, ns)) {
                tcp_seg* cseg = copyInseg(pcb);
                if (cseg != nullptr) {
                    pcb->ooseq = cseg;
                    oosInsert(cseg, next);
                }
                return;
            }
        } else if (TCP_SEQ_BETWEEN(seqno, seg_seqno(prev) + 1, ns - 1)) {
            tcp_seg* cseg = copyInseg(pcb);
            if (cseg != nullptr) {
                // The earlier segment gives up its tail to the new one. With prev at 1000 for 500
                // bytes and the new segment at 1300, prev is cut to 300.
                if (TCP_SEQ_GT(seg_seqno(prev) + prev->len, seqno)) {
                    cutToLength(prev, static_cast<uint16_t>(seqno - seg_seqno(prev)));
                }
                prev->next = cseg;
                oosInsert(cseg, next);
            }
            return;
        }
        if (next->next == nullptr && TCP_SEQ_GT(seqno, ns)) {
            // The last queued segment already ends the stream, so data that starts after it has no
            // place in the queue.
            if ((seg_flags(next) & TCP_FIN) != 0) {
                return;
            }
            tcp_seg* cseg = copyInseg(pcb);
            if (cseg != nullptr) {
                if (TCP_SEQ_GT(ns + next->len, seqno)) {
                    cutToLength(next, static_cast<uint16_t>(seqno - ns));
                }
                next->next = cseg;
            }
            return;
        }
        prev = next;
    }
}

void shrinkWindow(tcp_pcb* pcb, uint32_t by) {
    // Stops at zero, because an unsigned window that went below it would wrap to a huge value.
    pcb->rcv_wnd = by >= pcb->rcv_wnd ? 0 : pcb->rcv_wnd - by;
}

// The peer's window in bytes: never scaled on a SYN.
uint32_t peerWindow(const tcp_pcb* pcb) {
    if ((flags & TCP_SYN) != 0 || (pcb->flags & TF_WND_SCALE) == 0) {
        return tcpwnd;
    }
    return static_cast<uint32_t>(tcpwnd) << pcb->snd_scale;
}

uint32_t addCapped(uint32_t a, uint32_t b) {
    // The sum is made in 64 bits so that it cannot wrap before it is compared with the limit.
    uint64_t c = static_cast<uint64_t>(a) + b;
    return c > TCP_WND_LIMIT ? TCP_WND_LIMIT : static_cast<uint32_t>(c);
}

// Queued segments that the last in-order data made contiguous join the data to deliver, as long as the
// chain stays within a pbuf's 16-bit length; the rest stays queued and is delivered right after (a filled
// hole in a wide window can release more than that at once).
void takeQueuedInOrder(tcp_pcb* pcb) {
    while (pcb->ooseq != nullptr && seg_seqno(pcb->ooseq) == pcb->rcv_nxt) {
        tcp_seg* cseg = pcb->ooseq;
        if (recv_data != nullptr && cseg->p != nullptr &&
            static_cast<uint32_t>(recv_data->tot_len) + cseg->p->tot_len > 0xFFFFu) {
            return;
        }
        seqno = seg_seqno(cseg);
        uint32_t l = TCP_TCPLEN(cseg);
        // A FIN takes one sequence number too, so rcv_nxt and the window move by TCP_TCPLEN and
        // not by the data length alone.
        pcb->rcv_nxt += l;
        shrinkWindow(pcb, l);
        tcp_update_rcv_ann_wnd(pcb);
        if (cseg->p->tot_len > 0 && cseg->len > 0) {
            if (recv_data != nullptr) {
                pbuf_cat(recv_data, cseg->p);
            } else {
                recv_data = cseg->p;
            }
            // The chain now belongs to recv_data; clearing the pointer keeps tcp_seg_free from
            // releasing it below.
            cseg->p = nullptr;
        }
        if ((seg_flags(cseg) & TCP_FIN) != 0) {
            recv_flags |= TF_GOT_FIN;
            if (pcb->state == ESTABLISHED) {
                pcb->state = CLOSE_WAIT;
            }
        }
        pcb->ooseq = cseg->next;
        tcp_seg_free(cseg);
    }
}

// More queued data is in order but was left out of the last delivery for its size.
bool queuedInOrderLeft(const tcp_pcb* pcb) {
    // Data the application refused blocks further delivery, since the block has room for one
    // refused chain and later bytes must not overtake it.
    return pcb->ooseq != nullptr && seg_seqno(pcb->ooseq) == pcb->rcv_nxt && pcb->refused_data == nullptr &&
           (recv_flags & TF_GOT_FIN) == 0 && (pcb->state == ESTABLISHED || pcb->state == CLOSE_WAIT);
}

void tcp_receive(tcp_pcb* pcb) {
    if ((flags & TCP_ACK) != 0) {
        // The right edge of the send window before this segment changes it. The duplicate test
        // below compares against it, so that a mere window update is not counted as a duplicate
        // acknowledgment.
        uint32_t right_wnd_edge = pcb->snd_wnd + pcb->snd_wl2;
        uint32_t wnd = peerWindow(pcb);
        // The window is taken from a newer segment, from a newer acknowledgment at the same
        // sequence number, or when the same acknowledgment offers more. An old segment arriving
        // late therefore cannot bring back an outdated window.
        if (TCP_SEQ_LT(pcb->snd_wl1, seqno) || (pcb->snd_wl1 == seqno && TCP_SEQ_LT(pcb->snd_wl2, ackno)) ||
            (pcb->snd_wl2 == ackno && wnd > pcb->snd_wnd)) {
            pcb->snd_wnd = wnd;
            if (pcb->snd_wnd_max < wnd) {
                pcb->snd_wnd_max = wnd;
            }
            pcb->snd_wl1 = seqno;
            pcb->snd_wl2 = ackno;
        }
        if (TCP_SEQ_LEQ(ackno, pcb->lastack)) {
            // A duplicate counts as a sign of loss only if it carries no data, leaves the window
            // edge alone, repeats the last acknowledgment and arrives while the retransmission
            // timer runs. The third one triggers the fast retransmission, and each later one
            // widens cwnd by one segment.
            if (tcplen == 0 && pcb->snd_wl2 + pcb->snd_wnd == right_wnd_edge && pcb->rtime >= 0 &&
                pcb->lastack == ackno) {
                if (pcb->dupacks < 255) {
                    ++pcb->dupacks;
                }
                if (pcb->dupacks > 3) {
                    pcb->cwnd = addCapped(pcb->cwnd, pcb->mss);
                } else if (pcb->dupacks == 3) {
                    tcp_rexmit_fast(pcb);
                }
            } else {
                pcb->dupacks = 0;
            }
        } else if (TCP_SEQ_BETWEEN(ackno, pcb->lastack + 1, pcb->snd_nxt)) {
            // The first new acknowledgment ends fast recovery: cwnd, widened by the duplicates,
            // falls back to ssthresh.
            if ((pcb->flags & TF_INFR) != 0) {
                pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_INFR);
                pcb->cwnd = pcb->ssthresh;
                pcb->bytes_acked = 0;
            }
            pcb->nrtx = 0;
            pcb->rto = static_cast<int16_t>((pcb->sa >> 3) + pcb->sv);
            uint32_t acked = ackno - pcb->lastack;
            pcb->dupacks = 0;
            pcb->lastack = ackno;
            if (pcb->state >= ESTABLISHED) {
                // Below ssthresh cwnd grows by the bytes acknowledged, at most two segments per
                // acknowledgment, or one while recovering from a timeout. Above it, cwnd gains one
                // segment each time a full cwnd of bytes has been acknowledged.
                if (pcb->cwnd < pcb->ssthresh) {
                    uint32_t inc = static_cast<uint32_t>((pcb->flags & TF_RTO) != 0 ? 1 : 2) * pcb->mss;
                    pcb->cwnd = addCapped(pcb->cwnd, acked < inc ? acked : inc);
                } else {
                    pcb->bytes_acked = addCapped(pcb->bytes_acked, acked);
                    if (pcb->bytes_acked >= pcb->cwnd) {
                        pcb->bytes_acked -= pcb->cwnd;
                        pcb->cwnd = addCapped(pcb->cwnd, pcb->mss);
                    }
                }
            }
            uint32_t ackedData = 0;
            // Only segments acknowledged to their last byte are released; one that is partly
            // covered stays whole. ackedData adds up data bytes without SYN or FIN, as these took
            // no room in the send buffer.
            while (pcb->unacked != nullptr &&
                   TCP_SEQ_LEQ(seg_seqno(pcb->unacked) + TCP_TCPLEN(pcb->unacked), ackno)) {
                tcp_seg* next = pcb->unacked;
                pcb->unacked = next->next;
                uint16_t clen = pbuf_clen(next->p);
                pcb->snd_queuelen =
                    static_cast<uint16_t>(pcb->snd_queuelen > clen ? pcb->snd_queuelen - clen : 0);
                ackedData += next->len;
                tcp_seg_free(next);
            }
            // A retransmission can move segments that were already sent back to unsent, so an
            // acknowledgment may cover them there. The upper bound snd_nxt excludes acknowledgment
            // of anything not yet sent.
            while (pcb->unsent != nullptr &&
                   TCP_SEQ_BETWEEN(ackno, seg_seqno(pcb->unsent) + TCP_TCPLEN(pcb->unsent), pcb->snd_nxt)) {
                tcp_seg* next = pcb->unsent;
                pcb->unsent = next->next;
                if (pcb->unsent == nullptr) {
                    pcb->unsent_oversize = 0;
                }
                uint16_t clen = pbuf_clen(next->p);
                pcb->snd_queuelen =
                    static_cast<uint16_t>(pcb->snd_queuelen > clen ? pcb->snd_queuelen - clen : 0);
                ackedData += next->len;
                tcp_seg_free(next);
            }
            uint32_t sb = pcb->snd_buf + ackedData;
            pcb->snd_buf = sb > pcb->snd_buf_max ? pcb->snd_buf_max : sb;
            recv_acked += ackedData;
            if ((pcb->flags & TF_RTO) != 0 && TCP_SEQ_GEQ(ackno, pcb->rto_end)) {
                pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_RTO);
            }
            // Restarts the retransmission timer while data is still outstanding and stops it with
            // -1 otherwise.
            pcb->rtime = pcb->unacked != nullptr ? 0 : -1;
            pcb->polltmr = 0;
        } else {
            // The acknowledgment is for data not sent yet. It changes no queue, and the peer is
            // told our actual position.
            tcp_send_empty_ack(pcb);
        }
        if (pcb->rttest != 0 && TCP_SEQ_LT(pcb->rtseq, ackno)) {
            // Van Jacobson's estimator in tcp_ticks units: sa holds the mean times 8, sv the
            // deviation times 4. With sa 16, sv 4 and a sample of 4, the error is 4 - 2 = 2, so sa
            // becomes 18; the deviation step is 2 - 1 = 1, so sv becomes 5, and rto is 2 + 5 = 7.
            int32_t m = static_cast<int32_t>(tcp_ticks - pcb->rttest);
            m -= pcb->sa >> 3;
            pcb->sa = static_cast<int16_t>(pcb->sa + m);
            if (m < 0) {
                m = -m;
            }
            m -= pcb->sv >> 2;
            pcb->sv = static_cast<int16_t>(pcb->sv + m);
            pcb->rto = static_cast<int16_t>((pcb->sa >> 3) + pcb->sv);
            pcb->rttest = 0;
        }
    }

    // From CLOSE_WAIT on the peer has already sent its FIN, so no further data is taken in.
    if (tcplen > 0 && pcb->state < CLOSE_WAIT) {
        // The segment starts before rcv_nxt but reaches past it, so the part already received is
        // cut off. With rcv_nxt 1100 and a segment at 1000 for 300 bytes, 100 bytes go and 200
        // remain, starting at 1100.
        if (TCP_SEQ_BETWEEN(pcb->rcv_nxt, seqno + 1, seqno + tcplen - 1)) {
            uint32_t off32 = pcb->rcv_nxt - seqno;
            pbuf* p = inseg.p;
            if (off32 > inseg.len) {
                off32 = inseg.len;  // only SYN/FIN sequence space left: nothing to trim from data
            }
            uint16_t off = static_cast<uint16_t>(off32);
            if (inseg.p->len < off) {
                uint16_t new_tot = static_cast<uint16_t>(inseg.p->tot_len - off);
                // Links that lie wholly in the removed part are emptied, not freed. Each gets the
                // remaining total as tot_len, because all data left lies behind it.
                while (p != nullptr && p->len < off) {
                    off = static_cast<uint16_t>(off - p->len);
                    p->tot_len = new_tot;
                    p->len = 0;
                    p = p->next;
                }
                if (p != nullptr) {
                    pbuf_remove_header(p, off);
                }
            } else {
                pbuf_remove_header(inseg.p, off);
            }
            inseg.len = static_cast<uint16_t>(inseg.len - off32);
            seqno = pcb->rcv_nxt;
            // The header's sequence field must follow the trimmed start, as the segment is
            // described by its header as well as by seqno.
            wr32(inseg.tcphdr + 4, seqno);
        } else if (TCP_SEQ_LT(seqno, pcb->rcv_nxt)) {
            tcp_ack_now(pcb);
        }

        // A zero window is tested first, because the upper bound would then lie one before
        // rcv_nxt.
        if (pcb->rcv_wnd > 0 && TCP_SEQ_BETWEEN(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
            if (pcb->rcv_nxt == seqno) {
                const uint32_t rcvStart = pcb->rcv_nxt;
                tcplen = static_cast<uint16_t>(TCP_TCPLEN(&inseg));
                // The sender went past the window. With 1000 bytes and a FIN against a window of
                // 1000, the length is 1001: the FIN is dropped, all 1000 bytes stay, and the FIN
                // must come again.
                if (tcplen > pcb->rcv_wnd) {
                    if ((seg_flags(&inseg) & TCP_FIN) != 0) {
                        clearFin(&inseg);
                    }
                    auto l = static_cast<uint16_t>(pcb->rcv_wnd);  // below tcplen, so 16-bit
                    if ((seg_flags(&inseg) & TCP_SYN) != 0) {
                        l--;
                    }
                    inseg.len = l;
                    pbuf_realloc(inseg.p, l);
                    tcplen = static_cast<uint16_t>(TCP_TCPLEN(&inseg));
                }
                if (pcb->ooseq != nullptr) {
                    // With the FIN in order the stream is complete, so anything queued beyond it
                    // is worthless.
                    if ((seg_flags(&inseg) & TCP_FIN) != 0) {
                        tcp_segs_free(pcb->ooseq);
                        pcb->ooseq = nullptr;
                    } else {
                        tcp_seg* next = pcb->ooseq;
                        // Queued segments covered by this one are freed, and a FIN among them is
                        // taken over, which makes tcplen one longer. A partly covered one is kept
                        // and this segment is cut to end where it starts.
                        while (next != nullptr && TCP_SEQ_GEQ(seqno + tcplen, seg_seqno(next) + next->len)) {
                            if ((seg_flags(next) & TCP_FIN) != 0 && (seg_flags(&inseg) & TCP_SYN) == 0) {
                                seg_set_flags(&inseg, static_cast<uint8_t>(seg_flags(&inseg) | TCP_FIN));
                                tcplen = static_cast<uint16_t>(TCP_TCPLEN(&inseg));
                            }
                            tcp_seg* prev = next;
                            next = next->next;
                            tcp_seg_free(prev);
                        }
                        if (next != nullptr && TCP_SEQ_GT(seqno + tcplen, seg_seqno(next))) {
                            uint16_t l = static_cast<uint16_t>(seg_seqno(next) - seqno);
                            if ((seg_flags(&inseg) & TCP_SYN) != 0) {
                                l--;
                            }
                            inseg.len = l;
                            pbuf_realloc(inseg.p, l);
                            tcplen = static_cast<uint16_t>(TCP_TCPLEN(&inseg));
                        }
                        pcb->ooseq = next;
                    }
                }
                // rcv_nxt moves past this segment before takeQueuedInOrder runs, since that looks
                // for a queued segment starting exactly at rcv_nxt.
                pcb->rcv_nxt = seqno + tcplen;
                shrinkWindow(pcb, tcplen);
                tcp_update_rcv_ann_wnd(pcb);
                if (inseg.p->tot_len > 0) {
                    recv_data = inseg.p;
                    // Ownership moves to recv_data; otherwise the cleanup at the end of tcp_input
                    // would free the chain a second time.
                    inseg.p = nullptr;
                }
                if ((seg_flags(&inseg) & TCP_FIN) != 0) {
                    recv_flags |= TF_GOT_FIN;
                }
                takeQueuedInOrder(pcb);
                // A segment of two full segments or more (a large segment the sender's offload built, or
                // data a filled hole released) is acknowledged at once, as two segments would have been.
                if (pcb->rcv_nxt - rcvStart >= 2u * pcb->mss) {
                    tcp_ack_now(pcb);
                } else {
                    tcp_ack(pcb);
                }
            } else {
                // The immediate acknowledgment repeats rcv_nxt, and such duplicates let the sender
                // notice the gap before its timer expires.
                tcp_send_empty_ack(pcb);
                queueOutOfSequence(pcb);
            }
        } else {
            tcp_send_empty_ack(pcb);
        }
    } else {
        // A segment outside the window is answered with our current position. This also answers a
        // keep-alive probe, which is sent one below rcv_nxt. With a closed window only rcv_nxt
        // itself passes without a reply.
        if (pcb->rcv_wnd == 0 ? seqno != pcb->rcv_nxt
                              : !TCP_SEQ_BETWEEN(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd - 1)) {
            tcp_ack_now(pcb);
        }
    }
}

void enterTimeWait(tcp_pcb* pcb) {
    // Queues are released and the block leaves the active list before it joins the time-wait list,
    // so it is on one list at a time.
    tcp_pcb_purge(pcb);
    tcp_rmv_active(pcb);
    pcb->state = TIME_WAIT;
    tcp_reg_tw(pcb);
}

err_t tcp_process(tcp_pcb* pcb) {
    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    if ((flags & TCP_RST) != 0) {
        bool acceptable = false;
        if (pcb->state == SYN_SENT) {
            acceptable = ackno == pcb->snd_nxt;
        } else if (seqno == pcb->rcv_nxt) {
            // A reset must hit rcv_nxt exactly. One that merely falls inside the window gets an
            // acknowledgment instead, and a peer that really has no connection then replies with
            // an exact reset.
            acceptable = true;
        } else if (TCP_SEQ_BETWEEN(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            tcp_ack_now(pcb);
        }
        if (acceptable) {
            recv_flags |= TF_RESET;
            pcb->flags = static_cast<uint16_t>(pcb->flags & ~TF_ACK_DELAY);
            return ERR_RST;
        }
        return ERR_OK;
    }
    // A SYN on a synchronized connection is only acknowledged. The connection stays up, and a peer
    // that has restarted will answer that acknowledgment with a reset.
    if ((flags & TCP_SYN) != 0 && pcb->state != SYN_SENT && pcb->state != SYN_RCVD) {
        tcp_ack_now(pcb);
        return ERR_OK;
    }
    // Once the receive side is closed, arriving segments no longer refresh the activity time.
    if ((pcb->flags & TF_RXCLOSED) == 0) {
        pcb->tmr = tcp_ticks;
    }
    pcb->keep_cnt_sent = 0;
    pcb->persist_probe = 0;
    parseopt(pcb);

    switch (pcb->state) {
        case SYN_SENT:
            // The engine opens no connection through the stack: a reply to a SYN we never sent is refused.
            if ((flags & TCP_ACK) != 0) {
                tcp_rst(pcb, ackno, seqno + tcplen, &dest, &src, cur_dport, cur_sport);
            }
            break;
        case SYN_RCVD:
            if ((flags & TCP_ACK) != 0) {
                // The acknowledgment must cover our SYN. With an initial number of 5000 and the
                // SYN sent, lastack is 5000 and snd_nxt 5001, so only 5001 is accepted.
                if (TCP_SEQ_BETWEEN(ackno, pcb->lastack + 1, pcb->snd_nxt)) {
                    pcb->state = ESTABLISHED;
                    // The listener may be gone by the time the handshake completes; with nobody to
                    // take the connection it is aborted. ERR_ABRT tells tcp_input not to touch the
                    // block again.
                    if (pcb->listener == nullptr || pcb->listener->accept == nullptr) {
                        tcp_abort(pcb);
                        return ERR_ABRT;
                    }
                    err_t err = pcb->listener->accept(pcb->callback_arg, pcb, ERR_OK);
                    if (tcp_input_pcb_freed != 0) {
                        return ERR_ABRT;
                    }
                    if (err != ERR_OK) {
                        // ERR_ABRT means the callback has aborted the connection itself, so a
                        // second abort would work on a freed block.
                        if (err != ERR_ABRT) {
                            tcp_abort(pcb);
                        }
                        return ERR_ABRT;
                    }
                    tcp_receive(pcb);
                    // The initial window is set after tcp_receive and replaces any growth made
                    // there. With an mss of 1460 it is min(5840, max(2920, 4380)) = 4380; with 536
                    // it is min(2144, 4380) = 2144.
                    uint32_t c1 = 4u * pcb->mss;
                    uint32_t c2 = 2u * pcb->mss > 4380u ? 2u * pcb->mss : 4380u;
                    uint32_t c = c1 < c2 ? c1 : c2;
                    pcb->cwnd = c;
                    if ((recv_flags & TF_GOT_FIN) != 0) {
                        tcp_ack_now(pcb);
                        pcb->state = CLOSE_WAIT;
                    }
                } else {
                    tcp_rst(pcb, ackno, seqno + tcplen, &dest, &src, cur_dport, cur_sport);
                }
            } else if ((flags & TCP_SYN) != 0 && seqno == pcb->rcv_nxt - 1) {
                tcp_rexmit(pcb);
            }
            break;
        case CLOSE_WAIT:
        case ESTABLISHED:
            tcp_receive(pcb);
            if ((recv_flags & TF_GOT_FIN) != 0) {
                tcp_ack_now(pcb);
                pcb->state = CLOSE_WAIT;
            }
            break;
        case FIN_WAIT_1:
            tcp_receive(pcb);
            if ((recv_flags & TF_GOT_FIN) != 0) {
                // Our FIN counts as acknowledged only if everything sent is covered and nothing
                // waits in unsent, because a FIN still queued is not yet included in snd_nxt. If
                // it is not acknowledged, both sides are closing at once and CLOSING waits for it.
                if ((flags & TCP_ACK) != 0 && ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                    tcp_ack_now(pcb);
                    enterTimeWait(pcb);
                } else {
                    tcp_ack_now(pcb);
                    pcb->state = CLOSING;
                }
            } else if ((flags & TCP_ACK) != 0 && ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                pcb->state = FIN_WAIT_2;
            }
            break;
        case FIN_WAIT_2:
            tcp_receive(pcb);
            if ((recv_flags & TF_GOT_FIN) != 0) {
                tcp_ack_now(pcb);
                enterTimeWait(pcb);
            }
            break;
        case CLOSING:
            tcp_receive(pcb);
            if ((flags & TCP_ACK) != 0 && ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                enterTimeWait(pcb);
            }
            break;
        case LAST_ACK:
            tcp_receive(pcb);
            if ((flags & TCP_ACK) != 0 && ackno == pcb->snd_nxt && pcb->unsent == nullptr) {
                // The block is not freed here, since tcp_input still uses it; it does so at
                // delayed_close after the sent callbacks.
                recv_flags |= TF_CLOSED;
            }
            break;
        default:
            break;
    }
    return ERR_OK;
}

void listenInput(tcp_pcb_listen* lpcb) {
    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    if ((flags & TCP_RST) != 0) {
        return;
    }
    // No connection matches this acknowledgment, so the peer is told with a reset. Past these
    // tests only a plain SYN opens a new block.
    if ((flags & TCP_ACK) != 0) {
        tcp_rst(nullptr, ackno, seqno + tcplen, &dest, &src, cur_dport, cur_sport);
        return;
    }
    if ((flags & TCP_SYN) == 0) {
        return;
    }
    tcp_pcb* npcb = tcp_alloc(lpcb->prio);
    if (npcb == nullptr) {
        if (lpcb->accept != nullptr) {
            // The application learns of the failed allocation through a null block. Nothing is
            // sent, so the peer will try its SYN again.
            lpcb->accept(lpcb->callback_arg, nullptr, ERR_MEM);
        }
        return;
    }
    npcb->local_ip = dest;
    npcb->local_port = cur_dport;
    npcb->remote_ip = src;
    npcb->remote_port = cur_sport;
    // The state must be set before parseopt below, which accepts window scaling in SYN_RCVD alone.
    // accept is called later, when the peer acknowledges our SYN.
    npcb->state = SYN_RCVD;
    npcb->rcv_nxt = seqno + 1;
    npcb->rcv_ann_right_edge = npcb->rcv_nxt;
    uint32_t iss = tcp_next_iss();
    npcb->snd_wl2 = iss;
    npcb->snd_nxt = iss;
    npcb->lastack = iss;
    npcb->snd_lbb = iss;
    // One below the SYN's number, so that the next segment from the peer counts as newer and its
    // window is taken.
    npcb->snd_wl1 = seqno - 1;
    npcb->callback_arg = lpcb->callback_arg;
    npcb->listener = lpcb;
    npcb->netif_idx = lpcb->netif_idx;
    npcb->so_options = static_cast<uint8_t>(lpcb->so_options & (SOF_REUSEADDR | SOF_KEEPALIVE));
    tcp_reg_active(npcb);
    parseopt(npcb);
    // The window field of a SYN is never scaled, so it is used as it stands even if scaling was
    // just agreed.
    npcb->snd_wnd = tcpwnd;
    npcb->snd_wnd_max = tcpwnd;
    npcb->mss = tcp_eff_send_mss(npcb->mss, &npcb->local_ip, &npcb->remote_ip);
    if (tcp_enqueue_flags(npcb, TCP_SYN | TCP_ACK) != ERR_OK) {
        tcp_abandon(npcb, 0);
        return;
    }
    tcp_output(npcb);
}

}  // namespace

void tcp_timewait_input(tcp_pcb* pcb) {
    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    // A reset must not cut the waiting time short, so it is ignored.
    if ((flags & TCP_RST) != 0) {
        return;
    }
    if ((flags & TCP_SYN) != 0) {
        if (TCP_SEQ_BETWEEN(seqno, pcb->rcv_nxt, pcb->rcv_nxt + pcb->rcv_wnd)) {
            tcp_rst(pcb, ackno, seqno + tcplen, &dest, &src, cur_dport, cur_sport);
            return;
        }
    } else if ((flags & TCP_FIN) != 0) {
        // A repeated FIN means our last acknowledgment may have been lost. The waiting time starts
        // over, and the acknowledgment is sent again below.
        pcb->tmr = tcp_ticks;
    }
    if (tcplen > 0) {
        pcb->flags |= TF_ACK_NOW;
        tcp_output(pcb);
    }
}

void tcp_input(pbuf* p, netif* inp) {
    lwip_stats.tcp_recv++;
    auto drop = [&]() {
        lwip_stats.tcp_drop++;
        pbuf_free(p);
    };
    // The fixed header is read directly through tcphdr, so it has to lie in the first link. Only
    // options may continue in the second.
    if (p->len < TCP_HLEN) {
        drop();
        return;
    }
    if (ip_current_dest_is_broadcast() || ip_current_dest_is_multicast()) {
        drop();
        return;
    }
    tcphdr = static_cast<uint8_t*>(p->payload);
    // The upper four bits count 4-byte words: 0x80 gives 8 * 4 = 32 bytes, of which 12 are
    // options.
    uint16_t hdrlen = static_cast<uint16_t>((tcphdr[12] >> 4) * 4);
    if (hdrlen < TCP_HLEN || hdrlen > p->tot_len) {
        drop();
        return;
    }
    tcphdr_optlen = static_cast<uint16_t>(hdrlen - TCP_HLEN);
    pbuf_copy_partial(p, opts, tcphdr_optlen, TCP_HLEN);
    if (hdrlen <= p->len) {
        pbuf_remove_header(p, hdrlen);
    } else {
        // Options continue into the second link.
        uint16_t first = p->len;
        // With 24 bytes in the first link and a 32-byte header, 8 bytes are taken from the second.
        // The first link stays in the chain with length 0, as its memory still holds the header
        // tcphdr points to.
        uint16_t rest = static_cast<uint16_t>(hdrlen - first);
        if (p->next == nullptr || rest > p->next->len) {
            drop();
            return;
        }
        p->payload = static_cast<uint8_t*>(p->payload) + first;
        p->len = 0;
        p->tot_len = static_cast<uint16_t>(p->tot_len - first);
        pbuf_remove_header(p->next, rest);
        p->tot_len = static_cast<uint16_t>(p->tot_len - rest);
    }
    cur_sport = rd16(tcphdr);
    cur_dport = rd16(tcphdr + 2);
    seqno = rd32(tcphdr + 4);
    ackno = rd32(tcphdr + 8);
    flags = static_cast<uint8_t>(tcphdr[13] & 0x3F);
    tcpwnd = rd16(tcphdr + 14);
    uint32_t len32 = static_cast<uint32_t>(p->tot_len) + ((flags & (TCP_FIN | TCP_SYN)) != 0 ? 1 : 0);
    // 65535 data bytes plus a FIN would make 65536, which tcplen cannot hold.
    if (len32 > 0xFFFF) {
        drop();
        return;
    }
    tcplen = static_cast<uint16_t>(len32);

    const ip_addr_t src = ip_data.current_iphdr_src;
    const ip_addr_t dest = ip_data.current_iphdr_dest;
    uint8_t inIdx = netif_get_index(inp);

    tcp_pcb* pcb = nullptr;
    tcp_pcb* prev = nullptr;
    for (tcp_pcb* q = tcp_active_pcbs; q != nullptr; prev = q, q = q->next) {
        // Index 0 means the block is not tied to an interface.
        if (q->netif_idx != 0 && q->netif_idx != inIdx) {
            continue;
        }
        if (q->remote_port == cur_sport && q->local_port == cur_dport && ip_addr_cmp(&q->remote_ip, &src) &&
            ip_addr_cmp(&q->local_ip, &dest)) {
            // The match moves to the front of the list, so the next segments of a busy connection
            // are found quickly.
            if (prev != nullptr) {
                prev->next = q->next;
                q->next = tcp_active_pcbs;
                tcp_active_pcbs = q;
            }
            pcb = q;
            break;
        }
    }
    if (pcb == nullptr) {
        for (tcp_pcb* q = tcp_tw_pcbs; q != nullptr; q = q->next) {
            if (q->netif_idx != 0 && q->netif_idx != inIdx) {
                continue;
            }
            if (q->remote_port == cur_sport && q->local_port == cur_dport &&
                ip_addr_cmp(&q->remote_ip, &src) && ip_addr_cmp(&q->local_ip, &dest)) {
                if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN && TCP_SEQ_GT(seqno, q->rcv_nxt)) {
                    // A new connection on the ports of one in time-wait (the game
                    // reuses its port): the old one gives way instead of holding
                    // the new one off for two segment lifetimes.
                    tcp_pcb_remove(&tcp_tw_pcbs, q);
                    memp_free(MEMP_TCP_PCB, q);
                    // Leaves the search with pcb still null, so the SYN goes on to the listeners
                    // below.
                    break;
                }
                tcp_timewait_input(q);
                pbuf_free(p);
                return;
            }
        }
        tcp_pcb_listen* exact = nullptr;
        tcp_pcb_listen* anyAddr = nullptr;
        tcp_pcb_listen* byName = nullptr;
        tcp_pcb_listen* lprev = nullptr;
        tcp_pcb_listen* exactPrev = nullptr;
        tcp_pcb_listen* anyPrev = nullptr;
        tcp_pcb_listen* namePrev = nullptr;
        for (tcp_pcb_listen* l = tcp_listen_pcbs; l != nullptr; lprev = l, l = l->next) {
            if (l->netif_idx != 0 && l->netif_idx != inIdx) {
                continue;
            }
            // A listener bound by interface name is matched before the port is compared, so it
            // takes connections to every destination port.
            if (l->bound_to_netif != 0) {
                if ((l->local_ip.type == IPADDR_TYPE_ANY || l->local_ip.type == dest.type) &&
                    netif_match_bound_name(inp, l->bound_name)) {
                    byName = l;
                    namePrev = lprev;
                }
                continue;
            }
            if (l->local_port != cur_dport) {
                continue;
            }
            if (ip_addr_cmp(&l->local_ip, &dest)) {
                exact = l;
                exactPrev = lprev;
                break;
            }
            if (l->local_ip.type == IPADDR_TYPE_ANY ||
                (l->local_ip.type == dest.type && ip_addr_isany(&l->local_ip))) {
                anyAddr = l;
                anyPrev = lprev;
            }
        }
        // An exact address wins over a wildcard, and both win over a listener bound by name. Only
        // an exact match ends the search; for the other two kinds the last match on the list
        // counts.
        tcp_pcb_listen* lpcb = exact != nullptr ? exact : (anyAddr != nullptr ? anyAddr : byName);
        tcp_pcb_listen* lpcbPrev = exact != nullptr ? exactPrev : (anyAddr != nullptr ? anyPrev : namePrev);
        if (lpcb != nullptr) {
            if (lpcbPrev != nullptr) {
                lpcbPrev->next = lpcb->next;
                lpcb->next = tcp_listen_pcbs;
                tcp_listen_pcbs = lpcb;
            }
            listenInput(lpcb);
            pbuf_free(p);
            return;
        }
        // A reset is never answered with a reset, which could otherwise go back and forth without
        // end.
        if ((flags & TCP_RST) == 0) {
            tcp_rst(nullptr, ackno, seqno + tcplen, &dest, &src, cur_dport, cur_sport);
        }
        pbuf_free(p);
        return;
    }

    // From here inseg owns p, so the paths below leave through aborted and must not free p
    // themselves.
    inseg.next = nullptr;
    inseg.len = p->tot_len;
    inseg.p = p;
    inseg.tcphdr = tcphdr;
    inseg.flags = 0;
    recv_data = nullptr;
    recv_flags = 0;
    recv_acked = 0;
    tcp_input_pcb_freed = 0;
    tcp_recv_flags_closed_request = 0;
    if ((flags & TCP_PSH) != 0) {
        p->flags |= PBUF_FLAG_PUSH;
    }

    // Data refused earlier is offered again before anything new, to keep the byte order. If it is
    // refused once more, a segment with data is discarded for the peer to resend, while a pure
    // acknowledgment is still processed.
    if (pcb->refused_data != nullptr) {
        tcp_input_pcb = pcb;
        err_t rerr = tcp_process_refused_data(pcb);
        tcp_input_pcb = nullptr;
        if (rerr == ERR_ABRT || pcbGone(pcb)) {
            goto aborted;
        }
        if (pcb->refused_data != nullptr && tcplen > 0) {
            if (pcb->rcv_ann_wnd == 0) {
                tcp_send_empty_ack(pcb);
            }
            goto aborted;
        }
    }
    tcp_input_pcb = pcb;
    {
        err_t err = tcp_process(pcb);
        // The order of the two tests matters: after ERR_ABRT the block is already freed, and
        // pcbGone could free it again. The same pair follows the callbacks below.
        if (err == ERR_ABRT || pcbGone(pcb)) {
            goto aborted;
        }
        if ((recv_flags & TF_RESET) != 0) {
            // The callback and its argument are copied first, because the block is freed before
            // the application hears of it.
            tcp_err_fn errf = pcb->errf;
            void* arg = pcb->callback_arg;
            tcp_pcb_remove(&tcp_active_pcbs, pcb);
            memp_free(MEMP_TCP_PCB, pcb);
            if (errf != nullptr) {
                errf(arg, ERR_RST);
            }
            goto aborted;
        }
        // The sent callback counts in 16 bits: a larger acknowledgment is reported in parts.
        while (recv_acked > 0 && pcb->sent != nullptr) {
            // An acknowledgment of 200000 bytes is reported as three times 65535 and then 3395.
            auto acked = static_cast<uint16_t>(recv_acked < 0xFFFFu ? recv_acked : 0xFFFFu);
            recv_acked -= acked;
            err = pcb->sent(pcb->callback_arg, pcb, acked);
            if (err == ERR_ABRT || pcbGone(pcb)) {
                goto aborted;
            }
        }
        recv_acked = 0;
        if ((recv_flags & TF_CLOSED) != 0) {
            goto delayed_close;
        }
        for (;;) {
            if (recv_data != nullptr) {
                // The application has closed its receive side, so this data can reach nobody and
                // the connection is aborted.
                if ((pcb->flags & TF_RXCLOSED) != 0) {
                    pbuf_free(recv_data);
                    recv_data = nullptr;
                    tcp_abort(pcb);
                    goto aborted;
                }
                pbuf* data = recv_data;
                // Cleared before the call because the receiver takes over the chain. If it returns
                // an error other than ERR_ABRT, the chain comes back and is kept as refused_data.
                recv_data = nullptr;
                err = callRecv(pcb, data);
                if (err == ERR_ABRT || pcbGone(pcb)) {
                    goto aborted;
                }
                if (err != ERR_OK) {
                    pcb->refused_data = data;
                }
            }
            if (!queuedInOrderLeft(pcb)) {
                break;
            }
            takeQueuedInOrder(pcb);
            tcp_ack_now(pcb);
        }
        if ((recv_flags & TF_GOT_FIN) != 0) {
            if (pcb->refused_data != nullptr) {
                // The end of the stream must not overtake refused data, so it is noted on that
                // chain and reported after it.
                pcb->refused_data->flags |= PBUF_FLAG_TCP_FIN;
            } else {
                // The FIN took one unit of the window, but the application never gets a byte for
                // it to give back through tcp_recved, so it is restored here.
                if (pcb->rcv_wnd < pcb->rcv_wnd_max) {
                    pcb->rcv_wnd++;
                }
                err = callRecv(pcb, nullptr);
                if (err == ERR_ABRT || pcbGone(pcb)) {
                    goto aborted;
                }
            }
        }
        tcp_input_pcb = nullptr;
        if ((recv_flags & TF_CLOSED) != 0) {
            goto delayed_close;
        }
        // Sends the acknowledgments requested during processing, along with data the callbacks
        // wrote or the new window permits.
        tcp_output(pcb);
        goto aborted;
    }
delayed_close : {
    tcp_input_pcb = nullptr;
    // An application that closed its receive side itself gets no error callback. As with a reset,
    // the pointers are copied before the block is freed.
    tcp_err_fn errf = (pcb->flags & TF_RXCLOSED) == 0 ? pcb->errf : nullptr;
    void* arg = pcb->callback_arg;
    tcp_pcb_remove(&tcp_active_pcbs, pcb);
    memp_free(MEMP_TCP_PCB, pcb);
    if (errf != nullptr) {
        errf(arg, ERR_CLSD);
    }
}
aborted:
    // Normal completion ends here too. Chains that were handed on have null pointers by now, so
    // only what is still owned is freed.
    tcp_input_pcb = nullptr;
    if (recv_data != nullptr) {
        pbuf_free(recv_data);
        recv_data = nullptr;
    }
    if (inseg.p != nullptr) {
        pbuf_free(inseg.p);
        inseg.p = nullptr;
    }
}
