/*
 * Drives KCP control blocks directly and checks the bytes they put out, the codes they return and
 * the fields they hold. Most tests wrap a block in an End, whose output callback stores each
 * datagram in out until deliverTo feeds it to another End or decode splits it. Nothing runs on its
 * own: a test passes the clock to ikcp_update, flushes or updates to produce output, and delivers
 * it by hand, so each exchange is repeatable. Incoming segments are built by filling a Segment and
 * passing it through encode, which can also forge the length field.
 */
#include "daemon/kcp/kcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/kcp/kcpClock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header fields in wire order, followed by the payload. Tests fill it with positional braces, so
// reordering the fields would silently change what those segments mean.
struct Segment {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0;
    uint32_t sn = 0;
    uint32_t una = 0;
    Bytes data;
};

void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Writes the 24-byte header, little-endian, then the data. lenOverride replaces only the length
// field, not the data, which is how a test makes a segment that lies about its size; UINT32_MAX
// stands for the true size and so cannot itself be forged.
Bytes encode(const Segment& s, uint32_t lenOverride = UINT32_MAX) {
    Bytes out;
    put32(out, s.conv);
    out.push_back(s.cmd);
    out.push_back(s.frg);
    out.push_back(static_cast<uint8_t>(s.wnd));
    out.push_back(static_cast<uint8_t>(s.wnd >> 8));
    put32(out, s.ts);
    put32(out, s.sn);
    put32(out, s.una);
    put32(out, lenOverride == UINT32_MAX ? static_cast<uint32_t>(s.data.size()) : lenOverride);
    out.insert(out.end(), s.data.begin(), s.data.end());
    return out;
}

uint32_t get32(const uint8_t* p) {
    // The top byte is widened to unsigned before its shift: a byte of 0x80 or more moved 24 places
    // in an int would land in the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Splits a well-formed datagram into its segments (test side decoder).
std::vector<Segment> decode(const Bytes& d) {
    std::vector<Segment> out;
    size_t pos = 0;
    // pos stays within d.size() while the lengths are honest, so the unsigned subtraction does not
    // wrap. Fewer than 24 bytes left cannot hold a header and end the loop.
    while (d.size() - pos >= 24) {
        Segment s;
        s.conv = get32(&d[pos]);
        s.cmd = d[pos + 4];
        s.frg = d[pos + 5];
        s.wnd = static_cast<uint16_t>(d[pos + 6] | d[pos + 7] << 8);
        s.ts = get32(&d[pos + 8]);
        s.sn = get32(&d[pos + 12]);
        s.una = get32(&d[pos + 16]);
        uint32_t len = get32(&d[pos + 20]);
        pos += 24;
        EXPECT_LE(len, d.size() - pos);
        s.data.assign(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + len));
        pos += len;
        out.push_back(s);
    }
    // Leftover bytes count as a failure, so every test that decodes output also checks that the
    // datagram holds whole segments and nothing else.
    EXPECT_EQ(pos, d.size());
    return out;
}

