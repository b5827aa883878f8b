// Hand-crafted packets against the stack: the parsers of every layer with malformed and truncated input, and
// the behaviours that need exact control over timing or bytes.

#include <gtest/gtest.h>

#include "daemon/lwip/core/tcpPriv.h"
#include "tests/lwip/localStack.h"

using namespace stacktest;

namespace {

const Bytes kMss1460 = {2, 4, 0x05, 0xB4};

struct Accepted {
    std::vector<tcp_pcb*> pcbs;
};

err_t acceptInto(void* arg, tcp_pcb* pcb, err_t err) {
    if (pcb == nullptr || err != ERR_OK) {
        return ERR_VAL;
    }
    static_cast<Accepted*>(arg)->pcbs.push_back(pcb);
    return ERR_OK;
}

// Appends what pcb receives to *got and opens the window for it again.
void receiveInto(tcp_pcb* pcb, std::string* got) {
    tcp_arg(pcb, got);
    tcp_recv(pcb, [](void* arg, tcp_pcb* tp, pbuf* p, err_t) -> err_t {
        if (p != nullptr) {
            std::string s(p->tot_len, '\0');
            pbuf_copy_partial(p, s.data(), p->tot_len, 0);
            *static_cast<std::string*>(arg) += s;
            tcp_recved(tp, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    });
}

class Stack : public ::testing::Test {
  protected:
    // Completes a handshake from the game side; returns the accepted block.
    tcp_pcb* establish(const char* dst, uint16_t dport, uint16_t wnd = 65535, const Bytes& opts = kMss1460) {
        if (m_listener == nullptr) {
            m_listener = m_s.listenByName(acceptInto, &m_acc);
        }
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", dst, tcpSeg(40000, dport, 1000, 0, TCP_SYN, wnd, opts)));
        auto out = m_s.take();
        if (out.empty()) {
            return nullptr;
        }
        m_iss = out.back().seq();
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", dst, tcpSeg(40000, dport, 1001, m_iss + 1, TCP_ACK, wnd)));
        m_s.take();
        return m_acc.pcbs.empty() ? nullptr : m_acc.pcbs.back();
    }

    LocalStack m_s;
    Accepted m_acc;
    tcp_pcb_listen* m_listener = nullptr;
    uint32_t m_iss = 0;
};

TEST(StackBuffers, AllocationSizesAndLimits) {
    pbuf* p = pbuf_alloc(PBUF_RAW, 1500, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pbuf_clen(p), 1);
    EXPECT_EQ(p->len, 1500);
    pbuf_free(p);
    p = pbuf_alloc(PBUF_RAW, 1517, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pbuf_clen(p), 2);
    EXPECT_EQ(p->len, 1516);
    EXPECT_EQ(p->next->len, 1);
    pbuf_free(p);
    EXPECT_EQ(pbuf_alloc(PBUF_IP, 65535, PBUF_RAM), nullptr);
    EXPECT_EQ(memp_malloc(12), nullptr);
    // Headers are never prepended below the buffer, however large the request.
    p = pbuf_alloc(PBUF_IP, 10, PBUF_RAM);
    EXPECT_NE(pbuf_add_header(p, 57), 0);
    EXPECT_EQ(pbuf_add_header(p, 56), 0);
    EXPECT_NE(pbuf_remove_header(p, 67), 0);
    pbuf_free(p);
    // Copies across links and out-of-range reads.
    p = pbuf_alloc(PBUF_RAW, 3000, PBUF_POOL);
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(pbuf_take(p, data.data(), 3000), ERR_OK);
    Bytes back(3000);
    EXPECT_EQ(pbuf_copy_partial(p, back.data(), 3000, 0), 3000);
    EXPECT_EQ(back, data);
    EXPECT_EQ(pbuf_try_get_at(p, 2999), data[2999]);
    EXPECT_EQ(pbuf_try_get_at(p, 3000), -1);
    EXPECT_EQ(pbuf_take(p, data.data(), 3000), ERR_OK);
    EXPECT_EQ(pbuf_take_at(p, data.data(), 10, 2995), ERR_MEM);
    pbuf_free(p);
}

TEST(StackBuffers, ChecksumIsAlignmentIndependent) {
    alignas(4) uint8_t buf[64];
    for (int i = 0; i < 64; i++) {
        buf[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    Bytes copy(buf + 1, buf + 34);
    alignas(4) uint8_t even[40];
    std::memcpy(even, copy.data(), copy.size());
    EXPECT_EQ(inet_chksum(buf + 1, 33), inet_chksum(even, 33));
    // A chain with an odd-length first link sums like the flat buffer.
    pbuf* a = pbuf_alloc(PBUF_RAW, 5, PBUF_RAM);
    pbuf* b = pbuf_alloc(PBUF_RAW, 28, PBUF_RAM);
    pbuf_take(a, even, 5);
    pbuf_take(b, even + 5, 28);
    pbuf_cat(a, b);
    EXPECT_EQ(inet_chksum_pbuf(a), inet_chksum(even, 33));
    pbuf_free(a);
}

TEST_F(Stack, InterfaceNamesAndSingleInterface) {
    EXPECT_EQ(netif_find("ho0"), &m_s.nif);
    EXPECT_EQ(netif_find("ho00"), &m_s.nif);
    EXPECT_EQ(netif_find("ho1"), nullptr);
    EXPECT_TRUE(netif_match_bound_name(&m_s.nif, "ho0"));
    EXPECT_FALSE(netif_match_bound_name(&m_s.nif, "ho10"));
    EXPECT_EQ(netif_name_to_index("ho0"), 1);
    netif second{};
    EXPECT_EQ(netif_add(
                  &second, nullptr, nullptr, nullptr, nullptr, [](netif*) { return ERR_OK; }, ip_input),
              nullptr);
    EXPECT_EQ(m_s.nif.flags, 0x0705);
}

TEST_F(Stack, MalformedPacketsAreDroppedWithoutOutput) {
    const Bytes syn = tcpSeg(1, 80, 1, 0, TCP_SYN, 1000);
    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes hugeTotal = ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.1", udpDgram(1, 2, {1, 2}));
    wr16(hugeTotal.data() + 2, 1000);
    Bytes shortTotal = ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.1", udpDgram(1, 2, {1, 2}));
    wr16(shortTotal.data() + 2, 12);
    Bytes ihlTooBig = ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", {});
    ihlTooBig[0] = 0x4F;
    Bytes ihlTooSmall = ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", syn);
    ihlTooSmall[0] = 0x44;
    Bytes tcpOffsetBig = syn;
    tcpOffsetBig[12] = 0xF0;
    Bytes tcpOffsetSmall = syn;
    tcpOffsetSmall[12] = 0x20;
    Bytes fragOverflow = ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.1", Bytes(64, 1), 9, 0x1FFF);
    Bytes fragWithOptions =
        ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.1", Bytes(64, 1), 10, IP4_MF, Bytes{1, 1, 1, 1});
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {0x45}},
        {"header cut short", Bytes(ihlTooBig.begin(), ihlTooBig.begin() + 12)},
        {"header length beyond packet", ihlTooBig},
        {"header length below 20", ihlTooSmall},
        {"total length beyond packet", hugeTotal},
        {"total length below header", shortTotal},
        {"from 0.0.0.0", ipv4(IP_PROTO_TCP, "0.0.0.0", "203.0.113.1", syn)},
        {"from broadcast", ipv4(IP_PROTO_TCP, "255.255.255.255", "203.0.113.1", syn)},
        {"UDP-Lite to a foreign address",
         ipv4(IP_PROTO_UDPLITE, "10.10.10.1", "203.0.113.1", udpDgram(1, 2, {}))},
        {"GRE to a foreign address", ipv4(47, "10.10.10.1", "203.0.113.1", Bytes(8, 0))},
        {"TCP shorter than its header",
         ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", Bytes(syn.begin(), syn.begin() + 19))},
        {"TCP data offset beyond segment", ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", tcpOffsetBig)},
        {"TCP data offset below 20", ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", tcpOffsetSmall)},
        {"TCP to multicast", ipv4(IP_PROTO_TCP, "10.10.10.1", "224.0.0.9", syn)},
        {"UDP shorter than its header", ipv4(IP_PROTO_UDP, "10.10.10.1", "10.10.10.2", Bytes{0, 1, 0, 2, 0})},
        {"UDP length beyond packet",
         ipv4(IP_PROTO_UDP, "10.10.10.1", "10.10.10.2", udpDgram(1, 9, {1}, 200))},
        {"UDP length below 8", ipv4(IP_PROTO_UDP, "10.10.10.1", "10.10.10.2", udpDgram(1, 9, {1}, 4))},
        {"ICMP of 3 bytes", ipv4(IP_PROTO_ICMP, "10.10.10.1", "203.0.113.1", Bytes{8, 0, 0})},
        {"echo shorter than 8", ipv4(IP_PROTO_ICMP, "10.10.10.1", "203.0.113.1", Bytes{8, 0, 0, 0, 0, 0})},
        {"echo to broadcast", ipv4(IP_PROTO_ICMP, "10.10.10.1", "255.255.255.255", icmpEcho(8, 1, 1))},
        {"echo reply", ipv4(IP_PROTO_ICMP, "10.10.10.1", "203.0.113.1", icmpEcho(0, 1, 1))},
        {"last fragment beyond 65515", fragOverflow},
        {"fragment with options", fragWithOptions},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(m_s.input(tc.packet), ERR_OK);
        EXPECT_TRUE(m_s.take().empty());
        EXPECT_EQ(tcp_active_pcbs, nullptr);
    }
    EXPECT_EQ(reassdatagrams, nullptr);
    EXPECT_EQ(ip_reass_pbufcount, 0);
}

TEST_F(Stack, MalformedTcpOptionsStillParseSafely) {
    m_listener = m_s.listenByName(acceptInto, &m_acc);
    struct Case {
        const char* name;
        Bytes opts;
        uint16_t expectMss;
    };
    const Case cases[] = {
        {"mss 1000", {2, 4, 0x03, 0xE8}, 1000},    {"mss 0", {2, 4, 0, 0}, 1460},
        {"mss 9000", {2, 4, 0x23, 0x28}, 1460},    {"no option", {}, 536},
        {"zero length option", {5, 0, 2, 4}, 536}, {"option past header", {1, 1, 8, 40}, 536},
        {"truncated mss", {1, 1, 1, 2}, 536},
    };
    uint16_t port = 1;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.8",
                       tcpSeg(port, 443, 5000, 0, TCP_SYN, 8000, tc.opts)));
        auto out = m_s.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tcpFlags(), TCP_SYN | TCP_ACK);
        ASSERT_NE(tcp_active_pcbs, nullptr);
        EXPECT_EQ(tcp_active_pcbs->remote_port, port);
        EXPECT_EQ(tcp_active_pcbs->mss, tc.expectMss);
        port++;
    }
}

TEST_F(Stack, SynTakesTheRealDestination) {
    m_listener = m_s.listenByName(acceptInto, &m_acc);
    m_s.input(ipv4(IP_PROTO_TCP, "198.51.100.20", "203.0.113.7",
                   tcpSeg(50000, 443, 77, 0, TCP_SYN, 8000, kMss1460)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    const Pkt& sa = out[0];
    EXPECT_EQ(sa.src(), "203.0.113.7");
    EXPECT_EQ(sa.dst(), "198.51.100.20");
    EXPECT_EQ(sa.sport(), 443);
    EXPECT_EQ(sa.dport(), 50000);
    EXPECT_EQ(sa.ack(), 78u);
    EXPECT_EQ(sa.l4()[20], 2);
    EXPECT_EQ(rd16(sa.l4() + 22), 1460);
    ASSERT_NE(tcp_active_pcbs, nullptr);
    EXPECT_EQ(tcp_active_pcbs->state, SYN_RCVD);
    // The stack's checksum is right: the kernel would otherwise drop every segment.
    ip_addr_t s = ip_addr_make_ip4(addr4("203.0.113.7"));
    ip_addr_t d = ip_addr_make_ip4(addr4("198.51.100.20"));
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(sa.b.size() - 20), PBUF_RAM);
    pbuf_take(p, sa.b.data() + 20, static_cast<uint16_t>(sa.b.size() - 20));
    EXPECT_EQ(ip_chksum_pseudo(p, IP_PROTO_TCP, p->tot_len, &s, &d), 0);
    pbuf_free(p);
    // With TCP pass-any cleared the same SYN is dropped without an answer.
    netif_set_pass_tcp(&m_s.nif, 0);
    m_s.input(ipv4(IP_PROTO_TCP, "198.51.100.20", "203.0.113.7", tcpSeg(50001, 443, 77, 0, TCP_SYN, 8000)));
    EXPECT_TRUE(m_s.take().empty());
}

TEST_F(Stack, ResetsForUnknownConnections) {
    // No listener: an ACK gets a reset carrying its acknowledgment number, a reset gets nothing.
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", tcpSeg(5, 6, 100, 4242, TCP_ACK, 100)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcpFlags(), TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].seq(), 4242u);
    EXPECT_EQ(out[0].ttl(), 255);
    // The window field of a reset: the 16-bit view of the window new connections get.
    EXPECT_EQ(out[0].wnd(), std::min<uint32_t>(tcp_get_wnd(), 0xFFFF));
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.1", tcpSeg(5, 6, 100, 4242, TCP_RST, 100)));
    EXPECT_TRUE(m_s.take().empty());
}

TEST_F(Stack, WriteSegmentationFollowsPeerWindow) {
    // A send buffer below the largest single write, so that one byte more than the free buffer is a length
    // tcp_write can be given.
    tcp_set_buffers(tcp_get_wnd(), 16384);
    tcp_pcb* pcb = establish("203.0.113.10", 80);
    tcp_set_buffers(TCP_WND, TCP_SND_BUF);
    ASSERT_NE(pcb, nullptr);
    static char data[16384];
    EXPECT_EQ(tcp_write(pcb, data, 0, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(pcb->unsent, nullptr);
    EXPECT_EQ(tcp_write(pcb, data, static_cast<uint16_t>(tcp_sndbuf(pcb) + 1), TCP_WRITE_FLAG_COPY), ERR_MEM);
    EXPECT_EQ(pcb->unsent, nullptr);
    EXPECT_EQ(tcp_write(pcb, data, sizeof(data), TCP_WRITE_FLAG_COPY), ERR_OK);
    int n = 0;
    tcp_seg* last = nullptr;
    for (tcp_seg* s = pcb->unsent; s != nullptr; s = s->next, n++) {
        last = s;
        if (s->next != nullptr) {
            EXPECT_EQ(s->len, 1460);
        }
    }
    EXPECT_EQ(n, 12);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->len, 324);
    EXPECT_NE(last->tcphdr[13] & TCP_PSH, 0);
    // Everything leaves once the window allows it, in order and with correct sequence numbers.
    pcb->cwnd = 65535;
    tcp_output(pcb);
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 12u);
    uint32_t seq = m_iss + 1;
    for (const auto& p : out) {
        EXPECT_EQ(p.seq(), seq);
        seq += static_cast<uint32_t>(p.tcpPayload());
    }
    EXPECT_EQ(seq, m_iss + 1 + 16384);

    tcp_pcb* small = establish("203.0.113.11", 80, 2000);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(tcp_write(small, data, 3000, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(small->unsent->len, 1000);
}

TEST_F(Stack, NagleCoalescesSmallWrites) {
    tcp_pcb* pcb = establish("203.0.113.12", 80);
    ASSERT_NE(pcb, nullptr);
    char d[100] = {0};
    ASSERT_EQ(tcp_write(pcb, d, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(pcb);
    ASSERT_EQ(m_s.take().size(), 1u);  // first goes at once, stays unacknowledged
    ASSERT_EQ(tcp_write(pcb, d, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_write(pcb, d, 100, TCP_WRITE_FLAG_COPY), ERR_OK);
    EXPECT_EQ(pcb->unsent->next, nullptr);
    EXPECT_EQ(pcb->unsent->len, 200);
    tcp_output(pcb);
    EXPECT_TRUE(m_s.take().empty());  // held back by Nagle
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.12",
                   tcpSeg(40000, 80, 1001, m_iss + 101, TCP_ACK, 65535)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcpPayload(), 200u);
}

TEST_F(Stack, ReceiveWindowAndRefusedData) {
    tcp_pcb* pcb = establish("203.0.113.13", 80);
    ASSERT_NE(pcb, nullptr);
    static std::vector<pbuf*> kept;
    static bool refuse = true;
    tcp_recv(pcb, [](void*, tcp_pcb*, pbuf* p, err_t) -> err_t {
        if (p == nullptr) {
            return ERR_OK;
        }
        if (refuse) {
            return ERR_MEM;
        }
        kept.push_back(p);
        return ERR_OK;
    });
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.13",
                   tcpSeg(40000, 80, 1001, m_iss + 1, TCP_ACK | TCP_PSH, 65535, {}, Bytes(100, 'a'))));
    EXPECT_NE(pcb->refused_data, nullptr);
    // New data is not accepted while refused data is held.
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.13",
                   tcpSeg(40000, 80, 1101, m_iss + 1, TCP_ACK | TCP_PSH, 65535, {}, Bytes(100, 'b'))));
    EXPECT_EQ(pcb->rcv_nxt, 1101u);
    refuse = false;
    tcp_tmr();  // the fast timer offers it again
    EXPECT_EQ(pcb->refused_data, nullptr);
    ASSERT_EQ(kept.size(), 1u);
    // A peer without window scaling: the window is the 16-bit one.
    EXPECT_EQ(pcb->rcv_wnd_max, std::min<uint32_t>(tcp_get_wnd(), 0xFFFF));
    EXPECT_EQ(pcb->rcv_wnd, pcb->rcv_wnd_max - 100);
    tcp_recved(pcb, 60000);
    EXPECT_EQ(pcb->rcv_wnd, pcb->rcv_wnd_max);
    for (auto* p : kept) {
        pbuf_free(p);
    }
    kept.clear();
}

// Bytes handed on reopen the window; the peer is told at once only when it
// has half the window or less left to fill, else with the next acknowledgment.
TEST_F(Stack, WindowUpdatesGoOutOnlyWhenThePeerRunsShortOfWindow) {
    struct Case {
        const char* name;
        int segments;  // full segments received and held before the bytes are handed on
        bool updateAtOnce;
    };
    const Case cases[] = {
        {"most of the window still open", 10, false},
        {"less than half left", 30, true},
        {"window closed", 45, true},
    };
    uint16_t port = 81;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = "203.0.113.3" + std::to_string(port - 80);
        tcp_pcb* pcb = establish(dst.c_str(), port);
        ASSERT_NE(pcb, nullptr);
        ++port;
        static std::vector<pbuf*> held;
        static uint32_t heldBytes = 0;
        tcp_recv(pcb, [](void*, tcp_pcb*, pbuf* p, err_t) -> err_t {
            if (p != nullptr) {
                heldBytes += p->tot_len;
                held.push_back(p);
            }
            return ERR_OK;
        });
        const uint32_t max = pcb->rcv_wnd_max;
        uint32_t seq = 1001;
        for (int i = 0; i < c.segments && seq - 1001 < max; ++i) {
            const uint32_t room = max - (seq - 1001);
            const Bytes data(std::min<uint32_t>(1460, room), 'x');
            m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", dst.c_str(),
                           tcpSeg(40000, port - 1, seq, m_iss + 1, TCP_ACK, 65535, {}, data)));
            seq += static_cast<uint32_t>(data.size());
        }
        tcp_tmr();
        m_s.take();
        ASSERT_EQ(heldBytes, seq - 1001);
        tcp_recved(pcb, static_cast<uint16_t>(heldBytes));
        const auto out = m_s.take();
        if (c.updateAtOnce) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].ack(), seq);
            EXPECT_EQ(out[0].wnd(), max);
        } else {
            EXPECT_TRUE(out.empty());
            // The next segments' acknowledgment carries the whole reopened window.
            for (int i = 0; i < 2; ++i) {
                m_s.input(
                    ipv4(IP_PROTO_TCP, "10.10.10.1", dst.c_str(),
                         tcpSeg(40000, port - 1, seq, m_iss + 1, TCP_ACK, 65535, {}, Bytes(1460, 'y'))));
                seq += 1460;
            }
            const auto acks = m_s.take();
            ASSERT_FALSE(acks.empty());
            EXPECT_EQ(acks.back().ack(), seq);
            EXPECT_EQ(acks.back().wnd(), max - 2 * 1460);
        }
        for (pbuf* p : held) {
            pbuf_free(p);
        }
        held.clear();
        heldBytes = 0;
    }
}

