// Two KCP ends joined by a simulated datagram channel that loses, delays,
// reorders and duplicates. Time is simulated (1 ms steps) and the channel is
// seeded, so every run is the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "daemon/kcp/kcp.h"

namespace {

// Rates are in thousandths: a loss of 50 is 5 percent. With the default delays a datagram takes 20
// to 35 ms one way.
struct ChannelConfig {
    uint32_t lossPermille = 0;  // each datagram copy is lost independently
    uint32_t baseDelayMs = 20;  // one way
    uint32_t jitterMs = 15;     // uniform extra delay: reorders datagrams
    uint32_t duplicatePermille = 10;
    uint32_t seed = 1;
};

struct Result {
    bool inOrder = true;
    size_t deliveredAtoB = 0;
    size_t deliveredBtoA = 0;
    std::vector<uint32_t> delays;  // A to B, ms
    uint32_t dupAtB = 0;

    // Takes p from 0 to 1 and rounds the rank down: with 1000 delays, 0.99 gives 0.99 * 999 =
    // 989.01, so index 989, and 1.0 gives the maximum. It sorts a copy, leaving the delays in
    // arrival order, and returns 0 when there are none.
    uint32_t percentile(double p) const {
        std::vector<uint32_t> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) {
            return 0;
        }
        size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
        return sorted[index];
    }
    double mean() const {
        double sum = 0;
        for (uint32_t d : delays) {
            sum += d;
        }
        return delays.empty() ? 0 : sum / static_cast<double>(delays.size());
    }
};

// Owns both KCP ends and the datagrams travelling between them. What one end outputs goes into a
// queue ordered by arrival time and is fed to the other end once the simulated clock reaches that
// time.
class Simulation {
  public:
    explicit Simulation(ChannelConfig config) : m_config(config), m_rng(config.seed) {
        for (int i = 0; i < 2; ++i) {
            m_ends[i].sim = this;
            m_ends[i].index = i;
            // Both ends need the same conversation number, because KCP refuses datagrams of
            // another one. The user pointer leads the output callback back to this end, so the
            // array element must not move.
            m_ends[i].kcp = ikcp_create(0x5eed0001, &m_ends[i]);
            ikcp_setoutput(m_ends[i].kcp, &Simulation::onOutput);
            // The engine's settings for a UDP tunnel under KCP.
            ikcp_setmtu(m_ends[i].kcp, 1400);
            // No-delay mode on, a 2 ms update interval, fast resend after one skipping
            // acknowledgement, and congestion control off.
            ikcp_nodelay(m_ends[i].kcp, 1, 2, 1, 1);
            ikcp_wndsize(m_ends[i].kcp, 32, 128);
        }
    }
    ~Simulation() {
        for (auto& e : m_ends) {
            ikcp_release(e.kcp);
        }
    }
    // A copy would release the same KCP objects twice, and their user pointers would still lead to
    // the first simulation.
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // A sends `count` game-like messages (one every `periodMs`), B answers at
    // half that rate; returns what arrived and how late.
    Result run(uint32_t dup, size_t count, uint32_t periodMs, uint32_t startMs = 0) {
        // Only A is told the count; B's value, read at the end of the run, shows whether it
        // learned the count from A's traffic.
        ikcp_set_dup(m_ends[0].kcp, static_cast<int>(dup));
        Result result;
        const size_t countBack = count / 2;
        size_t sentA = 0, sentB = 0;
        uint32_t expectA = 0, expectB = 0;
        // Bounds a stalled run: 600 messages at 16 ms get 9600 + 60000 = 69600 steps, after which
        // the run ends with short counts instead of looping on.
        const uint32_t limit = static_cast<uint32_t>(count) * periodMs + 60000;
        for (uint32_t elapsed = 0; elapsed < limit; ++elapsed) {
            // The clock may wrap past zero, while elapsed does not. Schedules and the limit
            // therefore use elapsed, and the protocol sees only the clock.
            m_now = startMs + elapsed;
            deliverDue();
            if (elapsed % periodMs == 0 && sentA < count) {
                sendMessage(0, static_cast<uint32_t>(sentA++));
            }
            if (elapsed % (2 * periodMs) == 0 && sentB < countBack) {
                sendMessage(1, static_cast<uint32_t>(sentB++));
            }
            for (auto& e : m_ends) {
                ikcp_update(e.kcp, m_now);
            }
            // Receiving comes after delivery and update in the same step, so a message completed
            // by a datagram due now is measured without an extra millisecond.
            receiveAll(1, expectA, result, true);
            receiveAll(0, expectB, result, false);
            if (expectA == count && expectB == countBack && elapsed > 1000) {
                break;
            }
        }
        // These are the next expected indices, not tallies of receives. They equal the number of
        // delivered messages as long as the order held.
        result.deliveredAtoB = expectA;
        result.deliveredBtoA = expectB;
        result.dupAtB = m_ends[1].kcp->dup;
        return result;
    }