// One control block with its output captured.
struct End {
    // The End's own address goes in as the user pointer and comes back in onOutput. That is why
    // copying is deleted: a copy would share the control block, release it twice and still have
    // its output land in the first object.
    explicit End(uint32_t conv = 0x01020304) : kcp(ikcp_create(conv, this)) {
        ikcp_setoutput(kcp, &End::onOutput);
    }
    ~End() { ikcp_release(kcp); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    static int onOutput(const char* buf, int len, ikcpcb*, void* user) {
        auto* self = static_cast<End*>(user);
        // Each callback is one datagram and becomes one entry, so out.size() counts datagrams,
        // with duplicated ones counted separately.
        self->out.emplace_back(reinterpret_cast<const uint8_t*>(buf),
                               reinterpret_cast<const uint8_t*>(buf) + len);
        return 0;
    }

    int input(const Bytes& d) {
        // An exact-size heap copy, so that a read past the end is caught.
        std::vector<char> copy(d.begin(), d.end());
        return ikcp_input(kcp, copy.empty() ? nullptr : copy.data(), static_cast<long>(copy.size()));
    }
    // Hands everything captured so far to the other end.
    void deliverTo(End& other) {
        // Replies are not produced inside this loop; they appear in other.out once the other end
        // is flushed or updated. Return codes are dropped, so a test that cares about them calls
        // input itself.
        for (auto& d : out) {
            other.input(d);
        }
        out.clear();
    }
    std::string recv() {
        // Large enough for the biggest message sent here at the default MTU, 127 * 1376 = 174752
        // bytes.
        std::vector<char> buf(256 * 1024);
        int n = ikcp_recv(kcp, buf.data(), static_cast<int>(buf.size()));
        // An error and an empty message both give an empty string. Loops that read until empty
        // therefore rely on the messages being non-empty.
        return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
    }

    ikcpcb* kcp;
    std::vector<Bytes> out;
};

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    // Spaces may stand between byte pairs but not inside one. The bound i + 1 keeps substr on a
    // full pair, so a single digit at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

TEST(KcpCreate, HasTheDocumentedDefaults) {
    End e;
    ikcpcb* k = e.kcp;
    EXPECT_EQ(k->mtu, 1400u);
    // The segment payload is the MTU less the 24-byte header, 1400 - 24 = 1376, and the buffer
    // holds three times MTU plus header, 3 * 1424 = 4272.
    EXPECT_EQ(k->mss, 1376u);
    EXPECT_EQ(k->buffer_size, 4272u);
    EXPECT_EQ(k->snd_wnd, 32u);
    EXPECT_EQ(k->rcv_wnd, 128u);
    EXPECT_EQ(k->rmt_wnd, 128u);
    EXPECT_EQ(k->cwnd, 0u);
    EXPECT_EQ(k->ssthresh, 2u);
    EXPECT_EQ(k->rx_rto, 200);
    EXPECT_EQ(k->rx_minrto, 100);
    EXPECT_EQ(k->interval, 100u);
    EXPECT_EQ(k->ts_flush, 100u);
    EXPECT_EQ(k->fastlimit, 5);
    EXPECT_EQ(k->dead_link, 20u);
    EXPECT_EQ(k->dup, 1);
    EXPECT_EQ(k->probe, 0u);
}

// Golden bytes of the segments on the wire, the duplication commands included.
TEST(KcpWire, GoldenPushAckControlPushAndControlAck) {
    End a, b;
    // The two clocks differ so that the stamps tell whose time is on the wire: 1000 is 0x3e8, seen
    // as e8030000 both in the push and in the acknowledgment that echoes it.
    ikcp_update(a.kcp, 1000);
    ikcp_update(b.kcp, 2000);
    ASSERT_EQ(ikcp_send(a.kcp, "hello", 5), 0);
    ikcp_flush(a.kcp);
    ASSERT_EQ(a.out.size(), 1u);
    EXPECT_EQ(a.out[0], hexBytes("04030201 51 00 8000 e8030000 00000000 00000000 05000000 68656c6c6f"));

    a.deliverTo(b);
    ikcp_set_dup(b.kcp, 3);
    ikcp_flush(b.kcp);
    // The acknowledgment and the control push {1, 1, 3} in one datagram, output three times.
    Bytes ackAndPush = hexBytes(
        "04030201 52 00 7f00 e8030000 00000000 01000000 00000000"
        "04030201 55 00 7f00 e8030000 00000000 01000000 03000000 010103");
    ASSERT_EQ(b.out.size(), 3u);
    for (auto& d : b.out) {
        EXPECT_EQ(d, ackAndPush);
    }

    b.deliverTo(a);
    // One delivery does two jobs: the control record raises a's count to 3, and the acknowledgment
    // empties its send buffer. The extra copies change nothing, and the control acknowledgment
    // below already goes out three times.
    EXPECT_EQ(a.kcp->dup, 3);
    EXPECT_EQ(a.kcp->nsnd_buf, 0u);
    ikcp_flush(a.kcp);
    Bytes controlAck = hexBytes("04030201 56 00 8000 00000000 00000000 00000000 00000000");
    ASSERT_EQ(a.out.size(), 3u);
    for (auto& d : a.out) {
        EXPECT_EQ(d, controlAck);
    }
    a.deliverTo(b);
    EXPECT_EQ(b.kcp->probe & IKCP_CTL_PUSH, 0u);
    ikcp_flush(b.kcp);
    EXPECT_TRUE(b.out.empty());
    EXPECT_EQ(b.recv(), "hello");
}

TEST(KcpDup, SetDupClampsAndOnlyAChangeIsPushed) {
    struct Case {
        int given;
        int expected;
    };
    // The expected values match taking the low byte first and then clamping to 1..5: 256 becomes 0
    // and then 1, 261 becomes 5, and -1 becomes 255 and then 5. A push is due only where the
    // result differs from the initial count of 1.
    for (Case c : {Case{0, 1}, Case{7, 5}, Case{256, 1}, Case{261, 5}, Case{2, 2}, Case{-1, 5}}) {
        End e;
        ikcp_set_dup(e.kcp, c.given);
        EXPECT_EQ(e.kcp->dup, c.expected) << c.given;
        EXPECT_EQ((e.kcp->probe & IKCP_CTL_PUSH) != 0, c.expected != 1) << c.given;
    }
    End e;
    ikcp_set_dup(e.kcp, 1);
    ikcp_update(e.kcp, 0);
    ikcp_flush(e.kcp);
    EXPECT_TRUE(e.out.empty());
    ikcp_set_dup(nullptr, 3);  // no control block: nothing happens
}

TEST(KcpDup, PushRepeatsEveryFlushUntilAcknowledged) {
    End a;
    ikcp_update(a.kcp, 0);
    ikcp_set_dup(a.kcp, 3);
    for (int flush = 0; flush < 3; ++flush) {
        a.out.clear();
        ikcp_flush(a.kcp);
        ASSERT_EQ(a.out.size(), 3u);
        for (auto& d : a.out) {
            auto segs = decode(d);
            ASSERT_FALSE(segs.empty());
            EXPECT_EQ(segs.back().cmd, IKCP_CMD_CTL_PUSH);
            EXPECT_EQ(segs.back().data, (Bytes{1, 1, 3}));
        }
    }
    // This acknowledgment stops the repeated push but leaves the count in force: the next message
    // still goes out three times, now with its data segment alone.
    Segment ack{0x01020304, IKCP_CMD_CTL_ACK, 0, 128, 0, 0, 0, {}};
    EXPECT_EQ(a.input(encode(ack)), 0);
    a.out.clear();
    ASSERT_EQ(ikcp_send(a.kcp, "x", 1), 0);
    ikcp_flush(a.kcp);
    ASSERT_EQ(a.out.size(), 3u);
    for (auto& d : a.out) {
        auto segs = decode(d);
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].cmd, IKCP_CMD_PUSH);
    }
}

