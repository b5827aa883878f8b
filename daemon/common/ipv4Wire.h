#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The IPv4 header and the Internet checksum, read and written in one place for
// the stack, the TUN device's offload and the packet routing (and the test
// peers). Pure: callers own the bytes.
namespace zvproxy::ipv4 {

inline constexpr size_t kMinHeader = 20;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint16_t kMoreFragments = 0x2000;
inline constexpr uint16_t kOffsetMask = 0x1FFF;

struct Header {
    size_t headerLength = kMinHeader;  // bytes, options included
    uint8_t tos = 0;
    uint16_t totalLength = 0;
    uint16_t id = 0;
    uint16_t fragment = 0;  // flags and offset, as on the wire
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    uint16_t checksum = 0;
    uint32_t source = 0;  // host order
    uint32_t destination = 0;

    bool isFragment() const { return (fragment & (kMoreFragments | kOffsetMask)) != 0; }
};

enum class Error {
    kNone,
    kTooShort,         // no room for the version byte or the header
    kNotIpv4,          // version is not 4
    kBadHeaderLength,  // header length below 20 or beyond the bytes given
    kBadTotalLength,   // total length below the header or beyond the packet
};

struct Parse {
    Error error = Error::kTooShort;
    Header header;
};

// Reads the header at the start of bytes. packetSize is the whole packet's
// length when bytes hold only its first part (a chain of buffers); the total
// length must lie between the header's length and the packet's.
Parse parseHeader(std::span<const uint8_t> bytes, size_t packetSize);
inline Parse parseHeader(std::span<const uint8_t> bytes) {
    return parseHeader(bytes, bytes.size());
}

// Writes a 20-byte header (no options) with its checksum at out.
void emitHeader(const Header& header, uint8_t out[kMinHeader]);

// The one's-complement sum of the bytes taken as big-endian 16-bit words (an
// odd last byte is the high half of a word), folded to 16 bits.
uint16_t onesSum(std::span<const uint8_t> bytes);
// Adds up 16-bit sums and folds the carries back in.
uint16_t fold(uint64_t sum);
// The Internet checksum of the bytes: the complement of their sum.
inline uint16_t checksum(std::span<const uint8_t> bytes) {
    return static_cast<uint16_t>(~onesSum(bytes));
}
// The sum of the pseudo header of a TCP or UDP checksum over IPv4 (addresses
// as 8 bytes in network order), folded.
uint16_t pseudoHeaderSum(std::span<const uint8_t, 8> addresses, uint8_t protocol, size_t transportLength);

}  // namespace zvproxy::ipv4
