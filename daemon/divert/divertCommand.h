#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zvproxy {

// One datagram of the divert command socket: a u32 command type in host
// order, then an IPv4 address in network order; bytes behind the first 8 are
// ignored. Type 5 routes the address "local".
struct DivertCommand {
    static constexpr uint32_t kRouteLocal = 5;
    static constexpr size_t kSize = 8;

    uint32_t type = 0;
    uint32_t address = 0;  // host order
    bool operator==(const DivertCommand&) const = default;
};

// The command, or nothing for a datagram shorter than 8 bytes.
std::optional<DivertCommand> parseDivertCommand(std::span<const uint8_t> datagram);
std::array<uint8_t, DivertCommand::kSize> emitDivertCommand(const DivertCommand& command);

}  // namespace zvproxy