TEST_F(Stack, OutOfOrderSegmentsAreQueuedAndDelivered) {
    tcp_pcb* pcb = establish("203.0.113.14", 80);
    ASSERT_NE(pcb, nullptr);
    std::string got;
    receiveInto(pcb, &got);
    auto seg = [&](uint32_t off, const std::string& s) {
        m_s.input(
            ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.14",
                 tcpSeg(40000, 80, 1001 + off, m_iss + 1, TCP_ACK, 65535, {}, Bytes(s.begin(), s.end()))));
    };
    seg(20, "UVWXY");
    seg(10, "KLMNOPQRST");  // overlaps nothing, fills part of the gap
    seg(12, "MNO");         // duplicate inside a queued segment
    EXPECT_EQ(got, "");
    auto acks = m_s.take();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack(), 1001u);  // duplicate ACKs for the hole
    seg(0, "ABCDEFGHIJKL");               // overlaps the first queued segment
    EXPECT_EQ(got, "ABCDEFGHIJKLMNO");    // the duplicate cut the segment it fell into
    seg(15, "PQRST");                     // the sender's retransmission fills the rest
    EXPECT_EQ(got, "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_EQ(pcb->rcv_nxt, 1001u + 25);
    EXPECT_EQ(pcb->ooseq, nullptr);
}

