// The pieces the UDP probes share: the stamp each datagram carries, the
// percentile of sorted round trips and the search for the highest rate without
// loss.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zvtest {

// A datagram carries (trial, sequence, send time) in its first 20 bytes.
struct Stamp {
    uint32_t trial = 0;
    uint64_t sequence = 0;
    int64_t sentNs = 0;
};
constexpr size_t kStampSize = 20;

void writeStamp(std::vector<uint8_t>& buffer, const Stamp& s);
// False when fewer than kStampSize bytes came (a negative n is a failed receive).
bool readStamp(const uint8_t* data, ssize_t n, Stamp& s);

// The value at fraction p of a sorted list; 0 for an empty one.
int64_t percentile(const std::vector<int64_t>& sorted, double p);

// Doubles the rate from startRate (at most maxRate) until attempt fails, then
// narrows down (five steps at most) between the last rate that passed and the
// first that failed. The highest rate that passed, 0 when even the first failed.
unsigned highestRate(unsigned startRate, unsigned maxRate, const std::function<bool(unsigned)>& attempt);

}  // namespace zvtest
