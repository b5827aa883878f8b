/*
 * Keeps a ledger of pings sent over a local and a tunnel line and turns it into delay and loss
 * reports. newRecord() opens a record under the current millisecond, markSent() stamps a line's
 * send time, and onReply() finds the record by the decimal key in the payload. For each line a
 * delay of -2 means waiting, -1 lost, and 0 or more answered. Running sums and counts follow these
 * changes, and expire() takes old records out of both. The tunnel's variance and loss also become
 * the operation document that the dup handler reads.
 */
#include "daemon/ping/pingLedger.h"

#include <chrono>
#include <cmath>
#include <numeric>
#include <sstream>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// Quotes and backslashes are escaped and control bytes below 0x20 are dropped; other bytes pass
// unchanged.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20) {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

PingLedger::PingLedger(SteadyNanos now) : m_now(std::move(now)) {}

int64_t PingLedger::steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Rounds down to a whole millisecond but stays in nanoseconds: 5999999 becomes 5000000. Send and
// reply times are both rounded this way, so a ping sent at 1.9 ms and answered at 3.1 ms counts as
// 2 ms.
int64_t PingLedger::nowMillisNs() const {
    return m_now() / kNsPerMs * kNsPerMs;
}

// The key is the time in milliseconds, so the map's order is the order of age. A second call
// within the same millisecond starts that record afresh.
uint64_t PingLedger::newRecord() {
    const auto key = static_cast<uint64_t>(m_now() / kNsPerMs);
    m_records[key] = PingRecord();
    return key;
}

// A key no longer in the ledger is ignored. A send time of 0 means the line did not send this
// record, which the other methods rely on.
void PingLedger::markSent(uint64_t key, PingLineType line) {
    auto found = m_records.find(key);
    if (found == m_records.end()) {
        return;
    }
    (line == PingLineType::Local ? found->second.localSendTime : found->second.tunnelSendTime) =
        nowMillisNs();
}

void PingLedger::onReply(std::span<const uint8_t> payload, PingLineType line) {
    // The largest 64-bit value has 20 digits, so a longer payload cannot be a key.
    if (payload.empty() || payload.size() > 20) {
        return;
    }
    uint64_t key = 0;
    for (uint8_t c : payload) {
        if (c < '0' || c > '9') {
            return;
        }
        const uint64_t digit = c - '0';
        // Tests for overflow before multiplying: after 1844674407370955161 a final 5 still fits,
        // while a 6 is refused.
        if (key > (UINT64_MAX - digit) / 10) {
            return;
        }
        key = key * 10 + digit;
    }
    auto found = m_records.find(key);
    if (found == m_records.end()) {
        return;
    }
    PingRecord& record = found->second;
    int32_t& delay = line == PingLineType::Local ? record.localDelay : record.tunnelDelay;
    const int64_t sentAt = line == PingLineType::Local ? record.localSendTime : record.tunnelSendTime;
    // Only the first answer to a waiting ping counts. A duplicate, an answer after the ping was
    // marked lost, or one for a line that did not send would upset the sums.
    if (delay != -2 || sentAt == 0) {
        return;
    }
    const int64_t elapsed = (nowMillisNs() - sentAt) / kNsPerMs;
    delay = static_cast<int32_t>(elapsed < 0 ? 0 : elapsed);
    if (line == PingLineType::Local) {
        m_localDelaySum += delay;
        ++m_localAnswered;
    } else {
        m_tunnelDelaySum += delay;
        ++m_tunnelAnswered;
    }
}

// Anything sent up to the current millisecond and still unanswered is given up, however recent. A
// ping stamped just before this call would be lost at once, so call it before sending the next
// one.
void PingLedger::markWaitingLost() {
    const int64_t now = nowMillisNs();
    for (auto& [key, record] : m_records) {
        // A line that did not send this record has nothing to lose.
        if (record.localDelay == -2 && record.localSendTime != 0 && record.localSendTime <= now) {
            record.localDelay = -1;
            ++m_lostLocal;
        }
        if (record.tunnelDelay == -2 && record.tunnelSendTime != 0 && record.tunnelSendTime <= now) {
            record.tunnelDelay = -1;
            ++m_lostTunnel;
        }
    }
}

