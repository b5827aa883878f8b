/*
 * Cuts a UDP payload into pieces that each travel behind their own header, and joins received
 * pieces into one payload again. The caller supplies the header layout and the sending as
 * callbacks, so one loop serves headers of different sizes. Received pieces wait in the caller's
 * HopPacketManager, and nothing is kept here between calls.
 */
#include "daemon/multi_hop_session/hopUdpPieces.h"

#include <sys/uio.h>

namespace zvproxy {

void writeHopUdpAddress(uint8_t* out, uint16_t port, uint32_t ipv4HostOrder) {
    out[0] = static_cast<uint8_t>(port >> 8);
    out[1] = static_cast<uint8_t>(port & 0xFF);
    out[2] = static_cast<uint8_t>(ipv4HostOrder >> 24);
    out[3] = static_cast<uint8_t>((ipv4HostOrder >> 16) & 0xFF);
    out[4] = static_cast<uint8_t>((ipv4HostOrder >> 8) & 0xFF);
    out[5] = static_cast<uint8_t>(ipv4HostOrder & 0xFF);
}

void emitHopUdpPieces(std::span<const uint8_t> payload, size_t limit, size_t headerSize,
                      const std::function<void(uint8_t* out, bool last, uint8_t index)>& writeHeader,
                      const std::function<bool(std::span<const uint8_t>)>& emit) {
    std::vector<uint8_t> datagram;
    datagram.reserve(headerSize + limit);
    size_t offset = 0;
    uint8_t index = 0;
    while (offset < payload.size()) {
        const size_t remaining = payload.size() - offset;
        // With 2500 bytes and a limit of 1000 the pieces are 1000, 1000 and 500 bytes; with 2000
        // the second piece is already the last, so no empty piece follows.
        const bool last = remaining <= limit;
        const size_t chunk = last ? remaining : limit;
        // Shrinking to the header drops the previous piece's bytes, so one buffer serves the whole
        // loop and emit must be done with its span when it returns.
        datagram.resize(headerSize);
        writeHeader(datagram.data(), last, index);
        datagram.insert(datagram.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                        payload.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
        if (!emit(datagram)) {
            break;
        }
        offset += chunk;
        ++index;
    }
}

HopUdpPieceResult addHopUdpPiece(HopPacketManager& reassembly, std::span<const uint8_t> piece,
                                 uint8_t packetId, uint8_t index, bool last, std::vector<uint8_t>& out) {
    auto packet = reassembly.addFragment(nullptr, 0, piece.data(), piece.size(), packetId, index, last);
    if (!packet) {
        return HopUdpPieceResult::kIncomplete;
    }
    const int32_t count = packet->getFragmentCount();
    // A negative count would turn into a huge size_t, so it is clamped to 0 here and refused
    // below.
    std::vector<iovec> pieces(static_cast<size_t>(count > 0 ? count : 0));
    msghdr header{};
    header.msg_iov = pieces.data();
    header.msg_iovlen = pieces.size();
    if (count <= 0 || packet->assemble(&header) != 0) {
        return HopUdpPieceResult::kFailed;
    }
    for (const iovec& joined : pieces) {
        const auto* bytes = static_cast<const uint8_t*>(joined.iov_base);
        if (bytes != nullptr) {
            // Appends, so whatever the caller left in out stays in front.
            out.insert(out.end(), bytes, bytes + joined.iov_len);
        }
    }
    return HopUdpPieceResult::kWhole;
}

}  // namespace zvproxy