TEST(KcpDup, ControlRecordsReceived) {
    struct Case {
        const char* name;
        Bytes data;
        int dup;
        bool answered;
    };
    // The data is a run of records, each a type, a length and a value. In {9, 2, 1, 1} the
    // trailing 1, 1 is the value of type 9, so it must not be read as the start of a duplication
    // record.
    const Case cases[] = {
        {"zero is one", {1, 1, 0}, 1, true},
        {"nine is five", {1, 1, 9}, 5, true},
        {"unknown record skipped", {7, 1, 0x2a, 1, 1, 2}, 2, true},
        {"len 1", {1}, 4, false},
        {"record longer than the data", {1, 5, 2}, 4, false},
        {"empty duplication value", {1, 0}, 4, false},
        {"only unknown records", {9, 2, 1, 1}, 4, false},
    };
    for (const Case& c : cases) {
        End e;
        // Starting from 4, a value none of the valid records sets, shows whether the input was
        // applied or ignored.
        e.kcp->dup = 4;
        ikcp_update(e.kcp, 0);
        Segment push{0x01020304, IKCP_CMD_CTL_PUSH, 0, 128, 0, 0, 0, c.data};
        EXPECT_EQ(e.input(encode(push)), 0) << c.name;
        EXPECT_EQ(e.kcp->dup, c.dup) << c.name;
        ikcp_flush(e.kcp);
        if (c.answered) {
            // The answer is already sent with the new count, so its number of copies equals the
            // count just received.
            ASSERT_EQ(e.out.size(), static_cast<size_t>(c.dup)) << c.name;
            auto segs = decode(e.out[0]);
            ASSERT_EQ(segs.size(), 1u);
            EXPECT_EQ(segs[0].cmd, IKCP_CMD_CTL_ACK) << c.name;
        } else {
            EXPECT_TRUE(e.out.empty()) << c.name;
        }
    }
}

