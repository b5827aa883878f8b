#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ping/pingLedger.h"

namespace zvproxy {
namespace {

constexpr int64_t kMs = 1'000'000;

// Two ping lines against an echo that answers after a set delay, on a clock
// the test moves: a 120 s window runs in microseconds.
struct Lines {
    explicit Lines(int64_t startMs = 5'000'000) : nowNs(startMs * kMs) {}

    // One tick as the manager runs it; answers decides, per line, whether
    // this tick's ping comes back (after delayMs).
    std::vector<std::string> tick(bool localAnswers, bool tunnelAnswers, int delayMs = 20,
                                  bool localUp = true) {
        ledger.markWaitingLost();
        lostLocalLine = ledger.lineLost(PingLineType::Local);
        auto docs = ledger.reports("10.0.0.1");
        const uint64_t key = ledger.newRecord();
        const std::string payload = std::to_string(key);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size());
        if (localUp) {
            ledger.markSent(key, PingLineType::Local);
        }
        ledger.markSent(key, PingLineType::Tunnel);
        nowNs += delayMs * kMs;
        if (localAnswers) {
            ledger.onReply(bytes, PingLineType::Local);
        }
        if (tunnelAnswers) {
            ledger.onReply(bytes, PingLineType::Tunnel);
        }
        nowNs += 3000 * kMs - delayMs * kMs;
        return docs;
    }

    int64_t nowNs;
    PingLedger ledger{[this] { return nowNs; }};
    bool lostLocalLine = false;
};

std::string document(const char* event, int localDelay, int localLoss, int localLost, int tunnelDelay,
                     int tunnelLoss, int tunnelLost, int times) {
    char text[512];
    std::snprintf(
        text, sizeof(text),
        "{\"type\":\"network\",\"eventName\":\"%s\",\"errorCode\":0,\"data\":{"
        "\"local\":{\"delay\":{\"value\":%d,\"unit\":\"ms\"},\"pack_loss\":{\"value\":%d,\"loss_times\":%d,"
        "\"unit\":\"%%\"},\"ip\":\"10.0.0.1\",\"ping_times\":%d},"
        "\"tunnel\":{\"delay\":{\"value\":%d,\"unit\":\"ms\"},\"pack_loss\":{\"value\":%d,\"loss_times\":%d,"
        "\"unit\":\"%%\"},\"ping_times\":%d,\"ip\":\"10.0.0.1\"}}}",
        event, localDelay, localLoss, localLost, times, tunnelDelay, tunnelLoss, tunnelLost, times);
    return text;
}

TEST(PingLedger, FirstReportOnSecondTickWithExactDocument) {
    Lines lines;
    EXPECT_TRUE(lines.tick(true, true).empty());
    const auto docs = lines.tick(true, true);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], document("DELAY_DETECTION_CURRENT", 20, 0, 0, 20, 0, 0, 1));
}

TEST(PingLedger, NoLossAndTwentyPercentLossOverTheAverageWindow) {
    struct Case {
        const char* name;
        int tunnelLossEvery;  // 0: none
        int tunnelLossPercent;
        int tunnelLost;
    };
    for (const Case& c : {Case{"no loss", 0, 0, 0}, Case{"20 % loss", 5, 20, 8}}) {
        SCOPED_TRACE(c.name);
        Lines lines;
        std::vector<std::string> average;
        std::vector<std::string> last;
        for (int tick = 1; tick <= 42; ++tick) {
            const bool tunnelAnswers = c.tunnelLossEvery == 0 || tick % c.tunnelLossEvery != 0;
            last = lines.tick(true, tunnelAnswers, 30);
        }
        // Reports start on the second tick; the 41st report (tick 42) carries the
        // first average document, just before its current one. Tick 1 has aged out.
        ASSERT_EQ(last.size(), 2u);
        EXPECT_EQ(last[0],
                  document("DELAY_DETECTION_AVERAGE", 30, 0, 0, 30, c.tunnelLossPercent, c.tunnelLost, 40));
        EXPECT_EQ(last[1],
                  document("DELAY_DETECTION_CURRENT", 30, 0, 0, 30, c.tunnelLossPercent, c.tunnelLost, 40));
        // The window holds 120 s of records: about 41, never growing past it.
        for (int tick = 0; tick < 60; ++tick) {
            lines.tick(true, true, 30);
        }
        EXPECT_LE(lines.ledger.records(), 41u);
        EXPECT_GE(lines.ledger.records(), 40u);
    }
}

TEST(PingLedger, NewestRecordFollowsTheClockAcrossADigitMore) {
    Lines lines(99'994);  // keys 99994, 99997, 100000 ...
    lines.tick(true, true, 10);
    lines.tick(true, true, 10);
    lines.tick(true, true, 55);  // key 100000: the newest, though smaller as text
    const auto docs = lines.tick(true, true);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], document("DELAY_DETECTION_CURRENT", 55, 0, 0, 55, 0, 0, 3));
}

