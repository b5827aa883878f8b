// Golden bytes and refusals of the hop wire codecs: the control frame and its
// cipher, the data connection header and flow option, the UDP datagram header.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "daemon/common/bufferException.h"
#include "daemon/common/bufferManager.h"
#include "daemon/multi_hop_session/hopControlFrame.h"
#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpHeader.h"
#include "daemon/proto/controlChannel.pb.h"
#include "tests/multi_hop_session/hopTestSupport.h"

namespace zvproxy {
namespace {

using hoptest::Bytes;
using hoptest::fromHex;

// SP 800-38A, F.2.1 CBC-AES128.
HopChannelKeys sp80038aKeys() {
    // Takes the key and then the initialization vector, 16 bytes each. Dereferencing the result is
    // fine because both strings are valid hex of the right length.
    return *HopChannelKeys::fromHex("2b7e151628aed2a6abf7158809cf4f3c", "009e604a6e419cd6a010ed980eea3d8a");
}

TEST(HopControlFrame, EmptyFramesAreWrittenIntoTheHeadRoom) {
    for (auto [type, golden] : {std::pair{HopControlFrame::kHeartbeat, "bcb004030000"},
                                std::pair{HopControlFrame::kStopNotice, "bcb003030000"}}) {
        // Six bytes is exactly the length of a frame header, so the header has to fit without the
        // buffer growing.
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), 6);
        frameControlMessage(*buffer, type, 0);
        EXPECT_EQ(Bytes(buffer->c_data(), buffer->c_data() + buffer->size()), fromHex(golden));
        HopControlFrame frame;
        frame.type = type;
        // The in-place writer and encode have to give the same bytes, since either can put a frame
        // on the wire.
        EXPECT_EQ(frame.encode(), fromHex(golden));
    }
    // This buffer was given no room in front of its data, so the header is refused with an
    // exception and nothing is written outside the buffer.
    BufferAllocated bare;
    EXPECT_THROW(frameControlMessage(bare, HopControlFrame::kHeartbeat, 0), BufferException);
}

