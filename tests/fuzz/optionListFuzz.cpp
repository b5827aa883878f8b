// A flow's option list as the tunnels walk it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/common/optionInfo.h"

// Walks the input as option records and traps when a value lies outside the input, or when the
// values plus two bytes for each record add up to more than its size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t seen = 0;
    zvproxy::OptionInfo::forEachRecord(
        std::span<const uint8_t>(data, size), [&seen, data, size](uint8_t, std::span<const uint8_t> value) {
            if (value.data() < data || value.data() + value.size() > data + size) {
                __builtin_trap();
            }
            seen += value.size() + 2;
        });
    if (seen > size) {
        __builtin_trap();
    }
    return 0;
}
