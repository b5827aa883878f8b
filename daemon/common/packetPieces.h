#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zvproxy {

// One IP packet leaving the stack as the stack holds it, in pieces, so that a writer can hand it to the
// device in one gathering write instead of copying it together first. The first piece holds the whole IP
// and transport header and may be written to (a writer finishes checksums there); the rest is the payload,
// read only. The pieces are valid for the call they are given to only.
struct PacketPieces {
    static constexpr size_t kMax = 8;

    std::span<uint8_t> pieces[kMax];
    size_t count = 0;
    size_t total = 0;

    std::span<const std::span<uint8_t>> view() const { return {pieces, count}; }
};

}  // namespace zvproxy