TEST(KcpDup, SimultaneousPushesEachAdoptThePeersCount) {
    End a, b;
    ikcp_update(a.kcp, 0);
    ikcp_update(b.kcp, 0);
    ikcp_set_dup(a.kcp, 2);
    ikcp_set_dup(b.kcp, 3);
    ikcp_flush(a.kcp);
    ikcp_flush(b.kcp);
    a.deliverTo(b);
    b.deliverTo(a);
    // The counts swap instead of converging: a asked for 2 and ends with 3, b asked for 3 and ends
    // with 2.
    EXPECT_EQ(a.kcp->dup, 3);
    EXPECT_EQ(b.kcp->dup, 2);
    // A flush that owes an acknowledgment sends no push of its own.
    ikcp_flush(a.kcp);
    ASSERT_FALSE(a.out.empty());
    for (auto& d : a.out) {
        for (auto& s : decode(d)) {
            EXPECT_NE(s.cmd, IKCP_CMD_CTL_PUSH);
        }
    }
    // Nothing is left pending, so a's own push is dropped and not merely put off to a later flush.
    EXPECT_EQ(a.kcp->probe, 0u);
}

TEST(KcpDup, AckOnlyFlushIsOutputTwiceWithCountTwo) {
    End e;
    // Set directly, because ikcp_set_dup would also schedule a control push and the flush would no
    // longer carry only the acknowledgment.
    e.kcp->dup = 2;
    ikcp_update(e.kcp, 0);
    Segment push{0x01020304, IKCP_CMD_PUSH, 0, 128, 5, 0, 0, {'a'}};
    ASSERT_EQ(e.input(encode(push)), 0);
    ikcp_flush(e.kcp);
    ASSERT_EQ(e.out.size(), 2u);
    EXPECT_EQ(e.out[0].size(), 24u);
    EXPECT_EQ(e.out[0], e.out[1]);
}

TEST(KcpDup, ControlSegmentThatWouldExceedMtuStartsANewDatagram) {
    End e;
    ASSERT_EQ(ikcp_setmtu(e.kcp, 50), 0);
    ikcp_update(e.kcp, 0);
    Segment push{0x01020304, IKCP_CMD_PUSH, 0, 128, 5, 0, 0, {}};
    ASSERT_EQ(e.input(encode(push)), 0);
    ikcp_set_dup(e.kcp, 2);
    ikcp_flush(e.kcp);
    // The acknowledgment takes 24 bytes and the control push 24 + 3 = 27, together 51 and one over
    // the MTU of 50. Each becomes its own datagram, and both copies of the first leave before the
    // second.
    ASSERT_EQ(e.out.size(), 4u);
    EXPECT_EQ(e.out[0].size(), 24u);
    EXPECT_EQ(e.out[1], e.out[0]);
    EXPECT_EQ(e.out[2].size(), 27u);
    EXPECT_EQ(decode(e.out[2])[0].cmd, IKCP_CMD_CTL_PUSH);
}

TEST(KcpSettings, NodelayIntervalAndMtu) {
    End e;
    // ikcp_nodelay holds the interval within 3..5000 and leaves a setting alone when its argument
    // is negative. ikcp_interval has a higher floor: 5 becomes 10 there.
    ikcp_nodelay(e.kcp, 1, 1, 1, 1);
    EXPECT_EQ(e.kcp->interval, 3u);
    EXPECT_EQ(e.kcp->rx_minrto, 30);
    EXPECT_EQ(e.kcp->fastresend, 1);
    EXPECT_EQ(e.kcp->nocwnd, 1);
    ikcp_nodelay(e.kcp, 1, 6000, 1, 1);
    EXPECT_EQ(e.kcp->interval, 5000u);
    ikcp_nodelay(e.kcp, 1, 2, 1, 1);
    EXPECT_EQ(e.kcp->interval, 3u);
    ikcp_nodelay(e.kcp, -1, -1, -1, -1);
    EXPECT_EQ(e.kcp->interval, 3u);
    EXPECT_EQ(e.kcp->nodelay, 1u);
    ikcp_nodelay(e.kcp, 0, -1, -1, -1);
    EXPECT_EQ(e.kcp->rx_minrto, 100);
    ikcp_interval(e.kcp, 5);
    EXPECT_EQ(e.kcp->interval, 10u);

    EXPECT_EQ(ikcp_setmtu(e.kcp, 49), -1);
    EXPECT_EQ(e.kcp->mtu, 1400u);
    EXPECT_EQ(ikcp_setmtu(e.kcp, 1500), 0);
    EXPECT_EQ(e.kcp->mss, 1476u);
    EXPECT_EQ(e.kcp->buffer_size, 3u * 1524u);
}