TEST(HopControlCipher, Sp80038aKnownAnswer) {
    const HopChannelKeys keys = sp80038aKeys();
    // Four whole blocks, 64 bytes.
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto cipher = encryptHopPayload(keys, plain);
    ASSERT_TRUE(cipher);
    // A whole block of padding follows a plaintext of whole blocks.
    ASSERT_EQ(cipher->size(), 80u);
    // The published vectors have no padding, so the comparison stops before the fifth block.
    EXPECT_EQ(Bytes(cipher->begin(), cipher->begin() + 64),
              fromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"));
    EXPECT_EQ(decryptHopPayload(keys, *cipher), plain);
    // Padding adds at least one byte: 15 bytes fill up to 16, while 16 bytes need a further block
    // and become 32.
    EXPECT_EQ(encryptHopPayload(keys, Bytes(15, 1))->size(), 16u);
    EXPECT_EQ(encryptHopPayload(keys, Bytes(16, 1))->size(), 32u);
}

TEST(HopControlCipher, RefusesWrongKeyTruncationAndEngineCallsUseTheSetting) {
    const HopChannelKeys keys = sp80038aKeys();
    const Bytes cipher = *encryptHopPayload(keys, Bytes{1, 2, 3});
    HopChannelKeys other = keys;
    // One flipped key byte is enough for a refusal; key, vector and text are fixed, so the result
    // is the same on each run.
    other.key[0] ^= 0xFF;
    EXPECT_FALSE(decryptHopPayload(other, cipher));
    // Fifteen bytes are not a whole number of blocks.
    EXPECT_FALSE(decryptHopPayload(keys, Bytes(cipher.begin(), cipher.end() - 1)));
    EXPECT_FALSE(decryptHopPayload(keys, Bytes{}));
    // A key of one byte is refused for its length, and the next one for a character that is not a
    // hex digit.
    EXPECT_FALSE(HopChannelKeys::fromHex("00", "009e604a6e419cd6a010ed980eea3d8a"));
    EXPECT_FALSE(
        HopChannelKeys::fromHex("zz7e151628aed2a6abf7158809cf4f3c", "009e604a6e419cd6a010ed980eea3d8a"));

    // hopChannelKeys returns a reference to keys shared by the whole process, so they are saved
    // here and put back at the end for the tests that follow.
    const HopChannelKeys saved = hopChannelKeys();
    hopChannelKeys() = keys;
    uint8_t out[64];
    // The same plaintext as the Connect message in ConnectUnderAFixedKey: field 1 with the value 1
    // and field 2 with the text "1". Both tests therefore expect the same 16 cipher bytes.
    const uint8_t in[5] = {8, 1, 0x12, 1, 0x31};
    ASSERT_EQ(encryptControlPayload(in, 5, out), 16);
    EXPECT_EQ(Bytes(out, out + 16), fromHex("dca9e4d26ea61d22be4bba06de11c375"));
    uint8_t back[64];
    EXPECT_EQ(decryptControlPayload(out, 16, back), 5);
    // These calls return a length, so failure is told by -1.
    EXPECT_EQ(decryptControlPayload(out, 15, back), -1);
    hopChannelKeys() = saved;
}

TEST(HopControlFrame, ConnectUnderAFixedKey) {
    ControlChannelProtocol::Connect connect;
    connect.set_status(ControlChannelProtocol::CONN_CLIENT_REQUEST);
    connect.set_version("1");
    const std::string plain = connect.SerializeAsString();
    const auto frame = sealHopFrame(sp80038aKeys(), HopControlFrame::kConnect,
                                    {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
    ASSERT_TRUE(frame);
    // The length field 0x0010 counts the encrypted payload, 16 bytes, and not the 5 bytes of
    // plaintext.
    EXPECT_EQ(frame->encode(), fromHex("bcb001030010dca9e4d26ea61d22be4bba06de11c375"));
    const auto opened = openHopFrame(sp80038aKeys(), *frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

TEST(HopFrameReader, KeepsSplitFramesAndReadsBackToBackOnes) {
    const Bytes ack = fromHex("bcb005030000");
    HopControlFrame push;
    push.type = HopControlFrame::kPush;
    push.payload = Bytes(32, 7);
    const Bytes pushBytes = push.encode();

    HopFrameReader reader;
    // Two frames in one chunk, handed on in order.
    Bytes both = ack;
    // The heartbeat answer comes first in the chunk, so it also has to come out first.
    both.insert(both.end(), pushBytes.begin(), pushBytes.end());
    reader.append(both);
    auto first = reader.next();
    ASSERT_EQ(first.status, HopFrameReader::Status::kFrame);
    EXPECT_EQ(first.frame.type, HopControlFrame::kHeartbeatAck);
    auto second = reader.next();
    ASSERT_EQ(second.status, HopFrameReader::Status::kFrame);
    EXPECT_EQ(second.frame.type, HopControlFrame::kPush);
    EXPECT_EQ(second.frame.payload, push.payload);
    EXPECT_EQ(reader.next().status, HopFrameReader::Status::kNeedMore);

    // A frame cut anywhere, even inside its header, is kept until whole.
    for (size_t cut = 1; cut < pushBytes.size(); ++cut) {
        reader.append({pushBytes.data(), cut});
        ASSERT_EQ(reader.next().status, HopFrameReader::Status::kNeedMore) << cut;
        reader.append({pushBytes.data() + cut, pushBytes.size() - cut});
        auto whole = reader.next();
        ASSERT_EQ(whole.status, HopFrameReader::Status::kFrame) << cut;
        EXPECT_EQ(whole.frame.payload, push.payload);
    }
}

TEST(HopFrameReader, AStreamOutOfStepIsDroppedAndReadingResumes) {
    HopFrameReader reader;
    // The second marker byte is 0xB1 where a frame has 0xB0, although the rest would pass as a
    // header.
    reader.append(fromHex("bcb104030000"));
    auto bad = reader.next();
    EXPECT_EQ(bad.status, HopFrameReader::Status::kError);
    EXPECT_NE(bad.error.find("wrong buffer"), std::string::npos);
    // All buffered bytes are thrown away, since a stream without its marker offers no length to
    // skip by.
    EXPECT_EQ(reader.pending(), 0u);
    // One wrong byte is reported at once, without waiting for the six bytes of a full header. It
    // is dropped too, or the valid frame that follows would not be found.
    reader.append(fromHex("00"));
    EXPECT_EQ(reader.next().status, HopFrameReader::Status::kError);
    reader.append(fromHex("bcb005030000"));
    EXPECT_EQ(reader.next().status, HopFrameReader::Status::kFrame);
}

TEST(HopDataHeader, ConnectRecordAndAnswers) {
    const Bytes record = encodeHopConnectRecord(Bytes(37, 0x11));
    // Six header bytes plus the 37 of the body; the header's last two bytes hold that length,
    // 0x0025.
    ASSERT_EQ(record.size(), 43u);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 6), fromHex("00aedb010025"));

    // The answer's type is not looked at.
    const Bytes answer = fromHex("00aedb0700020a00");
    const auto parsed = HopDataHeader::parse(answer);
    ASSERT_EQ(parsed.status, HopDataHeader::ParseStatus::kOk);
    EXPECT_EQ(parsed.header.type, 7);
    // The body 0a00 is an error record that is present but empty, so its code reads as 0, which
    // means success.
    EXPECT_TRUE(hopDataAckAccepts(parsed.body));

    struct Case {
        const char* hex;
        HopDataHeader::ParseStatus status;
    };
    // In order: four bytes where the header needs six, a wrong first marker byte, a wrong third
    // one, and a length of 64 with two bytes present.
    for (const Case& c : {Case{"00aedb01", HopDataHeader::ParseStatus::kTooShort},
                          Case{"01aedb010000", HopDataHeader::ParseStatus::kBadMagic},
                          Case{"00aedc010000", HopDataHeader::ParseStatus::kBadMagic},
                          Case{"00aedb010040aabb", HopDataHeader::ParseStatus::kLengthBeyondData}}) {
        const auto refused = HopDataHeader::parse(fromHex(c.hex));
        EXPECT_EQ(refused.status, c.status) << c.hex;
        EXPECT_FALSE(refused.error().empty()) << c.hex;
    }

    EXPECT_FALSE(hopDataAckAccepts({}));                      // no error record
    EXPECT_FALSE(hopDataAckAccepts(fromHex("0a020801")));     // code 1
    EXPECT_TRUE(hopDataAckAccepts(fromHex("0a0412026f6b")));  // code 0 with a text
    // The record announces ten bytes and none follow, so it cannot be parsed and counts as a
    // refusal.
    EXPECT_FALSE(hopDataAckAccepts(fromHex("0a0a")));         // truncated
}

TEST(PbOptionInfo, LockKeyAndFields) {
    PbOptionInfo option;
    option.setMtu(1400);
    // Freezes the MTU and the KCP choice: the two setters that follow are ignored, so 1400 and
    // false remain. The scramble key, area and DNS port can still be set below.
    option.setLock();
    option.setMtu(1200);
    option.setKcp(true);
    EXPECT_EQ(option.getMtu(), 1400);
    EXPECT_FALSE(option.isKcp());
    EXPECT_TRUE(option.option().lock());

    option.setScrambleKey(0x0807060504030201ull);
    EXPECT_TRUE(option.hasScrambleKey());
    // The number is stored low byte first, so the 0x01 at its end leads the string.
    EXPECT_EQ(option.getScrambleKey(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    option.setArea("");
    EXPECT_TRUE(option.option().area().empty());
    option.setArea("cn2");
    EXPECT_EQ(option.option().area(), "cn2");
    option.setDnsMasqPort(5353);
    PbOptionInfo copy = option;
    EXPECT_EQ(copy.getDnsMasqPort(), 5353);
    EXPECT_EQ(copy.serialize(), option.serialize());
}

TEST(HopUdpHeader, PlainAndSplitGoldenBytes) {
    // Shared by all calls below, as one split datagram takes one id from it.
    std::atomic<uint8_t> ids{0};
    std::vector<Bytes> sent;
    auto collect = [&](std::span<const uint8_t> d) {
        // Copies the bytes, because a span does not keep its data alive after the call.
        sent.emplace_back(d.begin(), d.end());
        return true;
    };
    const uint32_t dst = 0x08080808;
    // The MTU limits the payload alone: 1400 bytes still go whole, and the seven header bytes come
    // on top. The header is the flag 0x80, port 53 as 0x0035 and the address.
    ASSERT_TRUE(frameHopDatagrams(Bytes(1400, 0x55), 53, dst, 1400, false, ids, collect));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1407u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 7), fromHex("80003508080808"));
    EXPECT_EQ(ids.load(), 0);

    sent.clear();
    // 3000 bytes become pieces of 1400, 1400 and 200. The header grows to nine bytes for the
    // datagram's id and the piece's index, and the last piece carries flag 0xB0 where the others
    // have 0xA0.
    ASSERT_TRUE(frameHopDatagrams(Bytes(3000, 0x66), 0, 0x7F000001, 1400, false, ids, collect));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 9), fromHex("a00000"
                                                                   "0000"
                                                                   "7f000001"));
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 9), fromHex("a00001"
                                                                   "0000"
                                                                   "7f000001"));
    EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 9), fromHex("b00002"
                                                                   "0000"
                                                                   "7f000001"));
    EXPECT_EQ(sent[2].size(), 9u + 200u);
    // Three pieces used one id, while the unsplit datagram before them used none.
    EXPECT_EQ(ids.load(), 1);

    // A locked flow never splits; an MTU of 0 cannot split.
    sent.clear();
    // The lock is looked at before the MTU, so an MTU of 0 does no harm here.
    EXPECT_TRUE(frameHopDatagrams(Bytes(3000, 1), 1, dst, 0, true, ids, collect));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 3007u);
    sent.clear();
    // Ten bytes are refused just as well, and nothing reaches the callback.
    EXPECT_FALSE(frameHopDatagrams(Bytes(10, 1), 1, dst, 0, false, ids, collect));
    EXPECT_TRUE(sent.empty());

    // Ids wrap after 255.
    ids = 255;
    sent.clear();
    frameHopDatagrams(Bytes(3, 1), 1, dst, 2, false, ids, collect);
    frameHopDatagrams(Bytes(3, 1), 1, dst, 2, false, ids, collect);
    // Each 3-byte datagram goes in two pieces at an MTU of 2, so index 2 is the first piece of the
    // second datagram.
    EXPECT_EQ(sent[0][1], 255);
    EXPECT_EQ(sent[2][1], 0);

    // A byte 0x01, the length of the area name in one byte, then its text.
    EXPECT_EQ(hopDnsAreaPrefix("tunnel"), fromHex("0106"
                                                  "74756e6e656c"));
    EXPECT_EQ(hopDnsAreaPrefix("jp"), fromHex("0102"
                                              "6a70"));
}