  private:
    struct End {
        Simulation* sim = nullptr;
        int index = 0;
        ikcpcb* kcp = nullptr;
    };
    struct InFlight {
        uint32_t at;
        uint64_t order;
        int to;
        std::vector<char> bytes;
        // With std::greater this puts the earliest datagram on top of the queue. The signed
        // difference survives the clock wrap: 5 counts as later than 0xFFFFFFFB, because the
        // difference is 10. Equal times fall back to the sending order, which keeps runs
        // repeatable.
        bool operator>(const InFlight& other) const {
            return at != other.at ? static_cast<int32_t>(at - other.at) > 0 : order > other.order;
        }
    };

    // With indices 0 and 1, one minus the sender's index is the receiver.
    static int onOutput(const char* buf, int len, ikcpcb*, void* user) {
        auto* end = static_cast<End*>(user);
        end->sim->transmit(1 - end->index, buf, len);
        return 0;
    }

    // A zero range returns before the modulo, which would otherwise divide by zero.
    uint32_t draw(uint32_t range) { return range == 0 ? 0 : static_cast<uint32_t>(m_rng() % range); }

    void transmit(int to, const char* buf, int len) {
        // Loss is drawn once per call, before the channel's own duplication, so a lost datagram
        // leaves no second copy behind.
        if (draw(1000) < m_config.lossPermille) {
            return;
        }
        int copies = draw(1000) < m_config.duplicatePermille ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            // Each copy draws its own delay and may overtake the other or an earlier datagram. The
            // added one makes the full jitter possible: 0 to 15 for a jitter of 15.
            uint32_t delay = m_config.baseDelayMs + draw(m_config.jitterMs + 1);
            m_inFlight.push(InFlight{m_now + delay, m_order++, to, std::vector<char>(buf, buf + len)});
        }
    }

    void deliverDue() {
        while (!m_inFlight.empty() && static_cast<int32_t>(m_inFlight.top().at - m_now) <= 0) {
            // Copied before the pop, because top returns a reference into the queue that the pop
            // invalidates.
            InFlight d = m_inFlight.top();
            m_inFlight.pop();
            ASSERT_EQ(ikcp_input(m_ends[d.to].kcp, d.bytes.data(), static_cast<long>(d.bytes.size())), 0);
        }
    }

    void sendMessage(int from, uint32_t index) {
        // Index, send time and a body whose bytes depend on the index.
        char msg[48];
        std::memcpy(msg, &index, 4);
        // The send time travels inside the message, so the delay also includes any wait for
        // retransmission.
        std::memcpy(msg + 4, &m_now, 4);
        for (size_t i = 8; i < sizeof msg; ++i) {
            msg[i] = static_cast<char>(index + i);
        }
        ASSERT_EQ(ikcp_send(m_ends[from].kcp, msg, sizeof msg), 0);
        // As the tunnel does: flush at once instead of waiting for the timer.
        ikcp_flush(m_ends[from].kcp);
    }

    // Drains all complete messages, since several can become readable at once when a gap is
    // filled. A negative result from ikcp_recv means that none is left.
    void receiveAll(int at, uint32_t& expect, Result& result, bool measure) {
        char buf[2048];
        for (;;) {
            int n = ikcp_recv(m_ends[at].kcp, buf, sizeof buf);
            if (n < 0) {
                return;
            }
            uint32_t index, sentAt;
            std::memcpy(&index, buf, 4);
            std::memcpy(&sentAt, buf + 4, 4);
            bool bodyOk = n == 48;
            for (int i = 8; bodyOk && i < n; ++i) {
                bodyOk = buf[i] == static_cast<char>(index + static_cast<uint32_t>(i));
            }
            // A skipped or repeated index and a damaged body all clear the same flag, and it is
            // not set again during the run.
            if (index != expect || !bodyOk) {
                result.inOrder = false;
            }
            // Continues from the index just seen, so later messages are judged against the new
            // position rather than all counting as misplaced after one gap.
            expect = index + 1;
            if (measure) {
                // Unsigned subtraction stays right across the wrap: sent at 0xFFFFFFF0 and
                // received at 0x14 gives 36 ms.
                result.delays.push_back(m_now - sentAt);
            }
        }
    }

    ChannelConfig m_config;
    std::mt19937 m_rng;
    End m_ends[2];
    uint32_t m_now = 0;
    uint64_t m_order = 0;
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> m_inFlight;
};