TEST_F(Stack, RetransmissionBackoffAndGiveUp) {
    tcp_pcb* pcb = establish("203.0.113.15", 80);
    ASSERT_NE(pcb, nullptr);
    static err_t lastErr = ERR_OK;
    tcp_err(pcb, [](void*, err_t e) { lastErr = e; });
    // As before any round-trip sample (the handshake's own sample would give 5 ticks).
    pcb->sa = 0;
    pcb->sv = 6;
    pcb->rto = 6;
    char d[10] = {0};
    tcp_write(pcb, d, 10, TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    m_s.take();
    // Retransmissions come after 6, 12, 24 ... slow ticks (a slow tick is every second timer call).
    std::vector<uint32_t> gaps;
    uint32_t last = tcp_ticks;
    for (int call = 0; call < 2 * 6000 && tcp_active_pcbs != nullptr; call++) {
        tcp_tmr();
        for (const auto& p : m_s.take()) {
            if (p.tcpPayload() == 10) {
                gaps.push_back(tcp_ticks - last);
                last = tcp_ticks;
            }
        }
    }
    ASSERT_GE(gaps.size(), 4u);
    // Counted from the slow tick of the first transmission, which can fall either side of it.
    EXPECT_TRUE(gaps[0] == 6 || gaps[0] == 7) << gaps[0];
    EXPECT_EQ(gaps[1], 12u);
    EXPECT_EQ(gaps[2], 24u);
    EXPECT_EQ(gaps[3], 48u);
    EXPECT_EQ(gaps.size(), 12u);
    EXPECT_EQ(tcp_active_pcbs, nullptr);
    EXPECT_EQ(lastErr, ERR_ABRT);
}

TEST_F(Stack, ThirdDuplicateAckStartsFastRetransmit) {
    tcp_pcb* pcb = establish("203.0.113.16", 80);
    ASSERT_NE(pcb, nullptr);
    pcb->cwnd = 20000;
    static char d[5 * 1460];
    tcp_write(pcb, d, sizeof(d), TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    ASSERT_EQ(m_s.take().size(), 5u);
    auto dup = [&] {
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.16",
                       tcpSeg(40000, 80, 1001, m_iss + 1, TCP_ACK, 65535)));
    };
    dup();
    dup();
    EXPECT_TRUE(m_s.take().empty());
    dup();
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq(), m_iss + 1);
    EXPECT_NE(pcb->flags & TF_INFR, 0);
    EXPECT_EQ(pcb->cwnd, pcb->ssthresh + 3 * pcb->mss);
    uint16_t before = pcb->cwnd;
    dup();
    EXPECT_EQ(pcb->cwnd, before + pcb->mss);
}

TEST_F(Stack, ZeroWindowIsProbed) {
    tcp_pcb* pcb = establish("203.0.113.17", 80, 0);
    ASSERT_NE(pcb, nullptr);
    char d[50] = {0};
    tcp_write(pcb, d, 50, TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    EXPECT_TRUE(m_s.take().empty());
    EXPECT_EQ(pcb->persist_backoff, 1);
    std::vector<uint32_t> gaps;
    uint32_t last = tcp_ticks;
    for (int call = 0; call < 2 * 300; call++) {
        tcp_tmr();
        for (const auto& p : m_s.take()) {
            if (p.tcpPayload() == 1) {
                gaps.push_back(tcp_ticks - last);
                last = tcp_ticks;
            }
        }
    }
    ASSERT_GE(gaps.size(), 3u);
    EXPECT_EQ(gaps[0], 3u);
    EXPECT_EQ(gaps[1], 6u);
    EXPECT_EQ(gaps[2], 12u);
}

TEST_F(Stack, CloseSendsFinOrResetByConsumption) {
    tcp_pcb* a = establish("203.0.113.18", 80);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tcp_close(a), ERR_OK);
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].tcpFlags() & TCP_FIN, 0);
    EXPECT_EQ(a->state, FIN_WAIT_1);

    tcp_pcb* b = establish("203.0.113.19", 80);
    ASSERT_NE(b, nullptr);
    tcp_recv(b, [](void*, tcp_pcb*, pbuf* p, err_t) -> err_t {
        if (p != nullptr) {
            pbuf_free(p);  // taken but never reported as consumed
        }
        return ERR_OK;
    });
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.19",
                   tcpSeg(40000, 80, 1001, m_iss + 1, TCP_ACK, 65535, {}, Bytes(100, 'x'))));
    m_s.take();
    EXPECT_EQ(tcp_close(b), ERR_OK);
    out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].tcpFlags() & TCP_RST, 0);
    EXPECT_EQ(tcp_tw_pcbs, b);
}

