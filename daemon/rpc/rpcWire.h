#pragma once

// The loopback formats that a local diverting peer speaks to the rpc listener
// and the rpc UDP socket: the 16-byte header that opens every TCP connection
// and every datagram, and the bind-connect announcement that rides on the UDP
// socket. One codec for the engine and the test peer alike.
//
// Header layout (16 bytes):
//   0      kind byte (1 with action 4: the first datagram of an ICMP peer)
//   1..4   action, u32 little-endian
//   5..6   port, big-endian
//   7..10  IPv4 address, network order
//   11..14 game id, u32 little-endian (1000 in the engine's replies)
//   15     socket type
//
// Bind-connect announcement (action 2, at least 28 bytes): the header, then
//   16..17 local port (the source port of the TCP connection to come), BE
//   18..19 remote port (the flow's destination port), BE
//   20..23 local IPv4 address, 24..27 remote IPv4 address, network order
//   28..   anything; echoed back with action 3.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zvproxy {

namespace rpcwire {

constexpr size_t kHeaderSize = 16;
constexpr size_t kBindConnectSize = 28;
// Marks a reply header of the engine at offset 11.
constexpr uint32_t kReplyMarker = 1000;

enum RpcAction : uint32_t {
    kBind = 0,         // TCP: bind request; UDP: bind this peer socket to one flow
    kAddressed = 1,    // UDP: an addressed datagram; the action of every reply
    kBindConnect = 2,  // announcement of a TCP connection
    kBindConnectAnswer = 3,
    kIcmpStart = 4,  // first datagram of an ICMP peer (with kind byte 1)
};

constexpr uint8_t kIcmpKind = 1;

// The action of a datagram or stream start; none when fewer than 5 bytes.
std::optional<uint32_t> actionOf(std::span<const uint8_t> bytes);

}  // namespace rpcwire

// The 16-byte header, as a value. Addresses are IPv4 in host order.
struct RpcBindRequest {
    uint8_t kind = 0;
    uint32_t action = 0;
    uint16_t port = 0;
    uint32_t address = 0;
    uint32_t gameId = 0;
    uint8_t socketType = 0;

    // None when fewer than 16 bytes are given; bytes after the 16th are not read.
    static std::optional<RpcBindRequest> parse(std::span<const uint8_t> bytes);
    // Writes all 16 bytes.
    void emit(std::span<uint8_t, rpcwire::kHeaderSize> out) const;
    std::array<uint8_t, rpcwire::kHeaderSize> toBytes() const;
    std::string addressText() const;

    bool operator==(const RpcBindRequest&) const = default;
};

// The engine's reply header in front of a datagram for the peer: action 1,
// the reply's source port and address and the reply marker. Bytes 0 and 15
// are written as 0. withMarker false leaves offsets 11..14 at 0 (ICMP replies).
void writeRpcReplyHeader(std::span<uint8_t, rpcwire::kHeaderSize> out, uint16_t port, uint32_t address,
                         bool withMarker = true);

// The announcement of a TCP connection (action 2).
struct RpcBindConnect {
    uint32_t gameId = 0;
    uint8_t socketType = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uint32_t localAddress = 0;
    uint32_t remoteAddress = 0;

    // None when fewer than 28 bytes are given or the action is not 2.
    static std::optional<RpcBindConnect> parse(std::span<const uint8_t> bytes);
    // 28 bytes with action 2 (the unread bytes 0 and 5..10 are 0).
    std::array<uint8_t, rpcwire::kBindConnectSize> toBytes() const;
};

// Turns an announcement into its answer in place (action 3, nothing else
// changes). False when the bytes are too short to hold an action.
bool makeBindConnectAnswer(std::span<uint8_t> datagram);

std::string ipv4Text(uint32_t hostOrder);

// What the first datagram from a new peer socket on the rpc UDP socket asks for.
enum class RpcPeerKind {
    kUdp,          // a UDP peer (any action but 2 and 4 with kind byte 1)
    kIcmp,         // action 4 with kind byte 1
    kBindConnect,  // action 2: an announcement, no peer of its own
    kUnreadable,   // fewer than 5 bytes: no action to read
};
RpcPeerKind classifyFirstDatagram(std::span<const uint8_t> datagram);

// Collects the bind request at the start of a stream, which may arrive split
// over several reads.
class RpcBindRequestReader {
  public:
    // Takes what the request still lacks from the front of bytes; answers
    // how many bytes were taken (the rest is the flow's payload).
    size_t feed(std::span<const uint8_t> bytes);
    bool complete() const { return m_size == rpcwire::kHeaderSize; }
    size_t size() const { return m_size; }
    // The whole request, and the reader starts afresh; none while incomplete.
    std::optional<RpcBindRequest> take();

  private:
    std::array<uint8_t, rpcwire::kHeaderSize> m_bytes{};
    size_t m_size = 0;
};

}  // namespace zvproxy