TEST(KcpMessages, FragmentCountsAndLimits) {
    End e;
    ASSERT_EQ(ikcp_setmtu(e.kcp, 1500), 0);
    // The last argument switches the congestion window off; otherwise the first flush would not
    // release all four fragments at once.
    ikcp_nodelay(e.kcp, 1, 10, 1, 1);
    std::string big(5000, 'q');
    ASSERT_EQ(ikcp_send(e.kcp, big.data(), 5000), 0);
    // Three full fragments hold 3 * 1476 = 4428 bytes and the fourth the other 572. frg counts the
    // fragments still to come, hence 3, 2, 1, 0.
    EXPECT_EQ(e.kcp->nsnd_que, 4u);
    ikcp_update(e.kcp, 0);
    std::vector<uint8_t> frg;
    size_t bytes = 0;
    for (auto& d : e.out) {
        EXPECT_LE(d.size(), 1500u);
        for (auto& s : decode(d)) {
            frg.push_back(s.frg);
            bytes += s.data.size();
        }
    }
    EXPECT_EQ(frg, (std::vector<uint8_t>{3, 2, 1, 0}));
    EXPECT_EQ(bytes, 5000u);

    std::string most(127 * 1476, 'm');
    EXPECT_EQ(ikcp_send(e.kcp, most.data(), static_cast<int>(most.size())), 0);
    EXPECT_EQ(e.kcp->nsnd_que, 127u);
    // One more byte would need a 128th fragment. The message is refused whole, so the queue count
    // does not move.
    most.push_back('!');
    EXPECT_EQ(ikcp_send(e.kcp, most.data(), static_cast<int>(most.size())), -2);
    EXPECT_EQ(e.kcp->nsnd_que, 127u);
    EXPECT_EQ(ikcp_send(e.kcp, "x", -1), -1);
    EXPECT_EQ(ikcp_send(e.kcp, nullptr, 4), -1);
    EXPECT_EQ(ikcp_send(e.kcp, nullptr, 0), 0);  // an empty message is one segment
}

TEST(KcpMessages, LargestMessageCrossesBetweenEnds) {
    End a, b;
    ikcp_nodelay(a.kcp, 1, 10, 1, 1);
    ikcp_nodelay(b.kcp, 1, 10, 1, 1);
    std::string most(127 * 1376, '\0');
    for (size_t i = 0; i < most.size(); ++i) {
        // The pattern repeats every 256 bytes, and 1376 is not a multiple of that, so swapping
        // neighbouring fragments would show in the comparison.
        most[i] = static_cast<char>(i * 7);
    }
    ASSERT_EQ(ikcp_send(a.kcp, most.data(), static_cast<int>(most.size())), 0);
    std::string got;
    // The send window of 32 is far below 127 fragments, so the message needs several rounds with
    // acknowledgments flowing back. The time limit only keeps a failure from looping forever.
    for (uint32_t t = 0; t < 2000 && got.empty(); t += 10) {
        ikcp_update(a.kcp, t);
        ikcp_update(b.kcp, t);
        a.deliverTo(b);
        b.deliverTo(a);
        got = b.recv();
    }
    EXPECT_EQ(got, most);
}

TEST(KcpMessages, RecvResults) {
    End e;
    char buf[16];
    EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), -1);

    // The first of two fragments only: the message is not complete yet.
    Segment first{0x01020304, IKCP_CMD_PUSH, 1, 128, 0, 0, 0, {'a', 'b', 'c'}};
    ASSERT_EQ(e.input(encode(first)), 0);
    EXPECT_EQ(ikcp_peeksize(e.kcp), -1);
    // The codes tell the cases apart: -1 for an empty queue, -2 for an incomplete message, -3 for
    // a buffer too small, which leaves the message queued for another try.
    EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), -2);

    Segment last{0x01020304, IKCP_CMD_PUSH, 0, 128, 0, 1, 0, {'d', 'e'}};
    ASSERT_EQ(e.input(encode(last)), 0);
    EXPECT_EQ(ikcp_peeksize(e.kcp), 5);
    EXPECT_EQ(ikcp_recv(e.kcp, buf, 4), -3);
    EXPECT_EQ(e.kcp->nrcv_que, 2u);
    EXPECT_EQ(ikcp_recv(e.kcp, buf, -16), 5);  // a peek leaves it queued
    EXPECT_EQ(e.kcp->nrcv_que, 2u);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), -1);
}