TEST_F(Stack, ListenerBindingRules) {
    tcp_pcb* first = tcp_new_ip_type(IPADDR_TYPE_V4);
    ASSERT_EQ(tcp_bind_to_netif(first, "ho0"), ERR_OK);
    tcp_pcb* second = tcp_new_ip_type(IPADDR_TYPE_V4);
    EXPECT_EQ(tcp_bind_to_netif(second, "ho0"), ERR_USE);
    tcp_pcb* v6 = tcp_new_ip_type(IPADDR_TYPE_V6);
    EXPECT_EQ(tcp_bind_to_netif(v6, "ho0"), ERR_OK);
    tcp_pcb* any = tcp_new_ip_type(IPADDR_TYPE_ANY);
    EXPECT_EQ(tcp_bind_to_netif(any, "ho0"), ERR_USE);
    tcp_bind_netif(first, &m_s.nif);
    tcp_pcb_listen* l = tcp_listen(first, 255);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->netif_idx, 0);
    tcp_close(second);
    tcp_close(any);
    // Aborting a block bound only by name sends nothing.
    static err_t seen = ERR_OK;
    tcp_err(v6, [](void*, err_t e) { seen = e; });
    tcp_abort(v6);
    EXPECT_EQ(seen, ERR_ABRT);
    EXPECT_TRUE(m_s.take().empty());
    EXPECT_EQ(tcp_bound_pcbs, nullptr);
}

TEST_F(Stack, ChallengeAckAndTimeWait) {
    tcp_pcb* pcb = establish("203.0.113.30", 80);
    ASSERT_NE(pcb, nullptr);
    // A reset inside the window but not at rcv_nxt is answered with an ACK; the connection stays.
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.30", tcpSeg(40000, 80, 1101, 0, TCP_RST, 0)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcpFlags(), TCP_ACK);
    EXPECT_EQ(out[0].ack(), 1001u);
    EXPECT_EQ(pcb->state, ESTABLISHED);
    // Close from the stack, then the peer's FIN: TIME_WAIT.
    ASSERT_EQ(tcp_close(pcb), ERR_OK);
    m_s.take();
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.30",
                   tcpSeg(40000, 80, 1001, m_iss + 2, TCP_ACK | TCP_FIN, 65535)));
    ASSERT_EQ(tcp_tw_pcbs, pcb);
    m_s.take();
    // A retransmitted FIN is acknowledged again; a SYN inside the window gets a reset.
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.30",
                   tcpSeg(40000, 80, 1001, m_iss + 2, TCP_ACK | TCP_FIN, 65535)));
    out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcpFlags(), TCP_ACK);
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.30", tcpSeg(40000, 80, 1002, 0, TCP_SYN, 65535)));
    out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].tcpFlags() & TCP_RST, 0);
    // Freed after 240 slow ticks without activity.
    for (int i = 0; i < 2 * 240 && tcp_tw_pcbs != nullptr; i++) {
        tcp_tmr();
    }
    EXPECT_NE(tcp_tw_pcbs, nullptr);
    for (int i = 0; i < 4; i++) {
        tcp_tmr();
    }
    EXPECT_EQ(tcp_tw_pcbs, nullptr);
}

TEST_F(Stack, OrdinaryListenerBeforeListenerByName) {
    m_listener = m_s.listenByName(acceptInto, &m_acc);
    tcp_pcb* p80 = tcp_new_ip_type(IPADDR_TYPE_V4);
    ip_addr_t any = ip_addr_any;
    ASSERT_EQ(tcp_bind(p80, &any, 80), ERR_OK);
    tcp_pcb_listen* l80 = tcp_listen(p80, 1);
    ASSERT_NE(l80, nullptr);
    static int ordinary = 0;
    ordinary = 0;
    tcp_accept(l80, [](void*, tcp_pcb* pcb, err_t) -> err_t {
        ordinary++;
        (void)pcb;
        return ERR_OK;
    });
    auto handshake = [&](const char* dst, uint16_t port, uint16_t sport) {
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", dst, tcpSeg(sport, port, 1, 0, TCP_SYN, 8000)));
        auto out = m_s.take();
        ASSERT_EQ(out.size(), 1u);
        m_s.input(
            ipv4(IP_PROTO_TCP, "10.10.10.1", dst, tcpSeg(sport, port, 2, out[0].seq() + 1, TCP_ACK, 8000)));
    };
    handshake("203.0.113.40", 80, 100);
    EXPECT_EQ(ordinary, 1);
    EXPECT_TRUE(m_acc.pcbs.empty());
    handshake("203.0.113.40", 81, 101);
    EXPECT_EQ(ordinary, 1);
    EXPECT_EQ(m_acc.pcbs.size(), 1u);
}

TEST_F(Stack, UdpBindConflictsFollowReuseAddress) {
    ip_addr_t d = ip_addr_make_ip4(addr4("203.0.113.9"));
    udp_pcb* a = udp_new();
    udp_pcb* b = udp_new();
    a->so_options |= SOF_REUSEADDR;
    b->so_options |= SOF_REUSEADDR;
    EXPECT_EQ(udp_bind(a, &d, 27015), ERR_OK);
    EXPECT_EQ(udp_bind(b, &d, 27015), ERR_OK);
    udp_pcb* c = udp_new();
    EXPECT_EQ(udp_bind(c, &d, 27015), ERR_USE);
    ip_addr_t any = ip_addr_any;
    EXPECT_EQ(udp_bind(c, &any, 27015), ERR_OK);  // any does not conflict with a specific address
}

TEST_F(Stack, EchoAnsweredFromAnyAddressWhenNoBlockTakesIt) {
    m_s.input(ipv4(IP_PROTO_ICMP, "10.10.10.1", "198.51.100.7", icmpEcho(8, 7, 1, Bytes(20, 'p'))));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src(), "198.51.100.7");
    EXPECT_EQ(out[0].dst(), "10.10.10.1");
    EXPECT_EQ(out[0].ttl(), 255);
    EXPECT_EQ(out[0].l4()[0], 0);
    EXPECT_EQ(inet_chksum(out[0].l4(), static_cast<uint16_t>(out[0].b.size() - 20)), 0);
    EXPECT_EQ(inet_chksum(out[0].b.data(), 20), 0);
}

TEST_F(Stack, OrphanedBlocksNeitherSwallowNorAnswer) {
    static std::vector<std::pair<OrphanKind, void*>> orphans;
    orphans.clear();
    stack_set_orphan_hook([](void*, OrphanKind k, void* pcb) { orphans.emplace_back(k, pcb); }, nullptr);
    static int listenerHits = 0;
    listenerHits = 0;
    udp_pcb* listener = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_netif(listener, &m_s.nif);
    udp_bind_to_netif(listener, "ho0");
    udp_recv(
        listener,
        [](void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
            listenerHits++;
            pbuf_free(p);
        },
        nullptr);
    // A flow block whose owner cleared its callback.
    udp_pcb* flow = udp_new();
    udp_bind_netif_flags(flow, &m_s.nif, 0);
    flow->so_options |= SOF_REUSEADDR;
    ip_addr_t dst = ip_addr_make_ip4(addr4("203.0.113.9"));
    ip_addr_t src = ip_addr_make_ip4(addr4("10.10.10.3"));
    udp_bind(flow, &dst, 27015);
    udp_connect(flow, &src, 5000);
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.3", "203.0.113.9", udpDgram(5000, 27015, {1, 2, 3})));
    EXPECT_EQ(listenerHits, 1);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].first, OrphanKind::Udp);
    EXPECT_EQ(orphans[0].second, flow);

    // A NAT-open block that lost its callback gives its table entry to the block made after it.
    udp_pcb* natOld = udp_new();
    udp_bind_netif_flags(natOld, &m_s.nif, 1);
    ip_addr_t game = ip_addr_make_ip4(addr4("10.10.10.4"));
    udp_bind(natOld, &dst, 3478);
    udp_connect(natOld, &game, 6000);
    udp_pcb* natNew = udp_new();
    udp_bind_netif_flags(natNew, &m_s.nif, 1);
    udp_bind(natNew, &dst, 3479);
    udp_connect(natNew, &game, 6000);
    EXPECT_EQ(udp_pcb_hash_find(&game, 6000), natNew);
    udp_remove(natOld);
    EXPECT_EQ(udp_pcb_hash_find(&game, 6000), natNew);

    // An ICMP flow block without callback: no echo answer on its behalf.
    raw_pcb* icmpFlow = raw_new(IP_PROTO_ICMP);
    raw_bind_netif_ident(icmpFlow, &m_s.nif, 0, lwip_htons(77));
    raw_bind(icmpFlow, &dst);
    raw_connect(icmpFlow, &src);
    orphans.clear();
    m_s.input(ipv4(IP_PROTO_ICMP, "10.10.10.3", "203.0.113.9", icmpEcho(8, 77, 1)));
    EXPECT_TRUE(m_s.take().empty());
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].first, OrphanKind::Raw);
}

