// The IPv4 header and checksum codec: golden bytes, every refusal, and sums
// of odd lengths and of chains of any alignment.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "daemon/common/ipv4Wire.h"

using namespace zvproxy;

namespace {

// Turns hex text into bytes, skipping whatever is not a hex digit, so spaces may group the digits
// freely. A last digit without a partner is dropped.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A UDP packet of 0x73 bytes from 192.168.0.1 to 192.168.0.199, don't fragment.
const char* const kHeader = "4500 0073 0000 4000 4011 B861 C0A8 0001 C0A8 00C7";

// The sum the plain way: big-endian words, an odd byte as a high half.
uint16_t slowSum(const std::vector<uint8_t>& b) {
    // Three bytes 12 34 56 sum as 0x1234 + 0x5600 = 0x6834. The carries collect in the upper bits
    // until fold, which belongs to the code under test and is therefore checked on its own further
    // down.
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2)
        sum += static_cast<uint64_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    return ipv4::fold(sum);
}

}  // namespace

TEST(Ipv4Wire, GoldenHeaderParsesAndEmits) {
    std::vector<uint8_t> packet = hex(kHeader);
    // The header claims 0x73 bytes in total, and parsing refuses a total beyond the packet, so
    // filler makes up the rest.
    packet.resize(0x73, 0xAB);
    const ipv4::Parse parsed = ipv4::parseHeader(packet);
    ASSERT_EQ(parsed.error, ipv4::Error::kNone);
    const ipv4::Header& h = parsed.header;
    EXPECT_EQ(h.headerLength, 20u);
    EXPECT_EQ(h.totalLength, 0x73);
    // Only the don't-fragment bit is set; that alone must not make the packet count as a fragment.
    EXPECT_EQ(h.fragment, 0x4000);
    EXPECT_FALSE(h.isFragment());
    EXPECT_EQ(h.ttl, 0x40);
    EXPECT_EQ(h.protocol, ipv4::kProtoUdp);
    EXPECT_EQ(h.checksum, 0xB861);
    EXPECT_EQ(h.source, 0xC0A80001u);
    EXPECT_EQ(h.destination, 0xC0A800C7u);
    // The other words add up to 0x2479C, which folds to 0x479E; its complement is the stored
    // 0xB861. Adding that gives 0xFFFF, whose complement is 0.
    EXPECT_EQ(ipv4::checksum(std::span(packet).first(20)), 0)
        << "a header with its checksum sums to all ones";

    uint8_t out[ipv4::kMinHeader];
    ipv4::emitHeader(h, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 20), hex(kHeader));
}

TEST(Ipv4Wire, MalformedHeadersAreRefused) {
    const std::vector<uint8_t> good = hex(kHeader);
    // Copies the good header, cuts or zero-pads it to the given size, then replaces one byte.
    auto with = [&](size_t at, uint8_t value, size_t size = 20) {
        std::vector<uint8_t> b = good;
        b.resize(size, 0);
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Size of the whole packet, which may exceed the bytes at hand when the header is only the
        // first piece of a chain.
        size_t packetSize;
        ipv4::Error error;
    };
    // The low half of byte 0 counts 4-byte words: 0x44 means 16 bytes, under the minimum of 20,
    // and 0x46 means 24, too many for 20 bytes at hand. Byte 3 is the low byte of the total
    // length, so 0x10 claims 16.
    const Case cases[] = {
        {"empty", {}, 0, ipv4::Error::kTooShort},
        {"IPv6", with(0, 0x60), 20, ipv4::Error::kNotIpv4},
        {"header length 16", with(0, 0x44), 20, ipv4::Error::kBadHeaderLength},
        {"options beyond the bytes", with(0, 0x46), 20, ipv4::Error::kBadHeaderLength},
        {"only the version byte", {0x45}, 1, ipv4::Error::kBadHeaderLength},
        {"total below the header", with(3, 0x10), 20, ipv4::Error::kBadTotalLength},
        {"total beyond the packet", good, 20, ipv4::Error::kBadTotalLength},
        {"total within a longer chain", with(3, 0x73), 0x73, ipv4::Error::kNone},
        {"options within the bytes", with(0, 0x46, 24), 0x73, ipv4::Error::kNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ipv4::parseHeader(c.bytes, c.packetSize).error, c.error) << c.what;
    }
    EXPECT_EQ(ipv4::parseHeader(with(0, 0x46, 24), 0x73).header.headerLength, 24u);
}

TEST(Ipv4Wire, SumsMatchThePlainSumAtEveryLength) {
    std::vector<uint8_t> bytes;
    // One byte is added after each check, so even and odd lengths from 0 to 299 are covered.
    for (size_t n = 0; n < 300; ++n) {
        EXPECT_EQ(ipv4::onesSum(bytes), slowSum(bytes)) << n << " bytes";
        bytes.push_back(static_cast<uint8_t>(0xF1 ^ (n * 37)));
    }
    // Pseudo header: addresses, protocol and length added to the addresses' sum.
    const std::vector<uint8_t> addresses = hex("C0A80001 C0A800C7");
    // 0x5F is the UDP length of the golden packet: 0x73 less the 20-byte header.
    EXPECT_EQ(ipv4::pseudoHeaderSum(std::span<const uint8_t, 8>(addresses.data(), 8), ipv4::kProtoUdp, 0x5F),
              ipv4::fold(uint64_t{slowSum(addresses)} + 17 + 0x5F));
    EXPECT_EQ(ipv4::fold(0x1FFFE), 0xFFFF);
    // Needs two rounds: 0xFFFF + 0xFFFF = 0x1FFFE still has a carry, and 0xFFFE + 1 = 0xFFFF.
    EXPECT_EQ(ipv4::fold(0xFFFFFFFFull), 0xFFFF);
}