TEST(KcpMessages, FragmentCountsThatNeverReachZeroAreNotAMessage) {
    End e;
    // frg values from the peer that do not count down: the walk stays in the queue.
    for (uint32_t sn = 0; sn < 3; ++sn) {
        // The first segment's frg of 2 promises three fragments and three are queued, so counting
        // alone would call the message complete; no segment with frg 0 ever ends it.
        Segment s{0x01020304, IKCP_CMD_PUSH, 2, 128, 0, sn, 0, {'z'}};
        ASSERT_EQ(e.input(encode(s)), 0);
    }
    EXPECT_EQ(ikcp_peeksize(e.kcp), -1);
    char buf[8];
    EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), -2);
}

TEST(KcpWindow, SendWindowBoundsSegmentsInFlight) {
    End e;
    ikcp_nodelay(e.kcp, 1, 10, 1, 1);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(ikcp_send(e.kcp, "m", 1), 0);
    }
    ikcp_update(e.kcp, 0);
    size_t pushes = 0;
    for (auto& d : e.out) {
        for (auto& s : decode(d)) {
            pushes += s.cmd == IKCP_CMD_PUSH;
        }
    }
    EXPECT_EQ(pushes, 32u);
    EXPECT_EQ(e.kcp->snd_nxt, 32u);
    // The waiting count covers both the 32 segments in flight and the 8 still queued.
    EXPECT_EQ(ikcp_waitsnd(e.kcp), 40);
}

TEST(KcpWindow, FullReceiverStallsProbesAndResumes) {
    End a, b;
    ikcp_nodelay(a.kcp, 1, 10, 1, 1);
    ikcp_nodelay(b.kcp, 1, 10, 1, 1);
    // More than the 128 segments b can hold, so a must stall while nobody reads from b.
    const int total = 200;
    for (int i = 0; i < total; ++i) {
        std::string m = "msg" + std::to_string(i);
        ASSERT_EQ(ikcp_send(a.kcp, m.data(), static_cast<int>(m.size())), 0);
    }
    auto pump = [&](uint32_t from, uint32_t to, bool& sawAsk, bool& sawTell) {
        for (uint32_t t = from; t < to; t += 10) {
            ikcp_update(a.kcp, t);
            // The output is inspected before deliverTo, which clears it. The flags are only ever
            // raised, so they gather what was seen over several calls.
            for (auto& d : a.out) {
                for (auto& s : decode(d)) {
                    sawAsk |= s.cmd == IKCP_CMD_WASK;
                }
            }
            a.deliverTo(b);
            ikcp_update(b.kcp, t);
            for (auto& d : b.out) {
                for (auto& s : decode(d)) {
                    sawTell |= s.cmd == IKCP_CMD_WINS;
                }
            }
            b.deliverTo(a);
        }
    };
    bool ask = false, tell = false;
    pump(0, 1000, ask, tell);
    EXPECT_EQ(b.kcp->nrcv_que, 128u);
    EXPECT_EQ(a.kcp->rmt_wnd, 0u);
    EXPECT_FALSE(ask);
    pump(1000, 9000, ask, tell);  // the first window probe waits 7 s
    EXPECT_TRUE(ask);
    EXPECT_TRUE(tell);

    int next = 0;
    for (uint32_t t = 9000; t < 20000 && next < total; t += 10) {
        // Reading reopens b's window, and the single pump step that follows lets a learn of it and
        // send more. Comparing against next also proves that nothing was lost, repeated or
        // reordered by the stall.
        for (std::string m = b.recv(); !m.empty(); m = b.recv()) {
            ASSERT_EQ(m, "msg" + std::to_string(next));
            ++next;
        }
        pump(t, t + 10, ask, tell);
    }
    EXPECT_EQ(next, total);
}