// True when the two newest records this line sent are both lost. Records it did not send are
// passed over, so lost, unsent, lost gives true; a waiting or answered one among them, or fewer
// than two sent, gives false.
bool PingLedger::lineLost(PingLineType line) const {
    int seen = 0;
    for (auto it = m_records.rbegin(); it != m_records.rend() && seen < 2; ++it) {
        const PingRecord& record = it->second;
        const int64_t sentAt = line == PingLineType::Local ? record.localSendTime : record.tunnelSendTime;
        if (sentAt == 0) {
            continue;
        }
        const int32_t delay = line == PingLineType::Local ? record.localDelay : record.tunnelDelay;
        if (delay != -1) {
            return false;
        }
        ++seen;
    }
    return seen == 2;
}

// Takes a record's share out of the running totals; a waiting line has none. The totals stop at 0
// because resetCounts() can clear them while the records they came from remain.
void PingLedger::forget(const PingRecord& record) {
    auto drop = [](int32_t delay, uint32_t& lost, int64_t& sum, int64_t& answered) {
        if (delay == -1) {
            lost = lost > 0 ? lost - 1 : 0;
        } else if (delay >= 0) {
            answered = answered > 0 ? answered - 1 : 0;
            sum = sum > delay ? sum - delay : 0;
        }
    };
    drop(record.localDelay, m_lostLocal, m_localDelaySum, m_localAnswered);
    drop(record.tunnelDelay, m_lostTunnel, m_tunnelDelaySum, m_tunnelAnswered);
}

// Works from the oldest record and stops at the first that is young enough. A record that neither
// line has sent goes as soon as it is the oldest, so stamp a new record before asking for reports.
void PingLedger::expire() {
    const int64_t now = m_now();
    while (!m_records.empty()) {
        const PingRecord& record = m_records.begin()->second;
        // Aged by the later of the line sends, so that a record of one line
        // only (the other line being rebuilt) still counts for that line.
        const int64_t newest = std::max(record.localSendTime, record.tunnelSendTime);
        if (newest != 0 && now - newest <= kRecordLifetimeNs) {
            break;
        }
        // The totals are adjusted first, since the reference ends with the erase.
        forget(record);
        m_records.erase(m_records.begin());
    }
}

// Looks at the newest record alone: while its ping is waiting or lost, or took 0 ms, the result is
// -1, even if older ones were answered.
int32_t PingLedger::currentDelay(PingLineType line) const {
    if (m_records.empty()) {
        return -1;
    }
    const PingRecord& newest = m_records.rbegin()->second;
    const int32_t delay = line == PingLineType::Local ? newest.localDelay : newest.tunnelDelay;
    return delay >= 1 ? delay : -1;
}

int32_t PingLedger::averageDelay(PingLineType line) const {
    const int64_t sum = line == PingLineType::Local ? m_localDelaySum : m_tunnelDelaySum;
    const int64_t answered = line == PingLineType::Local ? m_localAnswered : m_tunnelAnswered;
    // An average that rounds down to 0 is reported as -1, like having no answers. Otherwise the
    // fraction is cut: 50 ms over 3 answers gives 16.
    if (sum == 0 || answered == 0 || sum / answered == 0) {
        return -1;
    }
    return static_cast<int32_t>(sum / answered);
}

// The share is taken over all records, including those this line did not send, and rounded to the
// nearest whole: 1 of 3 gives 33 and 1 of 8 gives 13.
int32_t PingLedger::lossPercent(PingLineType line) const {
    if (m_records.empty()) {
        return 0;
    }
    const float share = static_cast<float>(lost(line)) / static_cast<float>(m_records.size()) * 100.0f;
    return static_cast<int32_t>(std::lround(share));
}

std::string PingLedger::buildDelayJson(const std::string& eventName, const std::string& nodeAddress) const {
    // Only this exact name selects the newest delays; any other event name reports averages. The
    // loss figures are the same for both.
    const bool current = eventName == "DELAY_DETECTION_CURRENT";
    auto delayOf = [&](PingLineType line) { return current ? currentDelay(line) : averageDelay(line); };
    auto delay = [&](PingLineType line) {
        return "\"delay\":{\"value\":" + std::to_string(delayOf(line)) + ",\"unit\":\"ms\"}";
    };
    auto loss = [&](PingLineType line) {
        return "\"pack_loss\":{\"value\":" + std::to_string(lossPercent(line)) +
               ",\"loss_times\":" + std::to_string(lost(line)) + ",\"unit\":\"%\"}";
    };
    const std::string ip = "\"ip\":" + jsonString(nodeAddress);
    const std::string times = "\"ping_times\":" + std::to_string(m_records.size());
    return "{\"type\":\"network\",\"eventName\":" + jsonString(eventName) +
           ",\"errorCode\":0,\"data\":{\"local\":{" + delay(PingLineType::Local) + "," +
           loss(PingLineType::Local) + "," + ip + "," + times + "},\"tunnel\":{" +
           delay(PingLineType::Tunnel) + "," + loss(PingLineType::Tunnel) + "," + times + "," + ip + "}}}";
}

