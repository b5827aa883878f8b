// The connect header and acknowledgement codec on its own: golden bytes, every
// refusal, and emit and parse as each other's inverse.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "daemon/session/tunnelWire.h"

using namespace zvproxy::tunnelwire;

namespace {

// Keeps just the hex digits of the text and joins them in pairs, so "8004 0702" gives 80 04 07 02
// and the spaces can group fields freely. The loop needs a full pair, so an odd last digit is
// dropped without an error.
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

// Twelve bytes: with the four of the token id they fill the sixteen (0x10) that the token record
// declares.
const std::vector<uint8_t> kToken = hex("A0A1A2A3A4A5A6A7A8A9AAAB");

// A UDP tunnel's header: token, destination 10.1.2.3:443, relay session,
// MTU 1400, a scramble key and the KCP flag.
const char* const kGolden =
    "AEDBCBEC 803B 0110 44332211 A0A1A2A3A4A5A6A7A8A9AAAB 0210 0002 01BB 0A010203 0000000000000000"
    "0904 01020304 0702 0578 0808 1122334455667788 0B01 01";

}  // namespace

// The same bytes are checked in both directions, so a mistake made alike in building and parsing
// still shows against the fixed golden text. Number fields differ in byte order: token id
// 0x11223344 is written 44 33 22 11, while port 443 is 01 BB and MTU 1400 is 05 78.
TEST(TunnelCodec, GoldenConnectHeaderBuildsAndParses) {
    ConnectHeaderInput input;
    input.tokenId = 0x11223344;
    input.token = kToken;
    input.destination = std::make_pair(std::string("10.1.2.3"), uint16_t{443});
    input.relaySession = RelaySession{1, 2, 3, 4};
    // These are finished records, each a type, a length and a value; they end up behind the relay
    // session record in the golden bytes.
    const std::vector<uint8_t> options = hex("0702 0578 0808 1122334455667788 0B01 01");
    input.options = options;
    const std::vector<uint8_t> bytes = buildConnectHeader(input);
    ASSERT_EQ(bytes, hex(kGolden));

    const ConnectParse parsed = parseConnectHeader(bytes);
    ASSERT_EQ(parsed.error, ConnectError::kNone);
    const ConnectHeader& h = parsed.header;
    EXPECT_EQ(h.tokenId, 0x11223344u);
    // The count comes from h.token, so kToken must be at least as long.
    EXPECT_TRUE(std::equal(h.token.begin(), h.token.end(), kToken.begin()));
    ASSERT_TRUE(h.destination());
    EXPECT_EQ(h.destination()->address, (std::array<uint8_t, 4>{10, 1, 2, 3}));
    EXPECT_EQ(h.destination()->port, 443);
    EXPECT_EQ(h.relaySession(), (RelaySession{1, 2, 3, 4}));
    EXPECT_EQ(h.mtu(), 1400);
    EXPECT_EQ(h.scrambleKey(), (std::array<uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_TRUE(h.has(kRecordKcp));
    EXPECT_FALSE(h.has(kRecordIcmp));
    // Emitting the parsed header must restore every byte, the order of the records included.
    EXPECT_EQ(emitConnectHeader(h), bytes);
    // Six bytes are enough to learn the full size: the magic takes four and the length two. Here
    // 0x803B without its top bit is 59 bytes of records, 65 with the first six.
    EXPECT_EQ(connectHeaderSize(std::span(bytes).first(6)), bytes.size());
}

TEST(TunnelCodec, IcmpTrailerAndBareHeader) {
    ConnectHeaderInput input;
    input.tokenId = 7;
    input.token = std::span(kToken).first(4);  // shorter tokens are zero-filled
    input.icmpTrailer = true;
    const std::vector<uint8_t> bytes = buildConnectHeader(input);
    // The length 0x14 is 20: 18 for the token record, which keeps its full size through the zero
    // fill, and 2 for the ICMP record, a type with a zero length and no value.
    EXPECT_EQ(bytes, hex("AEDBCBEC 8014 0110 07000000 A0A1A2A3 0000000000000000 0600"));
    const ConnectParse parsed = parseConnectHeader(bytes);
    ASSERT_EQ(parsed.error, ConnectError::kNone);
    EXPECT_TRUE(parsed.header.has(kRecordIcmp));
    EXPECT_FALSE(parsed.header.destination());
    EXPECT_FALSE(parsed.header.mtu());
}

TEST(TunnelCodec, MalformedHeadersAreRefusedWithTheirReason) {
    const std::vector<uint8_t> good = hex(kGolden);
    // Works on a copy, so each case differs from the good header in one byte only.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ConnectError error;
    };
    // The last byte is the KCP flag's value; the length still promises 59 bytes of records where
    // 58 are left.
    std::vector<uint8_t> cut = good;
    cut.pop_back();
    // The headers written out in hex carry a length that matches their bytes, so the refusal comes
    // from the record at fault and not from kBadLength. For example, 0x15 is 21: 18 for the token
    // and 3 for a record that declares three value bytes but has one.
    const Case cases[] = {
        {"empty", {}, ConnectError::kTooShort},
        {"five bytes", std::vector<uint8_t>(good.begin(), good.begin() + 5), ConnectError::kTooShort},
        {"wrong magic", with(3, 0x43), ConnectError::kBadMagic},
        {"length without its top bit", with(4, 0x00), ConnectError::kBadLength},
        {"one byte short of its length", cut, ConnectError::kBadLength},
        {"record past the end", hex("AEDBCBEC 8015 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB 0703 05"),
         ConnectError::kTruncatedRecord},
        {"lone type byte", hex("AEDBCBEC 8013 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB 07"),
         ConnectError::kTruncatedRecord},
        {"no token", hex("AEDBCBEC 8004 0702 0578"), ConnectError::kBadToken},
        {"short token", hex("AEDBCBEC 8006 0104 07000000"), ConnectError::kBadToken},
        {"two tokens",
         hex("AEDBCBEC 8024 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB"),
         ConnectError::kBadToken},
        {"IPv6 destination",
         hex("AEDBCBEC 8024 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB 0210 000A 01BB 0A010203 0000000000000000"),
         ConnectError::kBadDestination},
        {"short destination", hex("AEDBCBEC 8018 0110 07000000 A0A1A2A3A4A5A6A7A8A9AAAB 0204 0002 01BB"),
         ConnectError::kBadDestination},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseConnectHeader(c.bytes).error, c.error) << c.what;
    }
    // A missing top bit or a wrong magic gives no size at all, even with the whole header at hand.
    EXPECT_FALSE(connectHeaderSize(with(4, 0x00)));
    EXPECT_FALSE(connectHeaderSize(with(0, 0x00)));
}

// Both answers are 14 bytes long and differ in the second byte, 00 or 01, so a refusal can't be
// told by its size. The relay session fills the last four bytes of an acknowledgement; cut to 13,
// it lacks one of them and must not parse.
TEST(TunnelCodec, AcknowledgementAndRefusal) {
    const auto ack = emitAck(RelaySession{0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(std::vector<uint8_t>(ack.begin(), ack.end()), hex("0500 0000000000000000 11223344"));
    EXPECT_EQ(parseAck(ack), (RelaySession{0x11, 0x22, 0x33, 0x44}));
    const auto refusal = emitRefusal();
    EXPECT_EQ(std::vector<uint8_t>(refusal.begin(), refusal.end()), hex("0501 000000000000000000000000"));
    EXPECT_FALSE(parseAck(refusal));
    EXPECT_FALSE(parseAck(std::span(ack).first(13)));
}
