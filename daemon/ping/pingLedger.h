#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

// One tick's pings, shared by both lines: delays in ms (-2 waiting, -1 lost),
// send times on the steady clock in ns rounded down to a whole ms (0: the
// line did not send).
struct PingRecord {
    int32_t localDelay = -2;
    int32_t tunnelDelay = -2;
    int64_t localSendTime = 0;
    int64_t tunnelSendTime = 0;
};

enum class PingLineType { Local, Tunnel };

// The bookkeeping of the two ping lines toward a relay node: the records of
// the last 120 s, their delays and losses, and the delay documents built from
// them. Records are keyed by the steady-clock millisecond of their tick as a
// number (the ping payload is its decimal text), so the newest record stays
// the greatest key however many digits the clock has. Engine thread only.
class PingLedger {
  public:
    using SteadyNanos = std::function<int64_t()>;

    static constexpr int64_t kRecordLifetimeNs = 120'000'999'999;
    static constexpr int32_t kAverageEvery = 120;
    static constexpr int32_t kTickSeconds = 3;

    // now: the steady clock in ns (tests pass a clock they move by hand).
    explicit PingLedger(SteadyNanos now = steadyNanos);

    static int64_t steadyNanos();

    // A new waiting record keyed by the current ms; its key is also the text
    // that both lines' pings carry.
    uint64_t newRecord();
    void markSent(uint64_t key, PingLineType line);
    // A reply's payload: the key as decimal digits. Anything else, a reply to
    // an unknown record or to a ping already answered or lost, changes nothing.
    void onReply(std::span<const uint8_t> payload, PingLineType line);
    // Every ping still waiting in a record sent before now is lost.
    void markWaitingLost();
    // True when the line lost the two newest pings it sent.
    bool lineLost(PingLineType line) const;
    // Drops the records older than the lifetime and takes them out of the counts.
    void expire();
    // The reports of this tick, oldest first: the average document on every
    // 40th tick, then the current one. Nothing while the table is empty.
    std::vector<std::string> reports(const std::string& nodeAddress);
    std::string buildDelayJson(const std::string& eventName, const std::string& nodeAddress) const;
    // The counts start again (records stay).
    void resetCounts();

    // The tunnel line's delay variance for the KCP duplication rule: 0 with
    // fewer than 10 records (the history is then left alone); otherwise the
    // sample variance of the answered tunnel pings (0 with fewer than two),
    // kept in a history of the last 10 values whose mean is used once it is
    // full.
    float computeDelayVariance();
    // {"operations":[{"type":"dup","value":{"delayVariance":V,"lostRate":L}}]}
    // for this moment: V from computeDelayVariance, L the tunnel loss in %.
    std::string dupRuleJson();

    size_t records() const { return m_records.size(); }
    uint32_t lost(PingLineType line) const {
        return line == PingLineType::Local ? m_lostLocal : m_lostTunnel;
    }
    const std::map<uint64_t, PingRecord>& table() const { return m_records; }

  private:
    int64_t nowMillisNs() const;
    int32_t currentDelay(PingLineType line) const;
    int32_t averageDelay(PingLineType line) const;
    int32_t lossPercent(PingLineType line) const;
    void forget(const PingRecord& record);

    SteadyNanos m_now;
    std::map<uint64_t, PingRecord> m_records;
    uint32_t m_lostLocal = 0;
    uint32_t m_lostTunnel = 0;
    int64_t m_localDelaySum = 0;
    int64_t m_localAnswered = 0;
    int64_t m_tunnelDelaySum = 0;
    int64_t m_tunnelAnswered = 0;
    int32_t m_averageCountdown = kAverageEvery;
    std::deque<float> m_varianceHistory;
};

// The direct ping port: 9995 first, then 9993, 9997, 9995 ... each time a
// line (direct or tunnel) is removed after losing its pings.
class DirectPingPort {
  public:
    uint16_t current() const { return m_current; }
    uint16_t exchange();

  private:
    static constexpr uint16_t kPorts[3] = {9993, 9997, 9995};
    uint16_t m_current = 9995;
    uint32_t m_index = 0;
};

}  // namespace zvproxy