TEST(KcpInput, MalformedDatagramsAreRefused) {
    const uint32_t conv = 0x01020304;
    Segment push{conv, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, {'o', 'k'}};
    Bytes valid = encode(push);
    Bytes shortHeader(valid.begin(), valid.begin() + 23);
    Segment other = push;
    other.conv = 0x0a0b0c0d;
    Bytes badLen = encode(push, 3);
    Bytes negativeLen = encode(push, 0x80000000u);
    Segment unknown = push;
    // Commands run from 81 (0x51) to 86 (0x56), so 87 and 80 sit just outside either end.
    unknown.cmd = 87;
    Segment below = push;
    below.cmd = 80;
    Bytes trailing = valid;
    trailing.insert(trailing.end(), {1, 2, 3});

    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        int queued;  // segments in the receive queue afterwards
    };
    const Case cases[] = {
        {"empty", {}, -1, 0},
        {"short header", shortHeader, -1, 0},
        {"other conversation", encode(other), -1, 0},
        {"length past the end", badLen, -2, 0},
        {"negative length", negativeLen, -2, 0},
        {"command 87", encode(unknown), -3, 0},
        {"command 80", encode(below), -3, 0},
        {"trailing bytes shorter than a header", trailing, 0, 1},
    };
    for (const Case& c : cases) {
        End e(conv);
        EXPECT_EQ(e.input(c.bytes), c.result) << c.name;
        EXPECT_EQ(e.kcp->nrcv_que, static_cast<uint32_t>(c.queued)) << c.name;
    }

    End e(conv);
    EXPECT_EQ(ikcp_input(e.kcp, nullptr, 100), -1);
    Bytes twoSegments = valid;
    Bytes bad = encode(unknown);
    twoSegments.insert(twoSegments.end(), bad.begin(), bad.end());
    EXPECT_EQ(e.input(twoSegments), -3);
    EXPECT_EQ(e.recv(), "ok");  // the segment before the bad one stays processed
    EXPECT_EQ(ikcp_getconv(valid.data(), 3), 0u);
    EXPECT_EQ(ikcp_getconv(valid.data(), static_cast<long>(valid.size())), conv);
}

// Acknowledgements that echo a timestamp as far in the past as the wrap
// allows give round-trip samples near the largest 32-bit value: the estimate
// must stay sound (and free of signed overflow) through several of them.
TEST(KcpInput, AcknowledgementsFromFarInThePastKeepTheEstimateBounded) {
    const uint32_t conv = 0x01020304;
    End e(conv);
    const uint32_t now = 0x80000000u;
    ikcp_update(e.kcp, now);
    // The stamp works out to 1, making the age 0x7FFFFFFF, the largest difference that is still
    // positive as a signed value.
    Segment ack{conv, IKCP_CMD_ACK, 0, 128, now - 0x7FFFFFFFu, 0, 0, {}};
    const Bytes bytes = encode(ack);
    ASSERT_EQ(bytes.size(), 24u);
    ASSERT_EQ(e.input(bytes), 0);
    // A sample beyond the largest retransmission time counts as that time.
    EXPECT_EQ(e.kcp->rx_srtt, static_cast<IINT32>(IKCP_RTO_MAX));
    // A first sample sets the variation to half of itself. The second, identical sample deviates
    // by nothing, so the variation shrinks to three quarters.
    EXPECT_EQ(e.kcp->rx_rttval, static_cast<IINT32>(IKCP_RTO_MAX / 2));
    EXPECT_EQ(e.kcp->rx_rto, IKCP_RTO_MAX);
    ASSERT_EQ(e.input(bytes), 0);
    EXPECT_EQ(e.kcp->rx_srtt, static_cast<IINT32>(IKCP_RTO_MAX));
    EXPECT_EQ(e.kcp->rx_rttval, static_cast<IINT32>(3 * (IKCP_RTO_MAX / 2) / 4));
    EXPECT_EQ(e.kcp->rx_rto, IKCP_RTO_MAX);
    // Ordinary samples afterwards pull the estimate down without wrapping.
    ack.ts = now - 40;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(e.input(encode(ack)), 0);
        ASSERT_GE(e.kcp->rx_srtt, 1);
        ASSERT_GE(e.kcp->rx_rttval, 0);
        ASSERT_GE(e.kcp->rx_rto, e.kcp->rx_minrto);
        ASSERT_LE(e.kcp->rx_rto, IKCP_RTO_MAX);
    }
    EXPECT_LT(e.kcp->rx_srtt, 100);
}

// A global because the allocator hook takes a plain function pointer and has no place for state.
bool g_failAllocations = false;

void* failingMalloc(size_t size) {
    return g_failAllocations ? nullptr : std::malloc(size);
}

