#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "daemon/fragment/hopPacket/hopPacketManager.h"

namespace zvproxy {

struct HopUdpHeaderParsed;

// The header of a flow datagram on a hop UDP data connection and on a
// multi-link tunnel's links, one layout with the sequence field optional:
//   flag, [sequence: 4 bytes big-endian], [packet id, piece index], port
//   (big-endian), address (4 bytes; 16 when flag bit 0x02 marks IPv6).
// A hop connection carries no sequence: plain form 7 bytes, flag 0x80; split
// form (one piece) 9 bytes, flag 0xA0 (0xB0 on the last piece). A multi-link
// flow carries one in every datagram, so that the copies of a datagram that
// arrive over several links can be told apart: plain form 11 bytes, flag
// 0xC0; split form 13 bytes, flag 0xE0 / 0xF0. Its flag bit 0x40 asks the
// receiver to apply its duplicate window, the layout being the same without
// it; its addresses are always IPv4 (bit 0x02 is not read there). A header is
// valid only when (flag & 0x8C) == 0x80.
struct HopUdpHeader {
    static constexpr uint8_t kPlain = 0x80;
    static constexpr uint8_t kSplit = 0xA0;
    static constexpr uint8_t kSplitLast = 0xB0;
    static constexpr uint8_t kBitSequenced = 0x40;
    static constexpr uint8_t kBitSplit = 0x20;
    static constexpr uint8_t kBitLast = 0x10;
    static constexpr uint8_t kBitIpv6 = 0x02;
    static constexpr size_t kPlainSize = 7;
    static constexpr size_t kSplitSize = 9;
    static constexpr size_t kSequenceSize = 4;
    static constexpr size_t kSequencedPlainSize = kPlainSize + kSequenceSize;
    static constexpr size_t kSequencedSplitSize = kSplitSize + kSequenceSize;

    uint8_t flag = kPlain;
    // Present on a multi-link flow's datagrams only.
    std::optional<uint32_t> sequence;
    uint8_t packetId = 0;
    uint8_t index = 0;
    uint16_t port = 0;
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4

    bool isSplit() const { return (flag & kBitSplit) != 0; }
    bool isLast() const { return isSplit() && (flag & kBitLast) != 0; }
    // Whether the receiver applies its duplicate window (multi-link only).
    bool isSequenced() const { return (flag & kBitSequenced) != 0; }
    size_t size() const {
        return (isSplit() ? kSplitSize : kPlainSize) + (sequence ? kSequenceSize : 0) + (ipv6 ? 12 : 0);
    }
    uint32_t ipv4HostOrder() const;

    // Writes size() bytes.
    void write(uint8_t* out) const;
    // The header of a whole payload, or of one of its pieces; with a sequence
    // number, the multi-link form.
    static HopUdpHeader plain(uint16_t port, uint32_t ipv4HostOrder, std::optional<uint32_t> sequence = {});
    static HopUdpHeader piece(bool last, uint8_t packetId, uint8_t index, uint16_t port,
                              uint32_t ipv4HostOrder, std::optional<uint32_t> sequence = {});

    static void writePlain(uint8_t* out, uint16_t port, uint32_t ipv4HostOrder) {
        plain(port, ipv4HostOrder).write(out);
    }
    static void writeSplit(uint8_t* out, bool last, uint8_t packetId, uint8_t index, uint16_t port,
                           uint32_t ipv4HostOrder) {
        piece(last, packetId, index, port, ipv4HostOrder).write(out);
    }
    static void writePlain(uint8_t* out, uint32_t sequence, uint16_t port, uint32_t ipv4HostOrder) {
        plain(port, ipv4HostOrder, sequence).write(out);
    }
    static void writeSplit(uint8_t* out, bool last, uint32_t sequence, uint8_t packetId, uint8_t index,
                           uint16_t port, uint32_t ipv4HostOrder) {
        piece(last, packetId, index, port, ipv4HostOrder, sequence).write(out);
    }

    enum class ParseStatus { kOk, kTooShort, kBadFlag, kShorterThanHeader };
    using Parsed = HopUdpHeaderParsed;
    // withSequence: the datagram came over a multi-link flow's link.
    static HopUdpHeaderParsed parse(std::span<const uint8_t> datagram, bool withSequence = false);
};

struct HopUdpHeaderParsed {
    HopUdpHeader::ParseStatus status = HopUdpHeader::ParseStatus::kTooShort;
    HopUdpHeader header;
    std::span<const uint8_t> payload;
    // "recv udp buffer error, size:%d" or "recv invalid udp data., flag:%d"
    // (with ", %d" and the flag's top bit on a multi-link flow)
    std::string error;
};

// Frames one payload for the destination: one plain datagram when it fits
// `limit` (or when neverSplit), else pieces of `limit` bytes with the next
// packet id of the tunnel's counter. With a sequence counter (a multi-link
// flow) every datagram takes the next number, and a split payload one more
// after its last piece that is never sent (peers expect the gap). Each
// datagram goes to emit, in order; emit answers false to stop. Returns false
// without sending anything when the payload must be split but limit is 0.
bool frameHopUdpDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                          size_t limit, bool neverSplit, std::atomic<uint32_t>* sequence,
                          std::atomic<uint8_t>& packetIds,
                          const std::function<bool(std::span<const uint8_t>)>& emit);

