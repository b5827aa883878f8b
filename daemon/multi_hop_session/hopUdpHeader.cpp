#include "daemon/multi_hop_session/hopUdpHeader.h"

#include <algorithm>
#include <cstring>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpPieces.h"

namespace zvproxy {

uint32_t HopUdpHeader::ipv4HostOrder() const {
    return (static_cast<uint32_t>(address[0]) << 24) | (static_cast<uint32_t>(address[1]) << 16) |
           (static_cast<uint32_t>(address[2]) << 8) | address[3];
}

void HopUdpHeader::writePlain(uint8_t* out, uint16_t port, uint32_t ipv4HostOrder) {
    out[0] = kPlain;
    writeHopUdpAddress(out + 1, port, ipv4HostOrder);
}

void HopUdpHeader::writeSplit(uint8_t* out, bool last, uint8_t packetId, uint8_t index, uint16_t port,
                              uint32_t ipv4HostOrder) {
    out[0] = last ? kSplitLast : kSplit;
    out[1] = packetId;
    out[2] = index;
    writeHopUdpAddress(out + 3, port, ipv4HostOrder);
}

HopUdpHeaderParsed HopUdpHeader::parse(std::span<const uint8_t> datagram) {
    Parsed parsed;
    if (datagram.size() < kPlainSize) {
        parsed.status = HopUdpHeader::ParseStatus::kTooShort;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    HopUdpHeader& header = parsed.header;
    header.flag = datagram[0];
    if ((header.flag & 0x8C) != 0x80) {
        parsed.status = HopUdpHeader::ParseStatus::kBadFlag;
        parsed.error = "recv invalid udp data., flag:" + std::to_string(static_cast<int8_t>(header.flag));
        return parsed;
    }
    header.ipv6 = (header.flag & kBitIpv6) != 0;
    const size_t headerSize = header.size();
    if (datagram.size() < headerSize) {
        parsed.status = HopUdpHeader::ParseStatus::kShorterThanHeader;
        parsed.error = "recv udp buffer error, size:" + std::to_string(datagram.size());
        return parsed;
    }
    size_t at = 1;
    if (header.isSplit()) {
        header.packetId = datagram[1];
        header.index = datagram[2];
        at = 3;
    }
    header.port = static_cast<uint16_t>((datagram[at] << 8) | datagram[at + 1]);
    std::memcpy(header.address.data(), datagram.data() + at + 2, header.ipv6 ? 16 : 4);
    parsed.status = HopUdpHeader::ParseStatus::kOk;
    parsed.payload = datagram.subspan(headerSize);
    return parsed;
}

bool frameHopDatagrams(std::span<const uint8_t> payload, uint16_t port, uint32_t ipv4HostOrder, uint16_t mtu,
                       bool neverSplit, std::atomic<uint8_t>& packetIds,
                       const std::function<bool(std::span<const uint8_t>)>& emit) {
    std::vector<uint8_t> datagram;
    if (neverSplit || payload.size() <= mtu) {
        datagram.resize(HopUdpHeader::kPlainSize + payload.size());
        HopUdpHeader::writePlain(datagram.data(), port, ipv4HostOrder);
        std::copy(payload.begin(), payload.end(), datagram.begin() + HopUdpHeader::kPlainSize);
        emit(datagram);
        return true;
    }
    if (mtu == 0) {
        return false;
    }
    const uint8_t id = packetIds.fetch_add(1);
    emitHopUdpPieces(
        payload, mtu, HopUdpHeader::kSplitSize,
        [&](uint8_t* out, bool last, uint8_t index) {
            HopUdpHeader::writeSplit(out, last, id, index, port, ipv4HostOrder);
        },
        emit);
    return true;
}

std::vector<uint8_t> hopDnsAreaPrefix(const std::string& area) {
    const size_t length = std::min<size_t>(area.size(), 255);
    std::vector<uint8_t> prefix(2 + length);
    prefix[0] = 1;
    prefix[1] = static_cast<uint8_t>(length);
    std::memcpy(prefix.data() + 2, area.data(), length);
    return prefix;
}

HopUdpReader::Result HopUdpReader::read(std::span<const uint8_t> datagram) {
    Result result;
    if (datagram.size() < HopDataHeader::kSize) {
        result.kind = Kind::kTooShort;
        return result;
    }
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
    const HopUdpHeader::Parsed parsed = HopUdpHeader::parse(datagram);
    if (parsed.status != HopUdpHeader::ParseStatus::kOk) {
        result.kind = Kind::kDropped;
        result.error = parsed.error;
        return result;
    }
    result.header = parsed.header;
    if (!parsed.header.isSplit()) {
        result.kind = parsed.payload.empty() ? Kind::kIncomplete : Kind::kPayload;
        result.payload.assign(parsed.payload.begin(), parsed.payload.end());
        return result;
    }
    // Pieces are joined per tunnel by id alone: the node is the one sender.
    const HopUdpPieceResult joined =
        addHopUdpPiece(m_reassembly, parsed.payload, parsed.header.packetId, parsed.header.index,
                       parsed.header.isLast(), result.payload);
    if (joined == HopUdpPieceResult::kIncomplete) {
        result.kind = Kind::kIncomplete;
        return result;
    }
    if (joined == HopUdpPieceResult::kFailed) {
        result.kind = Kind::kDropped;
        result.error = "hop udp payload cannot be assembled";
        return result;
    }
    result.kind = result.payload.empty() ? Kind::kIncomplete : Kind::kPayload;
    return result;
}

}  // namespace zvproxy
