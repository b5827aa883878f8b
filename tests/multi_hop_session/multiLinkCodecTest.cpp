// Golden bytes of the multi-link datagram header, its framing, the 512-slot
// duplicate window and the reader that every link of a flow feeds.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/multiLinkUdpHeader.h"
#include "tests/multi_hop_session/hopTestSupport.h"

namespace zvproxy {
namespace {

using hoptest::Bytes;
using hoptest::fromHex;

// The hex strings fix the wire layout. The plain header takes 11 bytes: flag, four of sequence,
// two of port, four of address, all big-endian, so port 27015 appears as 6987. The split form puts
// a packet id and a piece index between sequence and port and takes 13.
TEST(MultiLinkUdpHeader, GoldenBytesOfBothForms) {
    Bytes plain(HopUdpHeader::kSequencedPlainSize);
    HopUdpHeader::writePlain(plain.data(), 0x01020304, 27015, 0xC0A80A14);
    EXPECT_EQ(plain, fromHex("c0010203046987c0a80a14"));

    Bytes split(HopUdpHeader::kSequencedSplitSize);
    HopUdpHeader::writeSplit(split.data(), false, 0xFFFFFFFE, 7, 0, 53, 0x7F000001);
    EXPECT_EQ(split, fromHex("e0fffffffe070000357f000001"));
    // Going from e0 to f0 in the flag byte marks the last piece. The id is at its largest one-byte
    // value here, and port 0 is still written as two bytes.
    HopUdpHeader::writeSplit(split.data(), true, 9, 255, 3, 0, 0x0A0A0A01);
    EXPECT_EQ(split, fromHex("f000000009ff0300000a0a0a01"));

    // And back, with the payload behind each.
    Bytes datagram = fromHex("e0fffffffe070000357f000001abcd");
    const auto parsed = HopUdpHeader::parse(datagram, true);
    ASSERT_EQ(parsed.status, HopUdpHeader::ParseStatus::kOk);
    EXPECT_TRUE(parsed.header.isSplit());
    EXPECT_FALSE(parsed.header.isLast());
    EXPECT_TRUE(parsed.header.isSequenced());
    EXPECT_EQ(parsed.header.sequence, 0xFFFFFFFEu);
    EXPECT_EQ(parsed.header.packetId, 7);
    EXPECT_EQ(parsed.header.port, 53);
    EXPECT_EQ(parsed.header.ipv4HostOrder(), 0x7F000001u);
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), fromHex("abcd"));
}

TEST(MultiLinkUdpHeader, RefusesShortAndInvalidHeaders) {
    struct Case {
        const char* hex;
        HopUdpHeader::ParseStatus status;
        const char* error;
    };
    // Lengths are chosen one byte below a limit. The first header has 10 of the 11 plain bytes.
    // The last has 12, enough for the plain form, and fails because its flag announces a split
    // header of 13. The flag is printed as a signed number, so 0xC4 reads -60 in the text, and the
    // 0x80 bit alone does not make it valid.
    const Case cases[] = {
        {"c00102030400350a0a0a", HopUdpHeader::ParseStatus::kTooShort, "recv udp buffer error, size:10"},
        {"c4010203040035000000000000", HopUdpHeader::ParseStatus::kBadFlag,
         "recv invalid udp data., flag:-60, 128"},
        {"40010203040035000000000000", HopUdpHeader::ParseStatus::kBadFlag,
         "recv invalid udp data., flag:64, 0"},
        {"e001020304000000350a0a0a", HopUdpHeader::ParseStatus::kShorterThanHeader,
         "recv udp buffer error, size:12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto parsed = HopUdpHeader::parse(fromHex(c.hex), true);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// Both counters are passed in by reference and live across the three calls, so the expected bytes
// of one datagram depend on the ones framed before it. Sequence 10 goes to the first payload, 11
// and 12 to the two pieces of the second, and 14 to the third.
TEST(MultiLinkUdpHeader, FramingSplitsAtTheLimitAndSkipsOneSequenceAfterASplit) {
    std::atomic<uint32_t> sequence{10};
    std::atomic<uint8_t> ids{255};
    std::vector<Bytes> sent;
    // The span does not own its bytes, so they are copied to be compared after the framing calls
    // have returned.
    auto emit = [&](std::span<const uint8_t> d) {
        sent.emplace_back(d.begin(), d.end());
        return true;
    };
    // A payload of exactly the limit stays whole. The next one is a single byte longer and becomes
    // a piece of 1400 bytes and a piece of one byte.
    ASSERT_TRUE(frameMultiLinkDatagrams(Bytes(1400, 0x11), 9000, 0x01020304, 1400, sequence, ids, emit));
    ASSERT_TRUE(frameMultiLinkDatagrams(Bytes(1401, 0x22), 9000, 0x01020304, 1400, sequence, ids, emit));
    ASSERT_TRUE(frameMultiLinkDatagrams(Bytes(3, 0x33), 9000, 0x01020304, 1400, sequence, ids, emit));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].size(), 11u + 1400);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 11), fromHex("c00000000a232801020304"));
    EXPECT_EQ(sent[1].size(), 13u + 1400);
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 13), fromHex("e00000000bff00232801020304"));
    EXPECT_EQ(Bytes(sent[2].begin(), sent[2].end()), fromHex("f00000000cff0123280102030422"));
    // The number after the last piece (13) is never sent.
    EXPECT_EQ(Bytes(sent[3].begin(), sent[3].begin() + 11), fromHex("c00000000e232801020304"));
    // One id was used for the split payload and none for the two whole ones; the one-byte counter
    // wraps from 255 to 0.
    EXPECT_EQ(ids.load(), 0);
    // A fragment limit of zero is refused even though there is payload to send.
    EXPECT_FALSE(frameMultiLinkDatagrams(Bytes(2, 0), 1, 1, 0, sequence, ids, emit));
}

