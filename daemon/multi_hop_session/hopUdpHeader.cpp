/*
 * Translates between payloads and the datagrams of the hop UDP framing. On the way out, a payload
 * is sent whole or cut into numbered pieces, each behind a header of flag, optional sequence
 * number, optional piece fields, port and address, with numbers in big-endian order. On the way
 * in, the reader separates connect replies from framed data, parses the header, drops repeated
 * sequence numbers where the connection uses them, and joins pieces. The reader keeps its
 * duplicate window and half-joined pieces between calls, so one reader must see all datagrams of
 * its tunnel.
 */
#include "daemon/multi_hop_session/hopUdpHeader.h"

#include <algorithm>
#include <cstring>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpPieces.h"

namespace zvproxy {

namespace {

void writeU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>((value >> 16) & 0xFF);
    out[2] = static_cast<uint8_t>((value >> 8) & 0xFF);
    out[3] = static_cast<uint8_t>(value & 0xFF);
}

uint32_t readU32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace

// Reads the first four address bytes, so the result has a meaning only when ipv6 is false.
uint32_t HopUdpHeader::ipv4HostOrder() const {
    return readU32(address.data());
}

// The caller must provide size() bytes at out. The fields present decide the length: an IPv4
// header takes 1 + 2 + 4 = 7 bytes, a sequence number adds 4, the piece fields add 2. parse()
// reads the same order, so both must change together.
void HopUdpHeader::write(uint8_t* out) const {
    size_t at = 0;
    out[at++] = flag;
    if (sequence) {
        writeU32(out + at, *sequence);
        at += kSequenceSize;
    }
    if (isSplit()) {
        out[at++] = packetId;
        out[at++] = index;
    }
    out[at++] = static_cast<uint8_t>(port >> 8);
    out[at++] = static_cast<uint8_t>(port & 0xFF);
    std::memcpy(out + at, address.data(), ipv6 ? 16 : 4);
}

HopUdpHeader HopUdpHeader::plain(uint16_t port, uint32_t ipv4HostOrder, std::optional<uint32_t> sequence) {
    HopUdpHeader header;
    header.flag = sequence ? kPlain | kBitSequenced : kPlain;
    header.sequence = sequence;
    header.port = port;
    writeU32(header.address.data(), ipv4HostOrder);
    return header;
}

HopUdpHeader HopUdpHeader::piece(bool last, uint8_t packetId, uint8_t index, uint16_t port,
                                 uint32_t ipv4HostOrder, std::optional<uint32_t> sequence) {
    HopUdpHeader header = plain(port, ipv4HostOrder, sequence);
    // Replaces the flag that plain() had set, so the sequence bit has to be added again.
    header.flag = static_cast<uint8_t>((last ? kSplitLast : kSplit) | (sequence ? kBitSequenced : 0));
    header.packetId = packetId;
    header.index = index;
    return header;
}

// Whether a sequence number is present comes from the caller's kind of connection and not from the
// flag. On success the payload is a view into datagram, valid only as long as the caller's bytes
// are.
HopUdpHeaderParsed HopUdpHeader::parse(std::span<const uint8_t> datagram, bool withSequence) {
    Parsed parsed;
    const size_t least = withSequence ? kSequencedPlainSize : kPlainSize;
    if (datagram.size() < least) {
        parsed.status = ParseStatus::kTooShort;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    HopUdpHeader& header = parsed.header;
    header.flag = datagram[0];
    // The top bit must be set and the bits 0x08 and 0x04 clear: 0x83 passes, 0x84 and 0x03 do not.
    if ((header.flag & 0x8C) != 0x80) {
        parsed.status = ParseStatus::kBadFlag;
        parsed.error = "recv invalid udp data., flag:" + std::to_string(static_cast<int8_t>(header.flag));
        if (withSequence) {
            parsed.error += ", " + std::to_string(header.flag & 0x80);
        }
        return parsed;
    }
    header.ipv6 = !withSequence && (header.flag & kBitIpv6) != 0;
    if (withSequence) {
        header.sequence = 0;  // sized in; read below
    }
    // The first length check covers only the smallest header; the flag may ask for more. An IPv6
    // header needs 1 + 2 + 16 = 19 bytes, so a 12-byte datagram passes the first check and must be
    // stopped here before its fields are read.
    const size_t headerSize = header.size();
    if (datagram.size() < headerSize) {
        parsed.status = ParseStatus::kShorterThanHeader;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    size_t at = 1;
    if (withSequence) {
        header.sequence = readU32(datagram.data() + at);
        at += kSequenceSize;
    }
    if (header.isSplit()) {
        header.packetId = datagram[at];
        header.index = datagram[at + 1];
        at += 2;
    }
    header.port = static_cast<uint16_t>((datagram[at] << 8) | datagram[at + 1]);
    std::memcpy(header.address.data(), datagram.data() + at + 2, header.ipv6 ? 16 : 4);
    parsed.status = ParseStatus::kOk;
    parsed.payload = datagram.subspan(headerSize);
    return parsed;
}

// The limit applies to the payload without the header: with 1400, a payload of 1400 bytes goes
// whole and one of 1401 is split. False means only that a payload needing a split met a limit of
// 0; send failures are known to emit alone.
bool frameHopUdpDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                          size_t limit, bool neverSplit, std::atomic<uint32_t>* sequence,
                          std::atomic<uint8_t>& packetIds,
                          const std::function<bool(std::span<const uint8_t>)>& emit) {
    // Called once per datagram, so every piece has a sequence number of its own. A null counter
    // means a connection without sequence numbers.
    auto nextSequence = [&]() -> std::optional<uint32_t> {
        if (sequence == nullptr) {
            return std::nullopt;
        }
        return sequence->fetch_add(1);
    };
    if (neverSplit || payload.size() <= limit) {
        const HopUdpHeader header = HopUdpHeader::plain(port, ipv4HostOrder, nextSequence());
        std::vector<uint8_t> datagram(header.size() + payload.size());
        header.write(datagram.data());
        std::copy(payload.begin(), payload.end(),
                  datagram.begin() + static_cast<std::ptrdiff_t>(header.size()));
        emit(datagram);
        return true;
    }
    if (limit == 0) {
        return false;
    }
    // All pieces of one payload share this id. It is 8 bits wide and wraps from 255 to 0.
    const uint8_t id = packetIds.fetch_add(1);
    const size_t headerSize = sequence ? HopUdpHeader::kSequencedSplitSize : HopUdpHeader::kSplitSize;
    emitHopUdpPieces(
        payload, limit, headerSize,
        [&](uint8_t* out, bool last, uint8_t index) {
            HopUdpHeader::piece(last, id, index, port, ipv4HostOrder, nextSequence()).write(out);
        },
        emit);
    if (sequence != nullptr) {
        // One number after the last piece is taken and never sent; peers
        // expect the gap.
        sequence->fetch_add(1);
    }
    return true;
}

std::vector<uint8_t> hopDnsAreaPrefix(const std::string& area) {
    // The length has to fit in one byte, so a longer name is cut at 255. The area "eu" becomes 1,
    // 2, 'e', 'u'.
    const size_t length = std::min<size_t>(area.size(), 255);
    std::vector<uint8_t> prefix(2 + length);
    prefix[0] = 1;
    prefix[1] = static_cast<uint8_t>(length);
    std::memcpy(prefix.data() + 2, area.data(), length);
    return prefix;
}

// Each slot remembers the last number that fell on it, so telling a repeat takes one comparison.
// The first number seen is taken as the highest.
MultiLinkDuplicateWindow::Verdict MultiLinkDuplicateWindow::check(uint32_t sequence) {
    const size_t slot = sequence % kSize;
    if (!m_started) {
        m_started = true;
        m_highest = sequence;
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    // The signed difference survives the wrap of the counter: after 0xFFFFFFFF, the number 1 is at
    // distance 2 and counts as newer.
    const auto distance = static_cast<int32_t>(sequence - m_highest);
    if (distance > 0) {
        m_highest = sequence;
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    // Within the window no newer number can have taken this slot, as it would lie above m_highest.
    // A different value is thus an older one, or -1 for none, and this number is late but new.
    if (distance > -static_cast<int32_t>(kSize)) {
        if (m_seen[slot] == static_cast<int64_t>(sequence)) {
            return Verdict::kRepeated;
        }
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    // A small number far behind the highest means that the peer began counting again. With the
    // highest at 10 * kSize, number 3 is a restart; at kSize + 3 it is merely too old. The old
    // marks are cleared first so that they cannot match numbers of the new run.
    if (sequence < kSize && distance <= -2 * static_cast<int32_t>(kSize)) {
        reset();
        m_started = true;
        m_highest = sequence;
        m_seen[slot] = sequence;
        return Verdict::kRestarted;
    }
    return Verdict::kTooOld;
}

void MultiLinkDuplicateWindow::reset() {
    // Slots are wider than a sequence number, so -1 can never equal a real one.
    m_seen.fill(-1);
    m_started = false;
    m_highest = 0;
}

template <bool Sequenced>
typename HopUdpReaderOf<Sequenced>::Result HopUdpReaderOf<Sequenced>::read(
    std::span<const uint8_t> datagram) {
    Result result;
    if (datagram.size() < HopDataHeader::kSize) {
        result.kind = Kind::kTooShort;
        if constexpr (Sequenced) {
            result.error = "invaild UDP header length:" + std::to_string(datagram.size());
        }
        return result;
    }
    // Connect replies arrive on the same socket as framed data and must be recognized before the
    // bytes are parsed as a framed header.
    if (HopDataHeader::looksLikeHeader(datagram)) {
        const HopDataHeader::Parsed reply = HopDataHeader::parse(datagram);
        if (reply.status != HopDataHeader::ParseStatus::kOk) {
            result.kind = Kind::kReplyTooLong;
            result.error = reply.error();
            return result;
        }
        result.kind = Kind::kConnectReply;
        result.accepted = hopDataAckAccepts(reply.body);
        return result;
    }
    const HopUdpHeader::Parsed parsed = HopUdpHeader::parse(datagram, Sequenced);
    if (parsed.status != HopUdpHeader::ParseStatus::kOk) {
        result.kind = Kind::kDropped;
        result.error = parsed.error;
        return result;
    }
    result.header = parsed.header;
    // Repeats are dropped before reassembly, so a piece that arrived twice is not joined twice.
    if constexpr (Sequenced) {
        if (parsed.header.isSequenced()) {
            const MultiLinkDuplicateWindow::Verdict verdict = m_window.check(*parsed.header.sequence);
            if (verdict == MultiLinkDuplicateWindow::Verdict::kRepeated ||
                verdict == MultiLinkDuplicateWindow::Verdict::kTooOld) {
                result.kind = Kind::kRepeated;
                return result;
            }
            result.restarted = verdict == MultiLinkDuplicateWindow::Verdict::kRestarted;
        }
    }
    if (!parsed.header.isSplit()) {
        // An empty payload from a hop connection carries nothing to deliver.
        result.kind = !Sequenced && parsed.payload.empty() ? Kind::kIncomplete : Kind::kPayload;
        // Copied, so the result stays valid when the datagram's buffer is used again.
        result.payload.assign(parsed.payload.begin(), parsed.payload.end());
        return result;
    }
    // Pieces are joined per tunnel (per flow) by id alone: the node is the one sender.
    const HopUdpPieceResult joined =
        addHopUdpPiece(m_reassembly, parsed.payload, parsed.header.packetId, parsed.header.index,
                       parsed.header.isLast(), result.payload);
    if (joined == HopUdpPieceResult::kIncomplete) {
        result.kind = Kind::kIncomplete;
        return result;
    }
    if (joined == HopUdpPieceResult::kFailed) {
        result.kind = Kind::kDropped;
        result.error =
            Sequenced ? "multi link udp payload cannot be assembled" : "hop udp payload cannot be assembled";
        return result;
    }
    // An empty joined payload is not delivered by either kind of reader, whereas an empty unsplit
    // one is delivered by the sequenced reader.
    result.kind = result.payload.empty() ? Kind::kIncomplete : Kind::kPayload;
    return result;
}

// The body of read() exists only in this source file, so both variants are instantiated here for
// other files to link against.
template class HopUdpReaderOf<false>;
template class HopUdpReaderOf<true>;

}  // namespace zvproxy
