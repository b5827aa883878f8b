#include "daemon/session/tunnelWire.h"

#include <algorithm>
#include <cstring>

#include "daemon/common/optionInfo.h"

namespace zvproxy::tunnelwire {

std::vector<uint8_t> buildConnectHeader(const ConnectHeaderInput& input) {
    std::vector<uint8_t> out(kConnectMagic.begin(), kConnectMagic.end());
    out.push_back(0);
    out.push_back(0);  // length, filled below
    out.push_back(1);
    out.push_back(16);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(input.tokenId >> (8 * i)));
    }
    for (size_t i = 0; i < kTokenSize; ++i) {
        out.push_back(i < input.token.size() ? input.token[i] : 0);
    }
    if (input.destination) {
        uint8_t address[OptionInfo::kSocketAddressSize];
        OptionInfo::encodeSocketAddress(input.destination->first, input.destination->second, address);
        out.push_back(2);
        out.push_back(16);
        out.insert(out.end(), address, address + sizeof address);
    }
    if (input.relaySession) {
        out.push_back(9);
        out.push_back(4);
        out.insert(out.end(), input.relaySession->begin(), input.relaySession->end());
    }
    out.insert(out.end(), input.options.begin(), input.options.end());
    if (input.icmpTrailer) {
        out.push_back(6);
        out.push_back(0);
    }
    const size_t behind = out.size() - 6;
    const uint16_t length = static_cast<uint16_t>((behind & 0x7FFF) | 0x8000);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return out;
}

std::optional<RelaySession> parseAck(std::span<const uint8_t> bytes) {
    if (bytes.size() < kAckSize || bytes[0] != 5 || bytes[1] != 0) {
        return std::nullopt;
    }
    RelaySession session{};
    std::copy(bytes.begin() + 10, bytes.begin() + 14, session.begin());
    return session;
}

std::array<uint8_t, kControlSize> closeSignal() {
    std::array<uint8_t, kControlSize> signal{};
    signal[0] = 5;
    signal[3] = 8;
    return signal;
}

size_t writeUdpHeader(uint8_t* out, const UdpHeader& header) {
    out[0] = header.flags;
    out[1] = header.ipv6 ? kAddressLenV6 : kAddressLenV4;
    out[2] = header.packetId;
    out[3] = header.index;
    out[4] = static_cast<uint8_t>(header.port >> 8);
    out[5] = static_cast<uint8_t>(header.port);
    std::memcpy(out + 6, header.address.data(), header.ipv6 ? 16 : 4);
    return header.size();
}

ParsedUdp parseUdpHeader(std::span<const uint8_t> datagram, bool closeIsWrongHead) {
    ParsedUdp parsed;
    if (datagram.size() < kIpv4UdpHeader) {
        parsed.status = UdpParse::kTooShort;
        return parsed;
    }
    parsed.flags = static_cast<int8_t>(datagram[0]);
    parsed.addressLength = static_cast<int8_t>(datagram[1]);
    if (!closeIsWrongHead && datagram.size() == kControlSize && datagram[0] == 5 && datagram[1] == 3) {
        parsed.status = UdpParse::kCloseSignal;
        return parsed;
    }
    const int length = parsed.addressLength;
    if (parsed.flags < 0 || parsed.flags > 3 || (length != kAddressLenV4 && length != kAddressLenV6) ||
        datagram.size() < static_cast<size_t>(length) + 4) {
        parsed.status = UdpParse::kWrongHead;
        return parsed;
    }
    UdpHeader& h = parsed.header;
    h.flags = datagram[0];
    h.packetId = datagram[2];
    h.index = datagram[3];
    h.port = static_cast<uint16_t>((datagram[4] << 8) | datagram[5]);
    h.ipv6 = length == kAddressLenV6;
    std::copy_n(datagram.begin() + 6, h.ipv6 ? 16 : 4, h.address.begin());
    parsed.headerSize = static_cast<size_t>(length) + 4;
    parsed.status = UdpParse::kOk;
    return parsed;
}

std::vector<uint8_t> dnsPrefix(const std::string& outTag) {
    const size_t n = std::min<size_t>(outTag.size(), 255);
    std::vector<uint8_t> out;
    out.reserve(n + 2);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), outTag.begin(), outTag.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

void scramble(std::span<uint8_t> bytes, const std::array<uint8_t, 8>& key, uint32_t& position) {
    // Every stream byte of a scrambled flow passes here, so it goes a word at a time: the key turned to
    // the position is one 64-bit pattern that repeats every 8 bytes.
    uint8_t turned[8];
    for (uint32_t i = 0; i < 8; ++i) {
        turned[i] = key[(position + i) & 7u];
    }
    uint64_t pattern = 0;
    std::memcpy(&pattern, turned, 8);
    uint8_t* at = bytes.data();
    const size_t size = bytes.size();
    size_t done = 0;
    for (; done + 32 <= size; done += 32) {
        uint64_t words[4];
        std::memcpy(words, at + done, 32);
        for (uint64_t& word : words) {
            word ^= pattern;
        }
        std::memcpy(at + done, words, 32);
    }
    for (; done + 8 <= size; done += 8) {
        uint64_t word = 0;
        std::memcpy(&word, at + done, 8);
        word ^= pattern;
        std::memcpy(at + done, &word, 8);
    }
    for (; done < size; ++done) {
        at[done] ^= turned[done & 7u];
    }
    position += static_cast<uint32_t>(size);
}

}  // namespace zvproxy::tunnelwire
