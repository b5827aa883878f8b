#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "daemon/fragment/hopPacket/hopPacketManager.h"

namespace zvproxy {

// What hop and multi-link UDP datagrams share: the port and address behind
// the flag, the cutting of a payload into pieces and joining them again.

// Writes a big-endian port and IPv4 address (6 bytes).
void writeHopUdpAddress(uint8_t* out, uint16_t port, uint32_t ipv4HostOrder);

// Cuts payload into pieces of limit bytes (limit > 0). For each piece,
// writeHeader fills the headerSize bytes in front of it (last piece?, piece
// index); the datagram then goes to emit, which answers false to stop.
void emitHopUdpPieces(std::span<const uint8_t> payload, size_t limit, size_t headerSize,
                      const std::function<void(uint8_t* out, bool last, uint8_t index)>& writeHeader,
                      const std::function<bool(std::span<const uint8_t>)>& emit);

// Hands one piece to the reassembly. kWhole with the joined payload in out
// once every piece of the packet is there; kFailed when they cannot be joined.
enum class HopUdpPieceResult { kIncomplete, kFailed, kWhole };
HopUdpPieceResult addHopUdpPiece(HopPacketManager& reassembly, std::span<const uint8_t> piece,
                                 uint8_t packetId, uint8_t index, bool last, std::vector<uint8_t>& out);

}  // namespace zvproxy