TEST_F(Stack, UdpPortUnreachableOnlyForOwnAddress) {
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "10.10.10.2", udpDgram(1234, 999, {1})));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].l4()[0], 3);
    EXPECT_EQ(out[0].l4()[1], 3);
    EXPECT_EQ(out[0].src(), "10.10.10.2");
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.9", udpDgram(1234, 999, {1})));
    EXPECT_TRUE(m_s.take().empty());
    m_s.input(ipv4(47, "10.10.10.1", "10.10.10.2", Bytes(8, 0)));
    out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].l4()[1], 2);  // protocol unreachable
}

TEST_F(Stack, NatOpenTableKeepsOneEntryPerRemote) {
    ip_addr_t game = ip_addr_make_ip4(addr4("10.10.10.3"));
    ip_addr_t d1 = ip_addr_make_ip4(addr4("203.0.113.1"));
    udp_recv_fn sink = [](void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) { pbuf_free(p); };
    udp_pcb* a = udp_new();
    udp_recv(a, sink, nullptr);
    udp_bind_netif_flags(a, &m_s.nif, 1);
    udp_bind(a, &d1, 100);
    udp_connect(a, &game, 5000);
    udp_pcb* b = udp_new();
    udp_recv(b, sink, nullptr);
    udp_bind_netif_flags(b, &m_s.nif, 1);
    udp_bind(b, &d1, 101);
    udp_connect(b, &game, 5000);
    EXPECT_EQ(udp_pcb_hash_count(), 1u);
    EXPECT_EQ(udp_pcb_hash_find(&game, 5000), a);
    udp_remove(b);
    EXPECT_EQ(udp_pcb_hash_find(&game, 5000), a);
    udp_remove(a);
    EXPECT_EQ(udp_pcb_hash_find(&game, 5000), nullptr);
    EXPECT_EQ(udp_pcb_hash_count(), 0u);
}

TEST_F(Stack, NatOpenTableFollowsTheRemote) {
    // The table keys a block by its own remote fields: whatever moves them files the block again.
    udp_recv_fn count = [](void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
        ++*static_cast<int*>(arg);
        pbuf_free(p);
    };
    ip_addr_t d1 = ip_addr_make_ip4(addr4("203.0.113.1"));
    ip_addr_t gameA = ip_addr_make_ip4(addr4("10.10.10.3"));
    ip_addr_t gameB = ip_addr_make_ip4(addr4("10.10.10.5"));
    int natHits = 0;
    udp_pcb* nat = udp_new();
    udp_recv(nat, count, &natHits);
    udp_bind_netif_flags(nat, &m_s.nif, 1);
    udp_bind(nat, &d1, 100);
    udp_connect(nat, &gameA, 5000);
    EXPECT_EQ(udp_pcb_hash_find(&gameA, 5000), nat);
    udp_connect(nat, &gameB, 5001);
    EXPECT_EQ(udp_pcb_hash_find(&gameA, 5000), nullptr);
    EXPECT_EQ(udp_pcb_hash_find(&gameB, 5001), nat);
    EXPECT_EQ(udp_pcb_hash_find(&gameB, 5000), nullptr);
    ip_addr_t gameBAsV6 = gameB;
    gameBAsV6.type = IPADDR_TYPE_V6;
    EXPECT_EQ(udp_pcb_hash_find(&gameBAsV6, 5001), nullptr);
    EXPECT_EQ(udp_pcb_hash_count(), 1u);
    // Datagrams of the new remote reach the block through the table, whatever their destination.
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.5", "198.51.100.7", udpDgram(5001, 4000, {1})));
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.3", "198.51.100.7", udpDgram(5000, 4000, {1})));
    EXPECT_EQ(natHits, 1);
    udp_disconnect(nat);
    EXPECT_EQ(udp_pcb_hash_find(&gameB, 5001), nullptr);
    EXPECT_EQ(udp_pcb_hash_count(), 0u);
    udp_remove(nat);

    // A filed listener bound by name learns the destination of each datagram it takes as its remote.
    int listenerHits = 0;
    udp_pcb* listener = udp_new();
    udp_bind_to_netif(listener, "ho0");
    udp_bind_netif_flags(listener, &m_s.nif, 1);
    udp_recv(listener, count, &listenerHits);
    udp_connect(listener, &gameA, 5000);
    ASSERT_EQ(udp_pcb_hash_find(&gameA, 5000), listener);
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.6", "198.51.100.9", udpDgram(7000, 4001, {1})));
    EXPECT_EQ(listenerHits, 1);
    ip_addr_t learned = ip_addr_make_ip4(addr4("198.51.100.9"));
    EXPECT_EQ(udp_pcb_hash_find(&learned, 4001), listener);
    EXPECT_EQ(udp_pcb_hash_find(&gameA, 5000), nullptr);
    EXPECT_EQ(udp_pcb_hash_count(), 1u);
    udp_remove(listener);
    EXPECT_EQ(udp_pcb_hash_count(), 0u);
}

TEST_F(Stack, FragmentationSizes) {
    udp_pcb* u = udp_new();
    ip_addr_t d = ip_addr_make_ip4(addr4("10.10.10.1"));
    udp_bind(u, nullptr, 7000);
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 3000, PBUF_RAM);  // 3008 bytes of IP payload with the header
    std::memset(p->payload, 0x5A, 3000);
    ASSERT_EQ(udp_sendto(u, p, &d, 7001), ERR_OK);
    pbuf_free(p);
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 3u);
    const uint16_t sizes[] = {1480, 1480, 48};
    const uint16_t offs[] = {0, 185, 370};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].b.size() - 20, sizes[i]);
        EXPECT_EQ(rd16(out[i].b.data() + 6) & IP4_OFFMASK, offs[i]);
        EXPECT_EQ((rd16(out[i].b.data() + 6) & IP4_MF) != 0, i < 2);
        EXPECT_EQ(inet_chksum(out[i].b.data(), 20), 0);
    }
    // Fed back in (to another address), the fragments reassemble into one datagram.
    static Bytes got;
    udp_pcb* l = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_to_netif(l, "ho0");
    udp_recv(
        l,
        [](void*, udp_pcb*, pbuf* q, const ip_addr_t*, uint16_t) {
            got.resize(q->tot_len);
            pbuf_copy_partial(q, got.data(), q->tot_len, 0);
            pbuf_free(q);
        },
        nullptr);
    for (int i : {2, 0, 1}) {
        Bytes f = out[i].b;
        uint32_t other = addr4("203.0.113.200");
        std::memcpy(f.data() + 16, &other, 4);
        m_s.input(f);
    }
    EXPECT_EQ(got.size(), 3000u);
    EXPECT_EQ(got, Bytes(3000, 0x5A));
    EXPECT_EQ(ip_reass_pbufcount, 0);
}

// The identifier is a 16-bit counter shared by every header the stack writes; its wrap from 0xFFFF to 0 must
// not leak into the header sum, or the client's kernel drops that one packet in every 65,536.
TEST_F(Stack, HeaderChecksumHoldsAcrossTheIdentifierWrap) {
    udp_pcb* u = udp_new();
    ip_addr_t d = ip_addr_make_ip4(addr4("10.10.10.1"));
    udp_bind(u, nullptr, 7000);
    std::vector<uint16_t> tail;
    bool sawWrap = false;
    size_t bad = 0;
    // One more than a whole turn of the counter, wherever earlier tests left it.
    for (uint32_t i = 0; i < 65536u + 3u && !sawWrap; i++) {
        const uint16_t size = static_cast<uint16_t>(1 + i % 61);
        pbuf* p = pbuf_alloc(PBUF_TRANSPORT, size, PBUF_RAM);
        std::memset(p->payload, static_cast<int>(i & 0xFF), size);
        ASSERT_EQ(udp_sendto(u, p, &d, 7001), ERR_OK);
        pbuf_free(p);
        for (const Pkt& k : m_s.take()) {
            if (inet_chksum(k.b.data(), 20) != 0) {
                ++bad;
            }
            tail.push_back(rd16(k.b.data() + 4));
            if (tail.size() > 3) {
                tail.erase(tail.begin());
            }
            sawWrap = tail == std::vector<uint16_t>{0xFFFE, 0xFFFF, 0};
        }
    }
    EXPECT_TRUE(sawWrap) << "identifiers 0xFFFE, 0xFFFF and 0 in a row";
    EXPECT_EQ(bad, 0u) << "headers whose sum does not verify";
    udp_remove(u);
}

