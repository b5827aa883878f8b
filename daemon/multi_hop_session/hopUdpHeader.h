#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "daemon/fragment/hopPacket/hopPacketManager.h"

namespace zvproxy {

struct HopUdpHeaderParsed;

// The header of a flow datagram on a hop UDP data connection. Plain form (a
// whole payload): flag 0x80, big-endian port, address (7 bytes for IPv4).
// Split form (one piece): flag 0xA0 (0xB0 on the last piece), packet id,
// piece index, port, address (9 bytes for IPv4). Flag bit 0x02 marks a
// 16-byte IPv6 address. Valid only when (flag & 0x8C) == 0x80.
struct HopUdpHeader {
    static constexpr uint8_t kPlain = 0x80;
    static constexpr uint8_t kSplit = 0xA0;
    static constexpr uint8_t kSplitLast = 0xB0;
    static constexpr uint8_t kBitSplit = 0x20;
    static constexpr uint8_t kBitLast = 0x10;
    static constexpr uint8_t kBitIpv6 = 0x02;
    static constexpr size_t kPlainSize = 7;
    static constexpr size_t kSplitSize = 9;

    uint8_t flag = kPlain;
    uint8_t packetId = 0;
    uint8_t index = 0;
    uint16_t port = 0;
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4

    bool isSplit() const { return (flag & kBitSplit) != 0; }
    bool isLast() const { return isSplit() && (flag & kBitLast) != 0; }
    size_t size() const { return (isSplit() ? kSplitSize : kPlainSize) + (ipv6 ? 12 : 0); }
    uint32_t ipv4HostOrder() const;

    static void writePlain(uint8_t* out, uint16_t port, uint32_t ipv4HostOrder);
    static void writeSplit(uint8_t* out, bool last, uint8_t packetId, uint8_t index, uint16_t port,
                           uint32_t ipv4HostOrder);

    enum class ParseStatus { kOk, kTooShort, kBadFlag, kShorterThanHeader };
    using Parsed = HopUdpHeaderParsed;
    static HopUdpHeaderParsed parse(std::span<const uint8_t> datagram);
};

struct HopUdpHeaderParsed {
    HopUdpHeader::ParseStatus status = HopUdpHeader::ParseStatus::kTooShort;
    HopUdpHeader header;
    std::span<const uint8_t> payload;
    // "recv udp buffer error, size:%d" or "recv invalid udp data., flag:%d"
    std::string error;
};

// Frames one payload for the destination: a plain datagram when it fits the
// MTU (or when neverSplit), else pieces of mtu bytes with the next packet id
// of the tunnel's counter. Each datagram goes to emit, in order; emit answers
// false to stop. Returns false without sending anything when the payload must
// be split but mtu is 0.
bool frameHopDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder, uint16_t mtu,
                       bool neverSplit, std::atomic<uint8_t>& packetIds,
                       const std::function<bool(std::span<const uint8_t>)>& emit);

// The area prefix in front of a DNS message: 01, length, text (cut at 255 bytes).
std::vector<uint8_t> hopDnsAreaPrefix(const std::string& area);

// The receive side of one hop UDP data connection: tells connect replies from
// flow datagrams, checks headers and puts split payloads back together.
class HopUdpReader {
  public:
    enum class Kind {
        kTooShort,      // fewer than 6 bytes: the receive loop ends
        kConnectReply,  // accepted tells the node's answer
        kReplyTooLong,  // a connect reply whose length runs past the datagram
        kDropped,       // malformed flow datagram (error says why)
        kIncomplete,    // a piece of a payload still missing others
        kPayload,       // a whole payload from port/address
    };
    struct Result {
        Kind kind = Kind::kDropped;
        bool accepted = false;
        std::string error;
        HopUdpHeader header;
        std::vector<uint8_t> payload;
    };

    Result read(std::span<const uint8_t> datagram);

  private:
    HopPacketManager m_reassembly;
};

}  // namespace zvproxy
