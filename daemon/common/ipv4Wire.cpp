/*
 * Converts IPv4 headers between wire bytes and host-order fields, and computes the
 * one's-complement sums behind Internet checksums. Parsing checks each length before relying on
 * it, but hands the checksum over without verifying it. Sums are returned folded and not
 * complemented, so partial sums can be added and folded again before the final complement.
 */
#include "daemon/common/ipv4Wire.h"

#include <bit>
#include <cstring>

namespace zvproxy::ipv4 {

namespace {

uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
    wr16(p, static_cast<uint16_t>(v >> 16));
    wr16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

Parse parseHeader(std::span<const uint8_t> bytes, size_t packetSize) {
    Parse parsed;
    if (bytes.empty()) {
        parsed.error = Error::kTooShort;
        return parsed;
    }
    if ((bytes[0] >> 4) != 4) {
        parsed.error = Error::kNotIpv4;
        return parsed;
    }
    Header& h = parsed.header;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x4F gives 60.
    h.headerLength = static_cast<size_t>(bytes[0] & 0x0F) * 4;
    // Guarantees at least 20 bytes, which the fixed offsets below need.
    if (h.headerLength < kMinHeader || h.headerLength > bytes.size()) {
        parsed.error = Error::kBadHeaderLength;
        return parsed;
    }
    h.tos = bytes[1];
    h.totalLength = rd16(bytes.data() + 2);
    h.id = rd16(bytes.data() + 4);
    h.fragment = rd16(bytes.data() + 6);
    h.ttl = bytes[8];
    h.protocol = bytes[9];
    h.checksum = rd16(bytes.data() + 10);
    h.source = rd32(bytes.data() + 12);
    h.destination = rd32(bytes.data() + 16);
    // A total length below packetSize passes, so trailing padding is accepted: 40 in a 46-byte
    // packet is fine.
    if (h.totalLength < h.headerLength || h.totalLength > packetSize) {
        parsed.error = Error::kBadTotalLength;
        return parsed;
    }
    parsed.error = Error::kNone;
    return parsed;
}

void emitHeader(const Header& header, uint8_t out[kMinHeader]) {
    // Version 4 and five words, whatever header.headerLength says; header.checksum is ignored too.
    out[0] = 0x45;
    out[1] = header.tos;
    wr16(out + 2, header.totalLength);
    wr16(out + 4, header.id);
    wr16(out + 6, header.fragment);
    out[8] = header.ttl;
    out[9] = header.protocol;
    // The sum covers these two bytes, so they must be zero until it is taken.
    wr16(out + 10, 0);
    wr32(out + 12, header.source);
    wr32(out + 16, header.destination);
    wr16(out + 10, checksum(std::span<const uint8_t>(out, kMinHeader)));
}

uint16_t fold(uint64_t sum) {
    // One pass may carry again: 0x1FFFF becomes 0x10000, then 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

uint16_t onesSum(std::span<const uint8_t> bytes) {
    // Every packet the stack sends or checks passes here, so words are summed
    // in the processor's order, 32 bytes at a time: one's-complement sums do
    // not depend on byte order, and the result is turned to big-endian once.
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    uint64_t sum = 0;
    while (n >= 32) {
        uint32_t w[8];
        std::memcpy(w, p, 32);
        // The cast makes the whole addition 64-bit, so carries collect in the upper half until
        // fold().
        sum += static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    uint32_t s = fold(sum);
    // Bytes 12 34 load as 0x3412 on a little-endian machine and become 0x1234 here.
    if constexpr (std::endian::native == std::endian::little) {
        s = ((s & 0xFF) << 8) | ((s >> 8) & 0xFF);
    }
    // Added after the swap because the shift already gives big-endian value: a last byte AB counts
    // as 0xAB00. Pieces summed separately therefore need even lengths, except the last.
    if (n == 1) {
        s += static_cast<uint32_t>(p[0]) << 8;
    }
    return fold(s);
}

uint16_t pseudoHeaderSum(std::span<const uint8_t, 8> addresses, uint8_t protocol, size_t transportLength) {
    return fold(static_cast<uint64_t>(onesSum(addresses)) + protocol + transportLength);
}

}  // namespace zvproxy::ipv4
