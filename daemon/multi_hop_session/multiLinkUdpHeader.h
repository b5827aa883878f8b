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

struct MultiLinkUdpHeaderParsed;

// The header of a flow datagram of a multi-link tunnel, both directions: the
// hop UDP header with a big-endian sequence number behind the flag, so that
// the copies of one datagram that arrive over several links can be told
// apart. Plain form, 11 bytes: flag 0xC0, sequence, port, IPv4 address.
// Split form, 13 bytes: flag 0xE0 (0xF0 on the last piece), sequence,
// packet id, piece index, port, IPv4 address. Flag bit 0x40 asks the
// receiver to apply its duplicate window; the layout is the same without it.
// Valid only when (flag & 0x8C) == 0x80. Addresses are always IPv4.
struct MultiLinkUdpHeader {
    static constexpr uint8_t kPlain = 0xC0;
    static constexpr uint8_t kSplit = 0xE0;
    static constexpr uint8_t kSplitLast = 0xF0;
    static constexpr uint8_t kBitSequenced = 0x40;
    static constexpr uint8_t kBitSplit = 0x20;
    static constexpr uint8_t kBitLast = 0x10;
    static constexpr size_t kPlainSize = 11;
    static constexpr size_t kSplitSize = 13;

    uint8_t flag = kPlain;
    uint32_t sequence = 0;
    uint8_t packetId = 0;
    uint8_t index = 0;
    uint16_t port = 0;
    uint32_t ipv4 = 0;  // host order

    bool isSplit() const { return (flag & kBitSplit) != 0; }
    bool isLast() const { return (flag & (kBitSplit | kBitLast)) == (kBitSplit | kBitLast); }
    bool isSequenced() const { return (flag & kBitSequenced) != 0; }
    size_t size() const { return isSplit() ? kSplitSize : kPlainSize; }

    static void writePlain(uint8_t* out, uint32_t sequence, uint16_t port, uint32_t ipv4HostOrder);
    static void writeSplit(uint8_t* out, bool last, uint32_t sequence, uint8_t packetId, uint8_t index,
                           uint16_t port, uint32_t ipv4HostOrder);

    enum class ParseStatus { kOk, kTooShort, kBadFlag, kShorterThanHeader };
    static MultiLinkUdpHeaderParsed parse(std::span<const uint8_t> datagram);
};

struct MultiLinkUdpHeaderParsed {
    MultiLinkUdpHeader::ParseStatus status = MultiLinkUdpHeader::ParseStatus::kTooShort;
    MultiLinkUdpHeader header;
    std::span<const uint8_t> payload;
    // "recv udp buffer error, size:%d" or "recv invalid udp data., flag:%d, %d"
    std::string error;
};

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

// Frames one payload of a multi-link flow: one plain datagram when it is no
// longer than limit, else pieces of limit bytes. Every datagram takes the next
// sequence number; a split payload takes the next packet id and, after its
// last piece, one more sequence number that is never sent. Each datagram
// goes to emit in order; emit answers false to stop. Returns false, sending
// nothing, when the payload must be split but limit is 0.
bool frameMultiLinkDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                             uint32_t limit, std::atomic<uint32_t>& sequence, std::atomic<uint8_t>& packetIds,
                             const std::function<bool(std::span<const uint8_t>)>& emit);

// The receive side of a multi-link flow (one per flow, fed by every link):
// tells connect replies from flow datagrams, checks headers, drops the
// copies the window has seen and puts split payloads back together.
class MultiLinkUdpReader {
  public:
    enum class Kind {
        kTooShort,      // 5 bytes or fewer
        kConnectReply,  // accepted tells the node's answer
        kReplyTooLong,  // a connect reply whose length runs past the datagram
        kDropped,       // malformed flow datagram (error says why)
        kRepeated,      // a copy the window has already let through, or older
        kIncomplete,    // a piece of a payload still missing others
        kPayload,       // a whole payload from port/address
    };
    struct Result {
        Kind kind = Kind::kDropped;
        bool accepted = false;
        bool restarted = false;  // the window started over with this datagram
        std::string error;
        MultiLinkUdpHeader header;
        std::vector<uint8_t> payload;
    };

    Result read(std::span<const uint8_t> datagram);

  private:
    MultiLinkDuplicateWindow m_window;
    HopPacketManager m_reassembly;
};

}  // namespace zvproxy