// Old records are dropped first, so the reports cover only live ones. With an empty ledger nothing
// is reported and the countdown stands still.
std::vector<std::string> PingLedger::reports(const std::string& nodeAddress) {
    expire();
    std::vector<std::string> out;
    if (m_records.empty()) {
        return out;
    }
    // When the average is due, it goes before the current report, and the countdown is reloaded
    // before this call's tick is taken off.
    if (m_averageCountdown <= 0) {
        m_averageCountdown = kAverageEvery;
        out.push_back(buildDelayJson("DELAY_DETECTION_AVERAGE", nodeAddress));
        PLOG_DEBUG("upload average delay json result:%s", out.back().c_str());
    }
    m_averageCountdown -= kTickSeconds;
    out.push_back(buildDelayJson("DELAY_DETECTION_CURRENT", nodeAddress));
    PLOG_DEBUG("upload current delay json result:%s", out.back().c_str());
    return out;
}

// Clears the totals but keeps the records, so loss and average start again from 0 while ping_times
// still counts every record.
void PingLedger::resetCounts() {
    m_lostLocal = m_lostTunnel = 0;
    m_localDelaySum = m_localAnswered = m_tunnelDelaySum = m_tunnelAnswered = 0;
}

// Gives the sample variance of the tunnel delays above 0: 10, 20 and 30 have mean 20 and squares
// summing to 200, so 200 / 2 = 100. Each call with enough records adds to the history, so an extra
// call shifts the smoothing.
float PingLedger::computeDelayVariance() {
    constexpr size_t kMinRecords = 10;
    constexpr size_t kHistory = 10;
    // Too few records give 0 and leave the history untouched.
    if (m_records.size() < kMinRecords) {
        return 0.0F;
    }
    double sum = 0;
    size_t n = 0;
    for (const auto& [key, record] : m_records) {
        if (record.tunnelDelay > 0) {
            sum += record.tunnelDelay;
            ++n;
        }
    }
    // Fewer than two answers have no spread (the formula would divide by
    // zero or by -1).
    double variance = 0;
    if (n >= 2) {
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (const auto& [key, record] : m_records) {
            if (record.tunnelDelay > 0) {
                squares += (record.tunnelDelay - mean) * (record.tunnelDelay - mean);
            }
        }
        variance = squares / static_cast<double>(n - 1);
    }
    const auto value = static_cast<float>(variance);
    m_varianceHistory.push_back(value);
    while (m_varianceHistory.size() > kHistory) {
        m_varianceHistory.pop_front();
    }
    // A full history smooths the value over the last ten refreshes.
    if (m_varianceHistory.size() == kHistory) {
        const double total = std::accumulate(m_varianceHistory.begin(), m_varianceHistory.end(), 0.0);
        return static_cast<float>(total / static_cast<double>(kHistory));
    }
    return value;
}

std::string PingLedger::dupRuleJson() {
    float variance = computeDelayVariance();
    // An infinity or NaN would be printed as a word that is not valid JSON and would spoil the
    // whole document.
    if (!std::isfinite(variance)) {
        variance = 0.0F;
    }
    std::ostringstream text;
    // The keys must match those DupProcessingHandler::process() looks up. A variance of 100 is
    // printed without a fraction, and the handler reads it as an unsigned integer.
    text << "{\"operations\":[{\"type\":\"dup\",\"value\":{\"delayVariance\":" << variance
         << ",\"lostRate\":" << lossPercent(PingLineType::Tunnel) << "}}]}";
    return text.str();
}

// Returns the port at the index and then advances it, so calls go through entries 0, 1, 2 and back
// to 0. The modulus must match the length of kPorts.
uint16_t DirectPingPort::exchange() {
    m_current = kPorts[m_index];
    m_index = (m_index + 1) % 3;
    PLOG_DEBUG("exchange ping port, current port:%d", static_cast<int>(m_current));
    return m_current;
}

}  // namespace zvproxy