// A hop connection's framing (no sequence; mtu the piece size).
inline bool frameHopDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                              uint16_t mtu, bool neverSplit, std::atomic<uint8_t>& packetIds,
                              const std::function<bool(std::span<const uint8_t>)>& emit) {
    return frameHopUdpDatagrams(payload, port, ipv4HostOrder, mtu, neverSplit, nullptr, packetIds, emit);
}
// A multi-link flow's framing (a sequence number in every datagram).
inline bool frameMultiLinkDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                                    uint32_t limit, std::atomic<uint32_t>& sequence,
                                    std::atomic<uint8_t>& packetIds,
                                    const std::function<bool(std::span<const uint8_t>)>& emit) {
    return frameHopUdpDatagrams(payload, port, ipv4HostOrder, limit, false, &sequence, packetIds, emit);
}

// The area prefix in front of a DNS message: 01, length, text (cut at 255 bytes).
std::vector<uint8_t> hopDnsAreaPrefix(const std::string& area);

// The duplicate window of a multi-link receiver: 512 slots indexed by the
// sequence number modulo 512, each holding the last sequence accepted there.
// Sequence numbers are compared in serial order (RFC 1982), so the window
// goes on across the wrap from 4294967295 to 0. A number ahead of the highest
// one accepted is new; one within 512 behind it is new unless its slot holds
// exactly it; one further behind is too old, except a number below 512 that
// lies at least 1024 behind: the sender started the flow's sequence over, and
// the window restarts with it. (A sender that starts over sooner has its
// datagrams taken as old copies until they pass the old highest number.)
class MultiLinkDuplicateWindow {
  public:
    static constexpr uint32_t kSize = 512;
    enum class Verdict { kNew, kRepeated, kTooOld, kRestarted };

    Verdict check(uint32_t sequence);
    bool accept(uint32_t sequence) {
        const Verdict verdict = check(sequence);
        return verdict == Verdict::kNew || verdict == Verdict::kRestarted;
    }
    void reset();

  private:
    std::array<int64_t, kSize> m_seen = filled();
    bool m_started = false;
    uint32_t m_highest = 0;

    static std::array<int64_t, kSize> filled() {
        std::array<int64_t, kSize> seen{};
        seen.fill(-1);
        return seen;
    }
};

// What a read of one datagram found, on a hop connection.
enum class HopUdpReadKind {
    kTooShort,      // fewer than 6 bytes: the receive loop ends
    kConnectReply,  // accepted tells the node's answer
    kReplyTooLong,  // a connect reply whose length runs past the datagram
    kDropped,       // malformed flow datagram (error says why)
    kIncomplete,    // a piece of a payload still missing others
    kPayload,       // a whole payload from port/address
};
// The same on a multi-link flow, which also drops the copies it has seen.
enum class MultiLinkUdpReadKind {
    kTooShort,      // 5 bytes or fewer
    kConnectReply,  // accepted tells the node's answer
    kReplyTooLong,  // a connect reply whose length runs past the datagram
    kDropped,       // malformed flow datagram (error says why)
    kRepeated,      // a copy the window has already let through, or older
    kIncomplete,    // a piece of a payload still missing others
    kPayload,       // a whole payload from port/address
};

// The receive side of one hop UDP data connection, or of one multi-link flow
// (fed by every link; `Sequenced`): tells connect replies from flow
// datagrams, checks headers, drops the copies the window has seen (multi-link)
// and puts split payloads back together.
template <bool Sequenced>
class HopUdpReaderOf {
  public:
    using Kind = std::conditional_t<Sequenced, MultiLinkUdpReadKind, HopUdpReadKind>;
    struct Result {
        Kind kind = Kind::kDropped;
        bool accepted = false;
        bool restarted = false;  // the window started over with this datagram (multi-link)
        std::string error;
        HopUdpHeader header;
        std::vector<uint8_t> payload;
    };

    Result read(std::span<const uint8_t> datagram);

  private:
    struct NoWindow {};
    [[no_unique_address]] std::conditional_t<Sequenced, MultiLinkDuplicateWindow, NoWindow> m_window;
    HopPacketManager m_reassembly;
};
using HopUdpReader = HopUdpReaderOf<false>;
using MultiLinkUdpReader = HopUdpReaderOf<true>;
extern template class HopUdpReaderOf<false>;
extern template class HopUdpReaderOf<true>;

}  // namespace zvproxy