TEST(PingLedger, MissingDirectLineKeepsTunnelReports) {
    Lines lines;
    lines.tick(false, true, 20, false);
    const auto docs = lines.tick(false, true, 20, false);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0], document("DELAY_DETECTION_CURRENT", -1, 0, 0, 20, 0, 0, 1));
    EXPECT_FALSE(lines.lostLocalLine) << "a line that sent nothing lost nothing";
}

TEST(PingLedger, LostLineNeedsTwoLostPingsOfThatLine) {
    Lines lines;
    lines.tick(false, true);
    lines.tick(false, true);
    EXPECT_FALSE(lines.lostLocalLine);  // one lost so far
    lines.tick(true, true);
    EXPECT_TRUE(lines.lostLocalLine);
    EXPECT_FALSE(lines.ledger.lineLost(PingLineType::Tunnel));
}

TEST(PingLedger, RepliesThatMatchNoWaitingPingChangeNothing) {
    Lines lines;
    lines.tick(false, false);
    const uint64_t key = lines.ledger.table().rbegin()->first;
    lines.ledger.markWaitingLost();  // the next tick began
    const std::vector<std::string> payloads = {std::to_string(key), "", "12x", "99999999999999999999999",
                                               "1"};
    for (const std::string& payload : payloads) {
        lines.ledger.onReply({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
                             PingLineType::Local);
    }
    EXPECT_EQ(lines.ledger.table().rbegin()->second.localDelay, -1);
    EXPECT_EQ(lines.ledger.lost(PingLineType::Local), 1u);
}

TEST(PingLedger, CountsNeverGoBelowZeroAfterReset) {
    Lines lines;
    for (int i = 0; i < 5; ++i) {
        lines.tick(false, i % 2 == 0);
    }
    lines.ledger.resetCounts();
    for (int i = 0; i < 50; ++i) {
        lines.tick(true, true);
    }
    EXPECT_EQ(lines.ledger.lost(PingLineType::Local), 0u);
    EXPECT_EQ(lines.ledger.lost(PingLineType::Tunnel), 0u);
}

std::string dupText(const std::string& variance, int lostRate) {
    return "{\"operations\":[{\"type\":\"dup\",\"value\":{\"delayVariance\":" + variance +
           ",\"lostRate\":" + std::to_string(lostRate) + "}}]}";
}

// Sample variance of the given delays, computed here from its definition.
double sampleVariance(const std::vector<double>& delays) {
    double mean = 0;
    for (double d : delays) {
        mean += d;
    }
    mean /= static_cast<double>(delays.size());
    double squares = 0;
    for (double d : delays) {
        squares += (d - mean) * (d - mean);
    }
    return squares / static_cast<double>(delays.size() - 1);
}

TEST(PingLedger, DupRuleFromTunnelVarianceAndLoss) {
    Lines lines;
    for (int i = 0; i < 9; ++i) {
        lines.tick(true, true, i % 2 == 0 ? 10 : 30);
    }
    // Under ten records: no variance yet, and nothing kept for later.
    EXPECT_EQ(lines.ledger.dupRuleJson(), dupText("0", 0));
    lines.tick(true, true, 30);
    // 10 ms and 30 ms five times each: 1000 / 9.
    EXPECT_EQ(lines.ledger.dupRuleJson(), dupText("111.111", 0));

    // Nine more refreshes over the same records fill the history of ten.
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(lines.ledger.computeDelayVariance(), 1000.0F / 9.0F);
    }
    EXPECT_FLOAT_EQ(lines.ledger.computeDelayVariance(), 1000.0F / 9.0F);
    // From now on a new variance is smoothed over the last ten.
    lines.tick(true, true, 100);
    const auto next = static_cast<float>(sampleVariance({10, 30, 10, 30, 10, 30, 10, 30, 10, 30, 100}));
    const float smoothed = (9.0F * (1000.0F / 9.0F) + next) / 10.0F;
    EXPECT_NEAR(lines.ledger.computeDelayVariance(), smoothed, 0.01F);
    EXPECT_NEAR(lines.ledger.computeDelayVariance(), (8.0F * (1000.0F / 9.0F) + 2.0F * next) / 10.0F, 0.01F);

    // One answered tunnel ping has no spread; eight of ten lost (the tenth is
    // still waiting) is a loss of 80 %.
    Lines lossy;
    lossy.tick(true, true);
    for (int i = 0; i < 9; ++i) {
        lossy.tick(true, false);
    }
    EXPECT_EQ(lossy.ledger.dupRuleJson(), dupText("0", 80));
}

TEST(DirectPingPort, RotatesThroughTheList) {
    DirectPingPort port;
    EXPECT_EQ(port.current(), 9995);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 5; ++i) {
        seen.push_back(port.exchange());
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{9993, 9997, 9995, 9993, 9997}));
}

}  // namespace
}  // namespace zvproxy