TEST(KcpMemory, FailedAllocationsRefuseAndAreNotAcknowledged) {
    End e;
    ikcp_update(e.kcp, 0);
    // The hook applies to all control blocks, so it must be put back below. Only EXPECT checks
    // stand in between: a failing ASSERT would return early and leave it installed for later
    // tests.
    ikcp_allocator(&failingMalloc, &std::free);
    g_failAllocations = true;
    EXPECT_EQ(ikcp_create(1, nullptr), nullptr);
    EXPECT_EQ(ikcp_send(e.kcp, "x", 1), -2);
    EXPECT_EQ(ikcp_waitsnd(e.kcp), 0);
    Segment push{0x01020304, IKCP_CMD_PUSH, 0, 128, 5, 0, 0, {'d'}};
    // Running out of memory is not reported as bad input: the result is 0 and the segment is
    // simply not kept, leaving the peer to send it again.
    EXPECT_EQ(e.input(encode(push)), 0);
    EXPECT_EQ(e.kcp->nrcv_que, 0u);
    ikcp_flush(e.kcp);
    EXPECT_TRUE(e.out.empty()) << "a segment that was not kept must not be acknowledged";
    g_failAllocations = false;
    ikcp_allocator(nullptr, nullptr);

    EXPECT_EQ(e.input(encode(push)), 0);  // the peer's resend
    ikcp_flush(e.kcp);
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_EQ(decode(e.out[0])[0].cmd, IKCP_CMD_ACK);
    EXPECT_EQ(e.recv(), "d");
}

TEST(KcpMemory, SegmentsQueuedBeforeAnMtuCutStillFitTheBuffer) {
    End e;
    ikcp_nodelay(e.kcp, 1, 10, 1, 1);
    std::string full(1376, 'f');
    ASSERT_EQ(ikcp_send(e.kcp, full.data(), static_cast<int>(full.size())), 0);
    ASSERT_EQ(ikcp_setmtu(e.kcp, 50), 0);
    // A buffer sized from the new MTU alone would be 3 * (50 + 24) = 222 bytes, too little for the
    // 1400-byte segment already queued. That segment is not split again and goes out at its old
    // size.
    EXPECT_GE(e.kcp->buffer_size, 1400u);
    ikcp_update(e.kcp, 0);
    ASSERT_EQ(e.out.size(), 1u);
    EXPECT_EQ(e.out[0].size(), 1400u);
    EXPECT_EQ(decode(e.out[0])[0].data.size(), 1376u);
}

TEST(KcpLink, DeadLinkAfterTwentyTransmissions) {
    End e;
    // With fast resend off and nothing delivered, only timeouts cause retransmissions. Each puts
    // out one datagram, so the number captured equals the transmissions made before the link is
    // declared dead.
    ikcp_nodelay(e.kcp, 2, 10, 0, 1);
    ASSERT_EQ(ikcp_send(e.kcp, "gone", 4), 0);
    for (uint32_t t = 0; t < 600000 && e.kcp->state == 0; t += 10) {
        ikcp_update(e.kcp, t);
    }
    EXPECT_EQ(e.kcp->state, 0xffffffffu);
    EXPECT_EQ(static_cast<IUINT32>(e.out.size()), e.kcp->dead_link);
}

TEST(KcpClock, CheckAndUpdateAcrossTheWrap) {
    End a, b;
    ikcp_nodelay(a.kcp, 1, 10, 1, 1);
    ikcp_nodelay(b.kcp, 1, 10, 1, 1);
    // This is 256 ms before the 32-bit clock wraps. The steps of 5 ms cross zero at step 52 and
    // end at 1000 - 256 = 744.
    uint32_t t = 0xffffff00u;
    EXPECT_EQ(ikcp_check(a.kcp, t), t);  // no update yet: due now
    int sent = 0, got = 0;
    for (int step = 0; step < 200; ++step, t += 5) {
        // The last of the 40 messages is queued at step 156, which leaves 43 further steps for it
        // to arrive.
        if (step % 4 == 0 && sent < 40) {
            std::string m = std::to_string(sent++);
            ikcp_send(a.kcp, m.data(), static_cast<int>(m.size()));
        }
        ikcp_update(a.kcp, t);
        ikcp_update(b.kcp, t);
        uint32_t next = ikcp_check(a.kcp, t);
        // The difference is taken as signed because next may lie past zero while t is still near
        // the top; comparing the raw values would fail there.
        EXPECT_LE(static_cast<int32_t>(next - t), 10);
        EXPECT_GE(static_cast<int32_t>(next - t), 0);
        a.deliverTo(b);
        b.deliverTo(a);
        for (std::string m = b.recv(); !m.empty(); m = b.recv()) {
            EXPECT_EQ(m, std::to_string(got++));
        }
    }
    EXPECT_EQ(got, 40);
    EXPECT_LT(t, 0x1000u);  // the run crossed zero

    uint32_t before = zvproxy::kcpClockMs();
    EXPECT_GE(static_cast<int32_t>(zvproxy::kcpClockMs() - before), 0);
}

}  // namespace
