/*
 * Turns a buffer status number into its name by direct table lookup.
 */
#include "daemon/common/bufferException.h"

#include <array>

namespace zvproxy {

const char* BufferException::statusName(uint32_t status) noexcept {
    // Position is the status value, so entries must follow the order of the Status enum; 13 and
    // above get the fallback name.
    static constexpr std::array<const char*, 13> kNames = {
        "buffer_full",          "buffer_headroom", "buffer_underflow",   "buffer_overflow",
        "buffer_offset",        "buffer_index",    "buffer_const_index", "buffer_push_front_headroom",
        "buffer_no_reset_impl", "buffer_pop_back", "buffer_set_size",    "buffer_range",
        "buffer_alloc",
    };
    return status < kNames.size() ? kNames[status] : "buffer_???";
}

}  // namespace zvproxy