TEST_F(Stack, ReassemblyTimeoutAndOverlap) {
    Bytes payload(16, 7);
    // Offset-0 fragment only: freed on the 16th timer call with time exceeded to its source.
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.5", payload, 33, IP4_MF));
    EXPECT_NE(reassdatagrams, nullptr);
    for (int i = 0; i < 15; i++) {
        ip_reass_tmr();
    }
    EXPECT_NE(reassdatagrams, nullptr);
    ip_reass_tmr();
    EXPECT_EQ(reassdatagrams, nullptr);
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].l4()[0], 11);
    EXPECT_EQ(out[0].l4()[1], 1);
    EXPECT_EQ(out[0].dst(), "10.10.10.1");
    // An overlapping fragment is dropped; a fitting one completes the datagram.
    static int delivered = 0;
    delivered = 0;
    udp_pcb* l = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_to_netif(l, "ho0");
    udp_recv(
        l,
        [](void*, udp_pcb*, pbuf* q, const ip_addr_t*, uint16_t) {
            delivered++;
            pbuf_free(q);
        },
        nullptr);
    Bytes udp = udpDgram(1, 2, Bytes(24, 1));  // 32 bytes: fragments of 16 + 16
    Bytes f0(udp.begin(), udp.begin() + 16), f1(udp.begin() + 16, udp.end());
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.6", f0, 44, IP4_MF));
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.6", Bytes(16, 9), 44, IP4_MF | 1));  // overlap at 8
    EXPECT_EQ(delivered, 0);
    m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.6", f1, 44, 2));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(ip_reass_pbufcount, 0);
}

TEST_F(Stack, ReassemblyNeverHoldsMoreThanTheLimit) {
    for (uint16_t id = 0; id < 60; id++) {
        m_s.input(ipv4(IP_PROTO_UDP, "10.10.10.1", "203.0.113.5", Bytes(8, 1), id, IP4_MF));
        EXPECT_LE(ip_reass_pbufcount, IP_REASS_MAX_PBUFS);
    }
    EXPECT_EQ(ip_reass_pbufcount, IP_REASS_MAX_PBUFS);
}

TEST_F(Stack, Ipv6RefusedAtTheInterfaceButPassAnyInTheLayer) {
    Bytes v6(40 + 20);
    v6[0] = 0x60;
    wr16(v6.data() + 4, 20);
    v6[6] = IP_PROTO_TCP;
    v6[7] = 64;
    ip_addr_t a{};
    ipaddr_aton("2001:db8::2", &a);
    std::memcpy(v6.data() + 8, a.addr, 16);
    ipaddr_aton("2001:db8::1", &a);
    std::memcpy(v6.data() + 24, a.addr, 16);
    Bytes syn = tcpSeg(3333, 443, 1, 0, TCP_SYN, 1000);
    std::memcpy(v6.data() + 40, syn.data(), 20);
    EXPECT_EQ(m_s.input(v6), ERR_VAL);

    tcp_pcb* pcb6 = tcp_new_ip_type(IPADDR_TYPE_V6);
    tcp_bind_to_netif(pcb6, "ho0");
    tcp_pcb_listen* l6 = tcp_listen(pcb6, 1);
    tcp_accept(l6, acceptInto);
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(v6.size()), PBUF_POOL);
    pbuf_take(p, v6.data(), static_cast<uint16_t>(v6.size()));
    ip6_input(p, &m_s.nif);
    // The interface has no IPv6 address, so the SYN+ACK cannot pick a source and is not sent; the
    // connection itself was created by pass-any.
    ASSERT_NE(tcp_active_pcbs, nullptr);
    EXPECT_EQ(tcp_active_pcbs->local_ip.type, IPADDR_TYPE_V6);
    EXPECT_EQ(tcp_active_pcbs->local_port, 443);
    // Behind a hop-by-hop header it is not passed.
    tcp_abort(tcp_active_pcbs);
    Bytes hop = v6;
    hop[6] = 0;
    Bytes ext = {IP_PROTO_TCP, 0, 0, 0, 0, 0, 0, 0};
    hop.insert(hop.begin() + 40, ext.begin(), ext.end());
    wr16(hop.data() + 4, 28);
    p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(hop.size()), PBUF_POOL);
    pbuf_take(p, hop.data(), static_cast<uint16_t>(hop.size()));
    ip6_input(p, &m_s.nif);
    EXPECT_EQ(tcp_active_pcbs, nullptr);
}

}  // namespace

// Window scaling is agreed on the SYN: offered back only to a peer that offered it, with our shift, and
// from then on both directions' window fields are scaled, the SYN's never.
TEST_F(Stack, WindowScalingIsNegotiatedOnTheSyn) {
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    struct Case {
        const char* name;
        Bytes opts;
        bool scaled;
    };
    const Case cases[] = {{"peer offers shift 7", mssAndScale, true},
                          {"peer offers none", kMss1460, false},
                          {"shift above 14 is taken as 14", {1, 3, 3, 20, 2, 4, 0x05, 0xB4}, true}};
    uint16_t port = 81;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tcp_pcb* pcb = establish("203.0.113.30", port++, 1000, tc.opts);
        ASSERT_NE(pcb, nullptr);
        // What the stack's SYN+ACK carried: MSS, then the scale option only when scaling was agreed.
        ASSERT_EQ((pcb->flags & TF_WND_SCALE) != 0, tc.scaled);
        const uint8_t shift = tcp_wnd_scale_for(tcp_get_wnd());
        if (tc.scaled) {
            EXPECT_EQ(pcb->rcv_wnd_max, tcp_get_wnd());
            EXPECT_EQ(pcb->rcv_scale, shift);
            EXPECT_EQ(pcb->snd_scale, tc.opts[3] == 20 ? 14 : 7);
            // The handshake's final ACK carried window 1000, scaled by the peer's shift.
            EXPECT_EQ(pcb->snd_wnd, 1000u << pcb->snd_scale);
        } else {
            EXPECT_EQ(pcb->rcv_wnd_max, std::min<uint32_t>(tcp_get_wnd(), 0xFFFF));
            EXPECT_EQ(pcb->snd_wnd, 1000u);
        }
        // A data segment is answered with the window in the agreed units.
        tcp_recv(pcb, [](void*, tcp_pcb* tp, pbuf* p, err_t) -> err_t {
            if (p != nullptr) {
                tcp_recved(tp, p->tot_len);
                pbuf_free(p);
            }
            return ERR_OK;
        });
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.30",
                       tcpSeg(40000, static_cast<uint16_t>(port - 1), 1001, m_iss + 1, TCP_ACK | TCP_PSH,
                              1000, {}, Bytes(3000, 'w'))));
        auto out = m_s.take();
        ASSERT_FALSE(out.empty());
        uint32_t announced = out.back().wnd();
        if (tc.scaled) {
            announced <<= shift;
        }
        EXPECT_LE(announced, pcb->rcv_wnd_max);
        EXPECT_GE(announced + (1u << (tc.scaled ? shift : 0)), pcb->rcv_wnd_max - 3000);
    }
    // The SYN+ACK itself: options MSS, NOP, window scale with our shift; its window field is not scaled.
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.31",
                   tcpSeg(40001, 90, 5000, 0, TCP_SYN, 1000, mssAndScale)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    const uint8_t* t = out[0].l4();
    ASSERT_EQ(t[12] >> 4, 7);
    const uint8_t want[] = {2, 4, 0x05, 0xB4, 1, 3, 3, tcp_wnd_scale_for(tcp_get_wnd())};
    EXPECT_EQ(std::memcmp(t + 20, want, sizeof(want)), 0);
    EXPECT_EQ(out[0].wnd(), std::min<uint32_t>(tcp_get_wnd(), 0xFFFF));
}

// A segment far larger than the MSS, as the kernel's segmentation offload hands them over (its checksum
// only partial), is taken whole and acknowledged at once.
TEST_F(Stack, LargeSegmentsAreTakenWholeAndAckedAtOnce) {
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    tcp_pcb* pcb = establish("203.0.113.32", 80, 1000, mssAndScale);
    ASSERT_NE(pcb, nullptr);
    static size_t got = 0;
    got = 0;
    tcp_recv(pcb, [](void*, tcp_pcb* tp, pbuf* p, err_t) -> err_t {
        if (p != nullptr) {
            got += p->tot_len;
            tcp_recved(tp, p->tot_len);
            pbuf_free(p);
        }
        return ERR_OK;
    });
    Bytes data(65495, 0);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    Bytes pkt = ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.32",
                     tcpSeg(40000, 80, 1001, m_iss + 1, TCP_ACK, 1000, {}, data));
    ASSERT_EQ(pkt.size(), 65535u);
    wr16(pkt.data() + 36, 0x1234);  // a checksum the kernel left partial
    m_s.input(pkt);
    EXPECT_EQ(got, data.size());
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);  // no waiting for the delayed-ACK timer
    EXPECT_EQ(out[0].ack(), 1001u + 65495u);
}

