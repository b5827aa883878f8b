#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Byte layouts shared by the relay data tunnels: the connect header that opens
// every data connection, the relay's 14-byte acknowledgement, the per-datagram
// header of the UDP and ICMP tunnels and the stream XOR scrambling of the TCP
// tunnel. Everything here is pure: callers own sockets and buffers.
namespace zvproxy::tunnelwire {

inline constexpr std::array<uint8_t, 4> kConnectMagic{0xAE, 0xDB, 0xCB, 0xEC};
inline constexpr size_t kAckSize = 14;
inline constexpr size_t kControlSize = 14;
inline constexpr uint32_t kNoRelaySession = 0xFFFFFFFFu;
inline constexpr size_t kTokenSize = 12;
// Largest per-datagram header (IPv6); the IPv4 one is 10 bytes.
inline constexpr size_t kMaxUdpHeader = 22;
inline constexpr size_t kIpv4UdpHeader = 10;
inline constexpr uint8_t kAddressLenV4 = 6;
inline constexpr uint8_t kAddressLenV6 = 18;

enum UdpFlags : uint8_t { kWhole = 0, kFragment = 1, kLastFragment = 2 };

// The 4 relay session bytes of an acknowledgement, kept as received.
using RelaySession = std::array<uint8_t, 4>;

struct ConnectHeaderInput {
    uint32_t tokenId = 0;
    std::span<const uint8_t> token;  // 12 bytes; shorter is zero-filled
    // Option 2 (the TCP tunnel's destination): dotted address and port.
    std::optional<std::pair<std::string, uint16_t>> destination;
    std::optional<RelaySession> relaySession;  // option 9
    std::span<const uint8_t> options;          // the flow's option bytes
    bool icmpTrailer = false;                  // option 6 of length 0 at the end
};

std::vector<uint8_t> buildConnectHeader(const ConnectHeaderInput& input);

// Record types of the connect header.
enum ConnectRecordType : uint8_t {
    kRecordToken = 1,
    kRecordDestination = 2,
    kRecordIcmp = 6,
    kRecordMtu = 7,
    kRecordScrambleKey = 8,
    kRecordRelaySession = 9,
    kRecordKcp = 11,
};

struct ConnectRecord {
    uint8_t type = 0;
    std::vector<uint8_t> value;
    bool operator==(const ConnectRecord&) const = default;
};

// One connect header: AE DB CB EC, a big-endian length with its top bit set
// (the bytes behind it), the token record {1, 16, token id (little-endian),
// 12 token bytes} and then every other record as it came.
struct ConnectHeader {
    uint32_t tokenId = 0;
    std::array<uint8_t, kTokenSize> token{};
    std::vector<ConnectRecord> records;

    // The last well-formed record of each kind, if any.
    struct Destination {
        std::array<uint8_t, 4> address{};  // network order
        uint16_t port = 0;
        bool operator==(const Destination&) const = default;
    };
    std::optional<Destination> destination() const;
    std::optional<uint16_t> mtu() const;
    std::optional<std::array<uint8_t, 8>> scrambleKey() const;
    std::optional<RelaySession> relaySession() const;
    bool has(uint8_t type) const;

    bool operator==(const ConnectHeader&) const = default;
};

enum class ConnectError {
    kNone,
    kTooShort,         // below the 6 bytes of magic and length
    kBadMagic,         // not AE DB CB EC
    kBadLength,        // length without its top bit, or not the bytes behind it
    kTruncatedRecord,  // a record runs past the end
    kBadToken,         // no token record, or one that is not 16 bytes
    kBadDestination,   // a destination that is not a 16-byte IPv4 socket address
};

const char* connectErrorText(ConnectError error);

struct ConnectParse {
    ConnectError error = ConnectError::kTooShort;
    ConnectHeader header;
};

// The whole header's size from its first 6 bytes (for a stream reader), or
// nothing when they are not the start of a connect header.
std::optional<size_t> connectHeaderSize(std::span<const uint8_t> first6);

// Reads one whole connect header (exactly the bytes given).
ConnectParse parseConnectHeader(std::span<const uint8_t> bytes);

// The bytes of a header: parseConnectHeader(emitConnectHeader(h)).header == h.
std::vector<uint8_t> emitConnectHeader(const ConnectHeader& header);

// The relay session number when the 14 bytes are an acknowledgement (05 00).
std::optional<RelaySession> parseAck(std::span<const uint8_t> bytes);

// The relay's acknowledgement of a connect header: 05 00, eight zero bytes,
// the relay session bytes.
std::array<uint8_t, kAckSize> emitAck(const RelaySession& session);

// The relay's refusal of a UDP tunnel's connect header: 05 01 and zeros.
std::array<uint8_t, kAckSize> emitRefusal();

// The 14-byte close signal a UDP or ICMP tunnel sends when it ends: 05 00 00 08.
std::array<uint8_t, kControlSize> closeSignal();

struct UdpHeader {
    uint8_t flags = 0;
    uint8_t packetId = 0;
    uint8_t index = 0;
    uint16_t port = 0;  // host order
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // network order; 4 bytes used for IPv4

    size_t size() const { return ipv6 ? 22 : 10; }
};

// Writes the header at out (room for size() bytes) and answers its size.
size_t writeUdpHeader(uint8_t* out, const UdpHeader& header);

enum class UdpParse {
    kOk,
    kTooShort,     // below the smallest header
    kWrongHead,    // flags or address length inconsistent with the datagram
    kCloseSignal,  // the relay's 14-byte close signal 05 03
};

struct ParsedUdp {
    UdpParse status = UdpParse::kTooShort;
    UdpHeader header;
    size_t headerSize = 0;
    int flags = 0;          // as read (signed), for the log line
    int addressLength = 0;  // as read (signed), for the log line
};

// Reads the per-datagram header. The address length is taken from the header
// and must be one of the two the format knows (6 or 18), with the whole header
// inside the datagram; anything else is a wrong head. A 14-byte datagram that
// starts with 5 is a control datagram: 05 03 is the close signal, any other
// is a wrong head (when closeIsWrongHead the close signal is one too).
ParsedUdp parseUdpHeader(std::span<const uint8_t> datagram, bool closeIsWrongHead = false);

// The record {1, n, text} that names a DNS query's outTag in front of its
// payload; text beyond 255 bytes is cut.
std::vector<uint8_t> dnsPrefix(const std::string& outTag);

// XORs the bytes with key[(position + i) mod 8] and advances the position by
// their count (wrapping at 2^32, which keeps the key index right).
void scramble(std::span<uint8_t> bytes, const std::array<uint8_t, 8>& key, uint32_t& position);

}  // namespace zvproxy::tunnelwire