TEST(KcpChannel, DeliversEveryMessageInOrderUnderLoss) {
    for (uint32_t loss : {0u, 50u, 200u}) {
        for (uint32_t dup : {1u, 2u}) {
            ChannelConfig config;
            config.lossPermille = loss;
            // The seed differs between the combinations, so they do not share one sequence of
            // random draws.
            config.seed = 7 + loss + dup;
            Simulation sim(config);
            Result r = sim.run(dup, 600, 16);
            EXPECT_TRUE(r.inOrder) << "loss " << loss << " dup " << dup;
            EXPECT_EQ(r.deliveredAtoB, 600u) << "loss " << loss << " dup " << dup;
            EXPECT_EQ(r.deliveredBtoA, 300u) << "loss " << loss << " dup " << dup;
            EXPECT_EQ(r.dupAtB, dup) << "the peer adopts the pushed count";
        }
    }
}

TEST(KcpChannel, DeliversAcrossTheClockWrap) {
    ChannelConfig config;
    config.lossPermille = 50;
    Simulation sim(config);
    // The clock starts 3000 ms before its maximum and reaches zero at step 3001. Message 187
    // leaves at step 2992 and message 188 at step 3008, so traffic runs on both sides of the wrap.
    Result r = sim.run(2, 400, 16, 0xffffffffu - 3000);
    EXPECT_TRUE(r.inOrder);
    EXPECT_EQ(r.deliveredAtoB, 400u);
    EXPECT_EQ(r.deliveredBtoA, 200u);
}

TEST(KcpChannel, DuplicationLowersDeliveryDelayUnderLoss) {
    // The runs share the seed, message count and period, and differ just in loss and duplication.
    // Loss is passed in thousandths, so 200 is the 20 percent shown in the table.
    auto measure = [](uint32_t loss, uint32_t dup) {
        ChannelConfig config;
        config.lossPermille = loss;
        config.seed = 99;
        Simulation sim(config);
        return sim.run(dup, 1000, 16);
    };
    Result clean = measure(0, 1);
    Result plain = measure(200, 1);
    Result two = measure(200, 2);
    Result three = measure(200, 3);
    std::printf("loss  dup  mean ms  p50  p99  max\n");
    // The tuples hold pointers, which avoids copying the delay lists for each row.
    for (auto [loss, dup, r] : {std::tuple{0, 1, &clean}, std::tuple{20, 1, &plain}, std::tuple{20, 2, &two},
                                std::tuple{20, 3, &three}}) {
        std::printf("%3d%%  %3d  %7.1f  %3u  %3u  %3u\n", loss, dup, r->mean(), r->percentile(0.5),
                    r->percentile(0.99), r->percentile(1.0));
        EXPECT_EQ(r->delays.size(), 1000u);
        EXPECT_TRUE(r->inOrder);
    }
    EXPECT_LT(two.percentile(0.99), plain.percentile(0.99));
    EXPECT_LT(two.mean(), plain.mean());
    // Equality is allowed here, as a third copy need not improve on the tail that two copies
    // already reach.
    EXPECT_LE(three.percentile(0.99), two.percentile(0.99));
    // Without loss every message takes one trip of the channel.
    EXPECT_LE(clean.percentile(1.0), 20u + 15u);
}

}  // namespace
