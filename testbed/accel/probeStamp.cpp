/*
 * Copies probe stamps to and from datagrams field by field in host byte order, which leaves out
 * the struct's padding, and does the probes' percentile and rate search arithmetic without shared
 * state.
 */
#include "testbed/accel/probeStamp.h"

#include <algorithm>
#include <cstring>

namespace zvtest {

void writeStamp(std::vector<uint8_t>& buffer, const Stamp& s) {
    // The buffer must already hold kStampSize bytes; nothing here grows it.
    std::memcpy(buffer.data(), &s.trial, 4);
    std::memcpy(buffer.data() + 4, &s.sequence, 8);
    std::memcpy(buffer.data() + 12, &s.sentNs, 8);
}

bool readStamp(const uint8_t* data, ssize_t n, Stamp& s) {
    if (n < static_cast<ssize_t>(kStampSize)) {
        return false;
    }
    std::memcpy(&s.trial, data, 4);
    std::memcpy(&s.sequence, data + 4, 8);
    std::memcpy(&s.sentNs, data + 12, 8);
    return true;
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    // With 10 values, p = 0.5 picks index 5, and p = 1.0 gives 10, clamped to 9.
    const auto index =
        std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index];
}

unsigned highestRate(unsigned startRate, unsigned maxRate, const std::function<bool(unsigned)>& attempt) {
    unsigned good = 0, bad = 0;
    for (unsigned rate = std::min(startRate, maxRate);;) {
        if (!attempt(rate)) {
            bad = rate;
            break;
        }
        good = rate;
        if (rate >= maxRate) {
            break;
        }
        rate = std::min(maxRate, rate * 2);
    }
    // bad is 0 when maxRate passed, so nothing is left to narrow. Between 8000 and 16000 the
    // search stops once the gap is within 5% of good.
    for (int step = 0; step < 5 && bad != 0 && bad - good > std::max(good / 20, 100u); ++step) {
        const unsigned middle = good + (bad - good) / 2;
        if (attempt(middle)) {
            good = middle;
        } else {
            bad = middle;
        }
    }
    return good;
}

}  // namespace zvtest