TEST(HopUdpHeader, ParseRefusesMalformedDatagrams) {
    struct Case {
        const char* hex;
        HopUdpHeader::ParseStatus status;
        const char* error;
    };
    for (const Case& c : {
             // The error texts are part of the check. The flag is printed as a signed byte, so
             // 0x84 reads as -124. A split datagram needs nine header bytes, so 7 and 8 are too
             // few, and flag 0x82 asks for a header longer than 17.
             Case{"800035080808", HopUdpHeader::ParseStatus::kTooShort, "recv udp buffer error, size:6"},
             Case{"84003508080808", HopUdpHeader::ParseStatus::kBadFlag, "recv invalid udp data., flag:-124"},
             Case{"7f003508080808", HopUdpHeader::ParseStatus::kBadFlag, "recv invalid udp data., flag:127"},
             Case{"a0000000350808", HopUdpHeader::ParseStatus::kShorterThanHeader,
                  "recv udp buffer error, size:7"},
             Case{"a000000035080808", HopUdpHeader::ParseStatus::kShorterThanHeader,
                  "recv udp buffer error, size:8"},
             Case{"820035"
                  "0000000000000000000000000000",
                  HopUdpHeader::ParseStatus::kShorterThanHeader, "recv udp buffer error, size:17"},
         }) {
        const auto parsed = HopUdpHeader::parse(fromHex(c.hex));
        EXPECT_EQ(parsed.status, c.status) << c.hex;
        EXPECT_EQ(parsed.error, c.error) << c.hex;
    }
    // The additional bits of 0xC1 are tolerated, and the header is still seven bytes long, which
    // leaves one byte of payload.
    const auto odd = HopUdpHeader::parse(fromHex("c1003508080808ff"));
    ASSERT_EQ(odd.status, HopUdpHeader::ParseStatus::kOk);
    EXPECT_EQ(odd.header.port, 53);
    EXPECT_EQ(odd.header.ipv4HostOrder(), 0x08080808u);
    EXPECT_EQ(odd.payload.size(), 1u);
}

