/*
 * Writes and reads the header of a multi-link flow's datagrams and cuts payloads to fit them.
 * Going out, frameMultiLinkDatagrams draws numbers from the caller's counters and hands each
 * finished datagram to emit. Coming in, MultiLinkUdpReader::read tells connect replies from data,
 * passes sequenced datagrams through the duplicate window and then joins split pieces, so a
 * repeated piece is dropped before it reaches the reassembly. Window and reassembly state last
 * between calls, so one reader has to see a flow's datagrams from all its links.
 */
#include "daemon/multi_hop_session/multiLinkUdpHeader.h"

#include <algorithm>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpPieces.h"

namespace zvproxy {

namespace {

// Most significant byte first, whatever the host's order: 0x0A000001 is written as 0A 00 00 01.
void writeU32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>((value >> 16) & 0xFF);
    out[2] = static_cast<uint8_t>((value >> 8) & 0xFF);
    out[3] = static_cast<uint8_t>(value & 0xFF);
}

uint32_t readU32(const uint8_t* in) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
    // into the sign bit.
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace

void MultiLinkUdpHeader::writePlain(uint8_t* out, uint32_t sequence, uint16_t port, uint32_t ipv4HostOrder) {
    // Byte 0 is the flag and bytes 1 to 4 the sequence; parse expects the port in bytes 5 and 6
    // and the address in 7 to 10.
    out[0] = kPlain;
    writeU32(out + 1, sequence);
    writeHopUdpAddress(out + 5, port, ipv4HostOrder);
}

void MultiLinkUdpHeader::writeSplit(uint8_t* out, bool last, uint32_t sequence, uint8_t packetId,
                                    uint8_t index, uint16_t port, uint32_t ipv4HostOrder) {
    out[0] = last ? kSplitLast : kSplit;
    writeU32(out + 1, sequence);
    // The id and the index push port and address two bytes back, to offset 7, which parse mirrors
    // with its variable at.
    out[5] = packetId;
    out[6] = index;
    writeHopUdpAddress(out + 7, port, ipv4HostOrder);
}

MultiLinkUdpHeaderParsed MultiLinkUdpHeader::parse(std::span<const uint8_t> datagram) {
    MultiLinkUdpHeaderParsed parsed;
    if (datagram.size() < kPlainSize) {
        parsed.status = ParseStatus::kTooShort;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    MultiLinkUdpHeader& header = parsed.header;
    header.flag = datagram[0];
    // The mask picks bits 7, 3 and 2: bit 7 must be set and the other two clear. 0x80 passes, 0x84
    // and 0x03 fail, and the remaining bits are not checked here.
    if ((header.flag & 0x8C) != 0x80) {
        parsed.status = ParseStatus::kBadFlag;
        // Printed as a signed byte, so 0x84 shows as -124; the second number is 128 or 0.
        parsed.error = "recv invalid udp data., flag:" + std::to_string(static_cast<int8_t>(header.flag)) +
                       ", " + std::to_string(header.flag & 0x80);
        return parsed;
    }
    // The flag decides the header's length, so the size is checked again: a datagram long enough
    // for a plain header can still be too short for a split one.
    if (datagram.size() < header.size()) {
        parsed.status = ParseStatus::kShorterThanHeader;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    header.sequence = readU32(datagram.data() + 1);
    size_t at = 5;
    if (header.isSplit()) {
        header.packetId = datagram[5];
        header.index = datagram[6];
        at = 7;
    }
    header.port = static_cast<uint16_t>((datagram[at] << 8) | datagram[at + 1]);
    header.ipv4 = readU32(datagram.data() + at + 2);
    parsed.status = ParseStatus::kOk;
    // A view into the caller's bytes, valid only as long as they are.
    parsed.payload = datagram.subspan(header.size());
    return parsed;
}

MultiLinkDuplicateWindow::Verdict MultiLinkDuplicateWindow::check(uint32_t sequence) {
    const size_t slot = sequence % kSize;
    if (!m_started) {
        m_started = true;
        m_highest = sequence;
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    // Unsigned subtraction read as signed keeps the order across the wrap: sequence 2 after a
    // highest of 0xFFFFFFFE gives 4, which counts as newer.
    const auto distance = static_cast<int32_t>(sequence - m_highest);
    if (distance > 0) {
        // Numbers skipped by a jump need no clearing: their slots hold other numbers, so a late
        // arrival compares unequal and is still new.
        m_highest = sequence;
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    if (distance > -static_cast<int32_t>(kSize)) {
        if (m_seen[slot] == static_cast<int64_t>(sequence)) {
            return Verdict::kRepeated;
        }
        m_seen[slot] = sequence;
        return Verdict::kNew;
    }
    // A low number counts as a restart only when it is far behind. With the highest at 5 * kSize,
    // sequence 0 restarts the window; with the highest at 1.5 * kSize it is too old, as it may be
    // a late copy.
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
    // -1 equals no unsigned 32-bit number, so an empty slot does not pass for sequence 0.
    m_seen.fill(-1);
    m_started = false;
    m_highest = 0;
}

bool frameMultiLinkDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder,
                             uint32_t limit, std::atomic<uint32_t>& sequence, std::atomic<uint8_t>& packetIds,
                             const std::function<bool(std::span<const uint8_t>)>& emit) {
    std::vector<uint8_t> datagram;
    // A payload exactly as long as the limit stays whole, and an empty one goes out as a bare
    // header even when the limit is 0.
    if (payload.size() <= limit) {
        datagram.resize(MultiLinkUdpHeader::kPlainSize + payload.size());
        MultiLinkUdpHeader::writePlain(datagram.data(), sequence.fetch_add(1), port, ipv4HostOrder);
        std::copy(payload.begin(), payload.end(), datagram.begin() + MultiLinkUdpHeader::kPlainSize);
        emit(datagram);
        return true;
    }
    if (limit == 0) {
        return false;
    }
    // All pieces share this id, which wraps to 0 after 255, while each takes its own sequence
    // number. Three pieces starting at 7 carry 7, 8 and 9, and the next payload starts at 11.
    const uint8_t id = packetIds.fetch_add(1);
    emitHopUdpPieces(
        payload, limit, MultiLinkUdpHeader::kSplitSize,
        [&](uint8_t* out, bool last, uint8_t index) {
            MultiLinkUdpHeader::writeSplit(out, last, sequence.fetch_add(1), id, index, port, ipv4HostOrder);
        },
        emit);
    // One number after the last piece is taken and never sent; peers expect
    // the gap.
    sequence.fetch_add(1);
    return true;
}

MultiLinkUdpReader::Result MultiLinkUdpReader::read(std::span<const uint8_t> datagram) {
    Result result;
    if (datagram.size() <= 5) {
        result.kind = Kind::kTooShort;
        result.error = "invaild UDP header length:" + std::to_string(datagram.size());
        return result;
    }
    // Tested before the data header is parsed: its first byte lacks bit 7, so parse would reject
    // it, and no valid data datagram can look like it.
    if (datagram[0] == 0x00 && datagram[1] == 0xAE && datagram[2] == 0xDB) {
        if (datagram.size() < HopDataHeader::kSize) {
            result.kind = Kind::kReplyTooLong;
            return result;
        }
        const HopDataHeader::Parsed reply = HopDataHeader::parse(datagram);
        // A reply cut short and one that does not parse get the same kind, which onLinkData
        // ignores without ending the session.
        if (reply.status != HopDataHeader::ParseStatus::kOk) {
            result.kind = Kind::kReplyTooLong;
            result.error = reply.error();
            return result;
        }
        result.kind = Kind::kConnectReply;
        result.accepted = hopDataAckAccepts(reply.body);
        return result;
    }
    const MultiLinkUdpHeaderParsed parsed = MultiLinkUdpHeader::parse(datagram);
    if (parsed.status != MultiLinkUdpHeader::ParseStatus::kOk) {
        result.kind = Kind::kDropped;
        result.error = parsed.error;
        return result;
    }
    result.header = parsed.header;
    if (parsed.header.isSequenced()) {
        const MultiLinkDuplicateWindow::Verdict verdict = m_window.check(parsed.header.sequence);
        // A number behind the window can no longer be told from a repeat, so both are dropped
        // alike.
        if (verdict == MultiLinkDuplicateWindow::Verdict::kRepeated ||
            verdict == MultiLinkDuplicateWindow::Verdict::kTooOld) {
            result.kind = Kind::kRepeated;
            return result;
        }
        result.restarted = verdict == MultiLinkDuplicateWindow::Verdict::kRestarted;
    }
    if (!parsed.header.isSplit()) {
        result.kind = Kind::kPayload;
        result.payload.assign(parsed.payload.begin(), parsed.payload.end());
        return result;
    }
    const HopUdpPieceResult joined =
        addHopUdpPiece(m_reassembly, parsed.payload, parsed.header.packetId, parsed.header.index,
                       parsed.header.isLast(), result.payload);
    if (joined == HopUdpPieceResult::kIncomplete) {
        result.kind = Kind::kIncomplete;
        return result;
    }
    if (joined == HopUdpPieceResult::kFailed) {
        result.kind = Kind::kDropped;
        result.error = "multi link udp payload cannot be assembled";
        return result;
    }
    // Pieces that join to nothing are reported as incomplete, so no empty payload is delivered.
    result.kind = result.payload.empty() ? Kind::kIncomplete : Kind::kPayload;
    return result;
}

}  // namespace zvproxy