// With the interface's segmentation offload the sender builds segments of whole MSS multiples, within the
// congestion window, that leave unfragmented; when the congestion window falls below such a segment the
// part that fits is cut off and sent.
TEST_F(Stack, OffloadSegmentsFollowTheCongestionWindow) {
    netif_set_gso_max(&m_s.nif, 65535);
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    tcp_pcb* pcb = establish("203.0.113.33", 80, 4096, mssAndScale);  // peer window 4096 << 7
    ASSERT_NE(pcb, nullptr);
    tcp_nagle_disable(pcb);
    pcb->cwnd = 30000;
    static char d[60000];
    for (size_t i = 0; i < sizeof(d); i++) {
        d[i] = static_cast<char>(i % 251);
    }
    ASSERT_EQ(tcp_write(pcb, d, sizeof(d), TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_NE(pcb->unsent, nullptr);
    EXPECT_EQ(pcb->unsent->len, 20 * 1460);  // 30000 rounded down to whole segments
    tcp_output(pcb);
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].b.size(), 40u + 20 * 1460);
    EXPECT_EQ(rd16(out[0].b.data() + 6), 0);  // not fragmented
    // A timeout: everything unacknowledged goes back to the queue and the window falls to one segment.
    pcb->cwnd = pcb->mss;
    ASSERT_EQ(tcp_rexmit_rto_prepare(pcb), ERR_OK);
    tcp_output(pcb);
    out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tcpPayload(), 1460u);
    EXPECT_EQ(out[0].seq(), m_iss + 1);
    // The rest follows in order, byte for byte, as acknowledgments open the window.
    std::string sent(reinterpret_cast<const char*>(out[0].l4() + 20), 1460);
    uint32_t next = m_iss + 1 + 1460;
    for (int round = 0; round < 40 && sent.size() < sizeof(d); round++) {
        m_s.input(
            ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.33", tcpSeg(40000, 80, 1001, next, TCP_ACK, 4096)));
        for (const auto& p : m_s.take()) {
            if (p.tcpPayload() > 0 && p.seq() == next) {
                sent.append(reinterpret_cast<const char*>(p.l4() + 20), p.tcpPayload());
                next += static_cast<uint32_t>(p.tcpPayload());
            }
        }
    }
    ASSERT_EQ(sent.size(), sizeof(d));
    EXPECT_EQ(std::memcmp(sent.data(), d, sizeof(d)), 0);
    netif_set_gso_max(&m_s.nif, 0);
}

// A write just short of a whole offload segment gets room for more data behind it (Nagle's algorithm on and
// data in flight, or more announced by the writer); that room is counted beyond 16 bits, so the segment
// holds the whole write and leaves byte for byte.
TEST_F(Stack, WritesJustShortOfAnOffloadSegmentAreKeptWhole) {
    netif_set_gso_max(&m_s.nif, 65535);
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    struct Case {
        const char* name;
        bool nagle;
        uint8_t flags;
        uint16_t length;
    };
    const Case cases[] = {
        {"Nagle on, data in flight", true, TCP_WRITE_FLAG_COPY, 64207},
        {"more announced", false, TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE, 64239},
        {"more announced, room below 16 bits", false, TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE, 60000}};
    uint16_t port = 95;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const uint16_t dport = port++;
        tcp_pcb* pcb = establish("203.0.113.35", dport, 4096, mssAndScale);  // peer window 4096 << 7
        ASSERT_NE(pcb, nullptr);
        if (!tc.nagle) {
            tcp_nagle_disable(pcb);
        }
        pcb->cwnd = 400000;
        static std::vector<char> d;
        d.assign(100 + tc.length, 0);
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = static_cast<char>((i * 13 + i / 7) % 251);
        }
        // A first write that is in flight when the large one comes.
        ASSERT_EQ(tcp_write(pcb, d.data(), 100, TCP_WRITE_FLAG_COPY), ERR_OK);
        tcp_output(pcb);
        ASSERT_EQ(tcp_write(pcb, d.data() + 100, tc.length, tc.flags), ERR_OK);
        ASSERT_NE(pcb->unsent, nullptr);
        EXPECT_EQ(pcb->unsent->len, tc.length);
        std::string sent;
        uint32_t next = m_iss + 1;
        for (int round = 0; round < 20 && sent.size() < d.size(); round++) {
            tcp_output(pcb);
            for (const auto& p : m_s.take()) {
                if (p.tcpPayload() > 0 && p.seq() == next) {
                    sent.append(reinterpret_cast<const char*>(p.l4() + 20), p.tcpPayload());
                    next += static_cast<uint32_t>(p.tcpPayload());
                }
            }
            m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.35",
                           tcpSeg(40000, dport, 1001, next, TCP_ACK, 4096)));
        }
        ASSERT_EQ(sent.size(), d.size());
        EXPECT_EQ(std::memcmp(sent.data(), d.data(), d.size()), 0);
    }
    netif_set_gso_max(&m_s.nif, 0);
}

// A wide window lets one event cover more than a pbuf's or a callback's 16-bit count: a filled hole that
// releases more than 64 KiB of queued data, an acknowledgment of more than 64 KiB. Both arrive whole.
TEST_F(Stack, WideWindowEventsBeyondSixteenBits) {
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    tcp_pcb* pcb = establish("203.0.113.34", 80, 4096, mssAndScale);
    ASSERT_NE(pcb, nullptr);
    ASSERT_GE(pcb->rcv_wnd_max, 100000u);
    std::string got;
    receiveInto(pcb, &got);
    auto chunk = [](int i) { return Bytes(1460, static_cast<uint8_t>('A' + i % 26)); };
    for (int i = 1; i <= 60; i++) {
        m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.34",
                       tcpSeg(40000, 80, 1001 + 1460u * i, m_iss + 1, TCP_ACK, 4096, {}, chunk(i))));
    }
    EXPECT_EQ(got.size(), 0u);
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.34",
                   tcpSeg(40000, 80, 1001, m_iss + 1, TCP_ACK, 4096, {}, chunk(0))));
    ASSERT_EQ(got.size(), 61u * 1460);
    for (int i = 0; i <= 60; i++) {
        EXPECT_EQ(got[1460u * i], 'A' + i % 26);
    }
    EXPECT_EQ(pcb->rcv_nxt, 1001u + 61 * 1460);
    EXPECT_EQ(pcb->ooseq, nullptr);

    static uint64_t acked = 0;
    static int calls = 0;
    acked = 0;
    calls = 0;
    tcp_sent(pcb, [](void*, tcp_pcb*, uint16_t len) -> err_t {
        acked += len;
        calls++;
        return ERR_OK;
    });
    tcp_nagle_disable(pcb);
    pcb->cwnd = 200000;
    static char d[60000];
    ASSERT_EQ(tcp_write(pcb, d, sizeof(d), TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_write(pcb, d, sizeof(d), TCP_WRITE_FLAG_COPY), ERR_OK);
    tcp_output(pcb);
    m_s.take();
    m_s.input(ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.34",
                   tcpSeg(40000, 80, 1001 + 61 * 1460, m_iss + 1 + 120000, TCP_ACK, 4096)));
    EXPECT_EQ(acked, 120000u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pcb->snd_buf, pcb->snd_buf_max);
}

// With the checksum left to the device, every TCP segment carries the folded pseudo-header sum, which the
// device's sum over the segment turns into the real checksum; other protocols keep full checksums.
TEST_F(Stack, TcpChecksumLeftToTheDevice) {
    netif_set_tcp_checksum_offload(&m_s.nif, 1);
    EXPECT_EQ(m_s.nif.flags & NETIF_F_TCP_CSUM_OFFLOAD, NETIF_F_TCP_CSUM_OFFLOAD);
    m_listener = m_s.listenByName(acceptInto, &m_acc);
    m_s.input(ipv4(IP_PROTO_TCP, "198.51.100.20", "203.0.113.7",
                   tcpSeg(50000, 443, 77, 0, TCP_SYN, 8000, kMss1460)));
    auto out = m_s.take();
    ASSERT_EQ(out.size(), 1u);
    const Pkt& sa = out[0];
    ip_addr_t s = ip_addr_make_ip4(addr4("203.0.113.7"));
    ip_addr_t d = ip_addr_make_ip4(addr4("198.51.100.20"));
    const auto len = static_cast<uint16_t>(sa.b.size() - 20);
    pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
    pbuf_take(p, sa.b.data() + 20, len);
    EXPECT_EQ(rd16(sa.l4() + 16),
              static_cast<uint16_t>(~ip_chksum_pseudo_partial(p, IP_PROTO_TCP, len, 0, &s, &d)));
    // The device's part: the one's-complement sum of the segment, field included, complemented.
    uint16_t deviceSum = inet_chksum_pbuf(p);
    pbuf_put_at(p, 16, static_cast<uint8_t>(deviceSum >> 8));
    pbuf_put_at(p, 17, static_cast<uint8_t>(deviceSum));
    EXPECT_EQ(ip_chksum_pseudo(p, IP_PROTO_TCP, len, &s, &d), 0);
    pbuf_free(p);
    netif_set_tcp_checksum_offload(&m_s.nif, 0);
    EXPECT_EQ(m_s.nif.flags, 0x0705);
}