// The window remembers what it was asked, so the order of steps inside a case matters. Numbers 512
// apart share a slot: after 517 the slot of 5 belongs to the newer number and 5 is too old. Order
// is taken modulo 2^32, so 0 after 4294967295 is one step ahead and new. Distance alone does not
// mean a restart: 0 after 5001 is one, but 700 after 100000 is too old.
TEST(MultiLinkDuplicateWindow, DecidesEverySequenceByTheTable) {
    using V = MultiLinkDuplicateWindow::Verdict;
    struct Step {
        uint32_t sequence;
        V verdict;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"in order", {{0, V::kNew}, {1, V::kNew}, {2, V::kNew}, {3, V::kNew}}},
        {"repeated copies",
         {{5, V::kNew}, {5, V::kRepeated}, {6, V::kNew}, {5, V::kRepeated}, {6, V::kRepeated}}},
        {"late but new within the window", {{10, V::kNew}, {12, V::kNew}, {11, V::kNew}, {11, V::kRepeated}}},
        {"same slot further on",
         {{5, V::kNew}, {5, V::kRepeated}, {517, V::kNew}, {5, V::kTooOld}, {517, V::kRepeated}}},
        {"far ahead",
         {{700, V::kNew}, {100000, V::kNew}, {700, V::kTooOld}, {100000, V::kRepeated}, {99999, V::kNew}}},
        {"wrapped",
         {{4294967294u, V::kNew},
          {4294967295u, V::kNew},
          {0, V::kNew},
          {1, V::kNew},
          {4294967295u, V::kRepeated},
          {0, V::kRepeated},
          {511, V::kNew}}},
        {"sender restarts the flow's sequence",
         {{5000, V::kNew},
          {5001, V::kNew},
          {0, V::kRestarted},
          {0, V::kRepeated},
          {1, V::kNew},
          {2, V::kNew},
          {1, V::kRepeated}}},
        {"a late copy far behind is no restart", {{600, V::kNew}, {40, V::kTooOld}, {601, V::kNew}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window for each case keeps the numbers of one from deciding the verdicts of the
        // next.
        MultiLinkDuplicateWindow window;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(window.check(c.steps[i].sequence), c.steps[i].verdict) << c.steps[i].sequence;
        }
    }
}

TEST(MultiLinkUdpReader, DeliversTheFirstCopyAndReassemblesPieces) {
    // One reader serves the whole test and keeps its window and half-built packets between reads,
    // so the sequence numbers rise from 5 to 8 and the blocks below cannot be reordered freely.
    MultiLinkUdpReader reader;
    // A connect reply is told apart whatever its type byte.
    const Bytes accept = fromHex("00aedb0700020a00");
    EXPECT_EQ(reader.read(accept).kind, MultiLinkUdpReader::Kind::kConnectReply);
    EXPECT_TRUE(reader.read(accept).accepted);
    EXPECT_EQ(reader.read(fromHex("00aedb010009")).kind, MultiLinkUdpReader::Kind::kReplyTooLong);
    EXPECT_EQ(reader.read(fromHex("c000000001")).kind, MultiLinkUdpReader::Kind::kTooShort);

    const Bytes first = fromHex("c00000000500357f000001aa");
    auto result = reader.read(first);
    ASSERT_EQ(result.kind, MultiLinkUdpReader::Kind::kPayload);
    EXPECT_EQ(result.payload, Bytes{0xaa});
    EXPECT_EQ(result.header.port, 53);
    EXPECT_EQ(reader.read(first).kind, MultiLinkUdpReader::Kind::kRepeated);
    // Without 0x40 every copy is delivered.
    const Bytes unsequenced = fromHex("800000000500357f000001bb");
    // This header carries number 5 too, which the window has just seen, so delivery shows that the
    // number is not consulted here.
    EXPECT_EQ(reader.read(unsequenced).kind, MultiLinkUdpReader::Kind::kPayload);
    EXPECT_EQ(reader.read(unsequenced).kind, MultiLinkUdpReader::Kind::kPayload);

    // Two pieces, the second arriving twice over two links.
    const Bytes piece0 = fromHex("e0000000060300232801020304a1a2");
    const Bytes piece1 = fromHex("f0000000070301232801020304a3");
    // Pieces have sequence numbers of their own, 6 and 7, under the common packet id 3. A second
    // copy of a piece is therefore caught by the window and cannot be added to the packet twice.
    EXPECT_EQ(reader.read(piece0).kind, MultiLinkUdpReader::Kind::kIncomplete);
    EXPECT_EQ(reader.read(piece0).kind, MultiLinkUdpReader::Kind::kRepeated);
    result = reader.read(piece1);
    ASSERT_EQ(result.kind, MultiLinkUdpReader::Kind::kPayload);
    EXPECT_EQ(result.payload, fromHex("a1a2a3"));
    // The packet is already complete and delivered; a late copy of its last piece must not deliver
    // it again.
    EXPECT_EQ(reader.read(piece1).kind, MultiLinkUdpReader::Kind::kRepeated);
    // Twelve bytes pass the plain minimum but are one short of a split header, which gives a
    // different kind from the five-byte datagram above.
    EXPECT_EQ(reader.read(fromHex("e00000000803002328010203")).kind, MultiLinkUdpReader::Kind::kDropped);
}

}  // namespace
}  // namespace zvproxy