TEST(HopUdpReader, ReassemblesOutOfOrderAndTellsReplies) {
    HopUdpReader reader;
    auto piece = [](uint8_t flag, uint8_t id, uint8_t index, uint8_t byte) {
        Bytes d = {flag, id, index, 0x30, 0x39, 10, 0, 0, 2, byte, byte};
        return d;
    };
    // The last piece arrives first and fixes the count at three through its index 2; the datagram
    // is handed on when index 1 fills the gap.
    EXPECT_EQ(reader.read(piece(0xB0, 4, 2, 'c')).kind, HopUdpReader::Kind::kIncomplete);
    EXPECT_EQ(reader.read(piece(0xA0, 4, 0, 'a')).kind, HopUdpReader::Kind::kIncomplete);
    const auto whole = reader.read(piece(0xA0, 4, 1, 'b'));
    ASSERT_EQ(whole.kind, HopUdpReader::Kind::kPayload);
    EXPECT_EQ(std::string(whole.payload.begin(), whole.payload.end()), "aabbcc");
    EXPECT_EQ(whole.header.port, 12345);
    EXPECT_EQ(whole.header.ipv4HostOrder(), 0x0A000002u);

    // Pieces of id 7 are given up once id 10 arrives, kept after id 9.
    reader.read(piece(0xA0, 7, 0, 'x'));
    reader.read(piece(0xA0, 9, 0, 'y'));
    // Completing id 7 also frees it, so the next line can start a new datagram under the same id.
    EXPECT_EQ(reader.read(piece(0xB0, 7, 1, 'x')).kind, HopUdpReader::Kind::kPayload);
    reader.read(piece(0xA0, 7, 0, 'x'));
    reader.read(piece(0xA0, 10, 0, 'z'));
    // The first piece was discarded when id 10 came in, three ids ahead, so this closing piece
    // stands alone.
    EXPECT_EQ(reader.read(piece(0xB0, 7, 1, 'x')).kind, HopUdpReader::Kind::kIncomplete);

    EXPECT_EQ(reader.read(fromHex("8000")).kind, HopUdpReader::Kind::kTooShort);
    // A valid header with nothing behind it counts as incomplete and not as an empty payload.
    EXPECT_EQ(reader.read(fromHex("80003508080808")).kind, HopUdpReader::Kind::kIncomplete);
    // Connect replies arrive among the datagrams and are told apart by their 00aedb start, which
    // has no 0x80 bit.
    const auto reply = reader.read(fromHex("00aedb0100020a00"));
    EXPECT_EQ(reply.kind, HopUdpReader::Kind::kConnectReply);
    EXPECT_TRUE(reply.accepted);
    // A reply without an error record is recognised but not accepted, the same rule as in
    // hopDataAckAccepts.
    EXPECT_FALSE(reader.read(fromHex("00aedb010000")).accepted);
    // The reply claims nine bytes of body and carries one.
    EXPECT_EQ(reader.read(fromHex("00aedb010009aa")).kind, HopUdpReader::Kind::kReplyTooLong);
    EXPECT_EQ(reader.read(fromHex("84003508080808")).kind, HopUdpReader::Kind::kDropped);
}

}  // namespace
}  // namespace zvproxy