namespace {

// Memory lent to the stack in blocks, one per write, each freed with its last link. A freed block is
// overwritten first, so that bytes read from it too late show in what the peer gets even without the
// address sanitizer.
struct LentBlocks {
    struct Block {
        std::vector<uint8_t> bytes;
        ~Block() { std::fill(bytes.begin(), bytes.end(), uint8_t{0xEE}); }
    };
    struct Link : pbuf_custom {
        std::shared_ptr<Block> block;
    };
    static inline int links = 0;
    static inline std::vector<std::weak_ptr<Block>> made;

    static pbuf* lend(void* owner, const uint8_t* data, uint16_t len) {
        auto* link = new Link();
        link->block = *static_cast<std::shared_ptr<Block>*>(owner);
        link->custom_free_function = [](pbuf* p) {
            delete static_cast<Link*>(reinterpret_cast<pbuf_custom*>(p));
            --links;
        };
        ++links;
        return pbuf_alloced_custom(PBUF_RAW, len, PBUF_REF, link, const_cast<uint8_t*>(data), len);
    }
    static std::shared_ptr<Block> block(const Bytes& bytes) {
        auto b = std::make_shared<Block>();
        b->bytes = bytes;
        made.push_back(b);
        return b;
    }
    static size_t alive() {
        return static_cast<size_t>(
            std::count_if(made.begin(), made.end(), [](const auto& w) { return !w.expired(); }));
    }
};

// The TCP checksum of an IPv4 packet the stack sent checks out over the whole segment.
bool tcpChecksumHolds(const Pkt& p) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* d, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) {
            sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
        }
        if ((n & 1) != 0) {
            sum += static_cast<uint32_t>(d[n - 1] << 8);
        }
    };
    const size_t len = p.b.size() - p.hl();
    add(p.b.data() + 12, 8);
    sum += IP_PROTO_TCP + static_cast<uint32_t>(len);
    add(p.l4(), len);
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

}  // namespace

// Data lent to the stack instead of copied: large segments whose bytes stay the caller's memory until the
// peer acknowledges them. Here the peer closes its window with most of a stream queued and retransmission
// due, is probed, then takes the rest: every byte arrives as written, each block is given back once its
// last byte is acknowledged and not before, and an abort gives back whatever is still queued.
TEST_F(Stack, LentDataLivesUntilAcknowledged) {
    netif_set_gso_max(&m_s.nif, 65535);
    const Bytes mssAndScale = {2, 4, 0x05, 0xB4, 1, 3, 3, 7};
    LentBlocks::made.clear();
    tcp_pcb* pcb = establish("203.0.113.36", 80, 4096, mssAndScale);  // peer window 4096 << 7
    ASSERT_NE(pcb, nullptr);
    tcp_nagle_disable(pcb);
    pcb->cwnd = 400000;
    Bytes stream;
    constexpr int kWrites = 4;
    constexpr uint16_t kWrite = 44 * 1460;
    for (int w = 0; w < kWrites; w++) {
        Bytes bytes(kWrite);
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = static_cast<uint8_t>((stream.size() + i) * 7 + (stream.size() + i) / 251);
        }
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        auto block = LentBlocks::block(bytes);
        ASSERT_EQ(tcp_write_lent(pcb, block->bytes.data(), kWrite, w + 1 < kWrites ? TCP_WRITE_FLAG_MORE : 0,
                                 &LentBlocks::lend, &block),
                  ERR_OK);
    }
    // The caller keeps nothing: the stack's links alone hold the blocks.
    EXPECT_EQ(LentBlocks::alive(), static_cast<size_t>(kWrites));
    EXPECT_EQ(LentBlocks::links, kWrites);
    ASSERT_NE(pcb->unsent, nullptr);
    EXPECT_EQ(pcb->unsent->len, kWrite);

    std::string got;
    uint32_t next = m_iss + 1;
    auto collect = [&] {
        for (const auto& p : m_s.take()) {
            EXPECT_TRUE(tcpChecksumHolds(p));
            if (p.tcpPayload() > 1 && p.seq() == next) {
                got.append(reinterpret_cast<const char*>(p.l4() + 20), p.tcpPayload());
                next += static_cast<uint32_t>(p.tcpPayload());
            }
        }
    };
    auto ack = [&](uint32_t upTo, uint16_t wnd) {
        m_s.input(
            ipv4(IP_PROTO_TCP, "10.10.10.1", "203.0.113.36", tcpSeg(40000, 80, 1001, upTo, TCP_ACK, wnd)));
    };
    tcp_output(pcb);
    collect();
    ASSERT_EQ(got.size(), stream.size());
    // Only the first block acknowledged, and the window shut: the rest stays queued in the stack.
    ack(m_iss + 1 + kWrite, 0);
    EXPECT_EQ(LentBlocks::alive(), static_cast<size_t>(kWrites - 1));
    // A timeout sends the unacknowledged data again from the lent memory, once the window lets it.
    ASSERT_EQ(tcp_rexmit_rto_prepare(pcb), ERR_OK);
    tcp_output(pcb);
    for (int call = 0; call < 40; call++) {
        tcp_tmr();
    }
    int probes = 0;
    for (const auto& p : m_s.take()) {
        EXPECT_TRUE(tcpChecksumHolds(p));
        if (p.tcpPayload() == 1) {
            // The probe's byte is the next one of the stream.
            EXPECT_EQ(p.seq(), m_iss + 1 + kWrite);
            EXPECT_EQ(p.l4()[20], stream[kWrite]);
            probes++;
        }
    }
    EXPECT_GE(probes, 2);
    EXPECT_EQ(LentBlocks::alive(), static_cast<size_t>(kWrites - 1));
    // The window opens: what was queued goes out again, byte for byte as first written.
    got.resize(kWrite);
    next = m_iss + 1 + kWrite;
    for (int round = 0; round < 20 && got.size() < stream.size(); round++) {
        ack(next, 4096);
        tcp_output(pcb);
        collect();
    }
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_EQ(std::memcmp(got.data(), stream.data(), stream.size()), 0);
    ack(next, 4096);
    EXPECT_EQ(LentBlocks::alive(), 0u);
    EXPECT_EQ(LentBlocks::links, 0);
    EXPECT_EQ(pcb->snd_buf, pcb->snd_buf_max);

    // Lent and queued when the connection is aborted: the stack lets every block go.
    auto block = LentBlocks::block(Bytes(kWrite, 0x5A));
    ASSERT_EQ(tcp_write_lent(pcb, block->bytes.data(), kWrite, 0, &LentBlocks::lend, &block), ERR_OK);
    block.reset();
    ack(next, 0);
    EXPECT_EQ(LentBlocks::alive(), 1u);
    tcp_abort(pcb);
    EXPECT_EQ(LentBlocks::alive(), 0u);
    EXPECT_EQ(LentBlocks::links, 0);
    netif_set_gso_max(&m_s.nif, 0);
}

// Without large segments at the interface a lent write is copied, as tcp_write copies: the caller's memory
// is free again at once.
TEST_F(Stack, LentDataIsCopiedWithoutLargeSegments) {
    LentBlocks::made.clear();
    tcp_pcb* pcb = establish("203.0.113.37", 80, 65535);
    ASSERT_NE(pcb, nullptr);
    tcp_nagle_disable(pcb);
    Bytes bytes(20000);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    auto block = LentBlocks::block(bytes);
    ASSERT_EQ(tcp_write_lent(pcb, block->bytes.data(), 20000, 0, &LentBlocks::lend, &block), ERR_OK);
    EXPECT_EQ(LentBlocks::links, 0);
    block.reset();
    EXPECT_EQ(LentBlocks::alive(), 0u);
    pcb->cwnd = 65535;
    tcp_output(pcb);
    std::string got;
    for (const auto& p : m_s.take()) {
        EXPECT_LE(p.tcpPayload(), 1460u);
        got.append(reinterpret_cast<const char*>(p.l4() + 20), p.tcpPayload());
    }
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), bytes.size()), 0);
}
