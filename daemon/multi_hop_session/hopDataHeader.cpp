/*
 * Builds and checks the opening exchange of a hop data connection. A PbOptionInfo gathers the
 * flow's settings, encodeHopConnectRecord frames its serialised form, and HopDataHeader::parse
 * cuts the node's answer into header and body, the body being what hopDataAckAccepts judges. Only
 * PbOptionInfo keeps state between calls, and there order counts: once setLock has run, later MTU
 * and KCP values are dropped.
 */
#include "daemon/multi_hop_session/hopDataHeader.h"

#include <cstring>

namespace zvproxy {

void HopDataHeader::write(uint8_t* out) const {
    out[0] = 0x00;
    out[1] = 0xAE;
    out[2] = 0xDB;
    out[3] = type;
    // High byte first: a length of 300 (0x012C) is written as 01 2C, and parse puts it back
    // together the same way.
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length & 0xFF);
}

bool HopDataHeader::looksLikeHeader(std::span<const uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x00 && bytes[1] == 0xAE && bytes[2] == 0xDB;
}

std::string HopDataHeaderParsed::error() const {
    switch (status) {
        case HopDataHeader::ParseStatus::kOk:
            return {};
        case HopDataHeader::ParseStatus::kTooShort:
            return "hop data header too short";
        case HopDataHeader::ParseStatus::kBadMagic:
            return "hop data header has no 00 AE DB mark";
        case HopDataHeader::ParseStatus::kLengthBeyondData:
            return "hop data header length runs past the data";
    }
    return {};
}

HopDataHeaderParsed HopDataHeader::parse(std::span<const uint8_t> bytes) {
    Parsed parsed;
    if (bytes.size() < kSize) {
        parsed.status = HopDataHeader::ParseStatus::kTooShort;
        return parsed;
    }
    if (!looksLikeHeader(bytes)) {
        parsed.status = HopDataHeader::ParseStatus::kBadMagic;
        return parsed;
    }
    parsed.header.type = bytes[3];
    parsed.header.length = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    // The size check above keeps this subtraction from wrapping. With 10 bytes, 4 remain for the
    // body, so a length of 5 is refused, while a length of 3 passes and leaves the last byte out
    // of the body.
    if (parsed.header.length > bytes.size() - kSize) {
        parsed.status = HopDataHeader::ParseStatus::kLengthBeyondData;
        return parsed;
    }
    parsed.status = HopDataHeader::ParseStatus::kOk;
    // The body is a view into the caller's bytes, not a copy, so it is valid only as long as that
    // buffer.
    parsed.body = bytes.subspan(kSize, parsed.header.length);
    return parsed;
}

std::vector<uint8_t> encodeHopConnectRecord(std::span<const uint8_t> message) {
    std::vector<uint8_t> out(HopDataHeader::kSize + message.size());
    HopDataHeader header;
    header.length = static_cast<uint16_t>(message.size());
    header.write(out.data());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!message.empty()) {
        std::memcpy(out.data() + HopDataHeader::kSize, message.data(), message.size());
    }
    return out;
}

bool hopDataAckAccepts(std::span<const uint8_t> body) {
    // A body that does not parse whole is refused: a half-read answer must not
    // open the flow.
    DataChannelProtocol::DataAck ack;
    if (!ack.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        return false;
    }
    // Presence is tested first because an absent error record would read as its default values,
    // which could pass for success.
    return ack.has_error() && ack.error().code() == DataChannelProtocol::SEC_SUCCESS;
}

void PbOptionInfo::setSource(const std::string& address, uint16_t port) {
    m_option.set_src_ip(address);
    m_option.set_src_port(port);
}

void PbOptionInfo::setDestination(const std::string& address, uint16_t port) {
    m_option.set_dst_ip(address);
    m_option.set_dst_port(port);
}

void PbOptionInfo::setScrambleKey(uint64_t key) {
    std::string bytes(8, '\0');
    for (size_t i = 0; i < 8; ++i) {
        // The shift fixes the byte order whatever the machine's own: key 0x0102 becomes 02 01
        // followed by six zero bytes.
        bytes[i] = static_cast<char>((key >> (8 * i)) & 0xFF);
    }
    m_option.set_scramble_key(bytes);
    m_hasScrambleKey = true;
}

void PbOptionInfo::setMtu(uint16_t mtu) {
    if (!m_locked) {
        m_option.set_mtu(mtu);
    }
}

void PbOptionInfo::setArea(const std::string& area) {
    // An empty area leaves the field as it was, so a value set earlier survives.
    if (!area.empty()) {
        m_option.set_area(area);
    }
}

void PbOptionInfo::setKcp(bool kcp) {
    if (!m_locked) {
        m_option.set_kcp(kcp);
    }
}

void PbOptionInfo::setLock() {
    m_locked = true;
    m_option.set_lock(true);
}

}  // namespace zvproxy
