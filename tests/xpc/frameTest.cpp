/*
 * Checks length-prefixed framing: encodeFrame puts a four-byte big-endian length before the
 * payload, and FrameDecoder takes bytes through feed and hands payloads out through next. Most
 * tests feed a decoder pieces of a stream and then compare the status, the payload or the number
 * of bytes held. One feed can complete a frame and also carry the start of another, so next is
 * called again until it stops returning Frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/xpc/frame.h"

namespace zvproxy::xpc {
namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Frame, EncodesBigEndianLength) {
    // The size 6 is given because the literal holds zero bytes; built from the bare pointer, the
    // string would end at the first one and be empty.
    EXPECT_EQ(encodeFrame("{}"), std::string("\x00\x00\x00\x02{}", 6));
}

TEST(Frame, DecodesSplitAndJoinedFrames) {
    std::string stream = encodeFrame(R"({"id":1})") + encodeFrame(R"({"id":2})");
    FrameDecoder decoder;
    std::vector<std::string> frames;
    // one byte at a time: lengths and bodies split anywhere
    for (char c : stream) {
        uint8_t b = static_cast<uint8_t>(c);
        decoder.feed(std::span<const uint8_t>(&b, 1));
        std::string payload;
        while (decoder.next(payload) == FrameDecoder::Status::Frame) {
            frames.push_back(payload);
        }
    }
    EXPECT_EQ(frames, (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
}

TEST(Frame, RejectsBadLengths) {
    struct Case {
        std::string bytes;
        FrameDecoder::Status status;
    };
    // Three bytes are not yet a length word, and 00 00 00 05 followed by two bytes still lacks
    // three, so both wait for more. A zero length and one above the limit fail on the length word
    // alone, with no body sent.
    const Case cases[] = {
        {std::string("\x00\x00\x00", 3), FrameDecoder::Status::NeedMore},
        {std::string("\x00\x00\x00\x05{}", 6), FrameDecoder::Status::NeedMore},
        {std::string("\x00\x00\x00\x00", 4), FrameDecoder::Status::Error},
        {std::string("\x01\x00\x00\x01", 4), FrameDecoder::Status::Error},  // 16 MiB + 1
        {std::string("\xff\xff\xff\xff", 4), FrameDecoder::Status::Error},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder;
        auto b = bytes(c.bytes);
        decoder.feed(b);
        std::string payload;
        EXPECT_EQ(decoder.next(payload), c.status);
        if (c.status == FrameDecoder::Status::Error) {
            auto more = bytes(encodeFrame("{}"));
            decoder.feed(more);
            EXPECT_EQ(decoder.next(payload), FrameDecoder::Status::Error) << "a failed stream stays failed";
        }
    }
}

// What a connection's decoder holds follows the bytes that came, never the
// length a client announces, and never passes the end of the frame; a large
// frame's buffer is given back once the frame is out.
TEST(Frame, BufferFollowsTheBytesThatCame) {
    struct Case {
        const char* name;
        uint32_t announced;
        size_t sent;  // bytes of the body
        size_t maxHeld;
    };
    // The limits count the four length bytes too: 1000 body bytes make 1004 received, and the
    // buffer may hold twice that. In the last case 300003 bytes have come and the limit is the
    // frame's full 300004, so spare room must stop at the frame's end.
    const Case cases[] = {
        {"a length word alone", kMaxFrame, 0, 4},
        {"a little of the largest frame", kMaxFrame, 1000, 2 * 1004},
        {"3 MiB of the largest frame", kMaxFrame, size_t{3} << 20, 2 * ((size_t{3} << 20) + 4)},
        {"a whole frame but its last byte", 300000, 299999, 300004},
    };
    const std::vector<uint8_t> chunk(64 << 10, ' ');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder;
        auto header = bytes(encodeFrame(std::string(c.announced, ' ')).substr(0, 4));
        decoder.feed(header);
        std::string payload;
        for (size_t sent = 0; sent < c.sent;) {
            const size_t n = std::min(chunk.size(), c.sent - sent);
            // Asked before the feed, since the forecast depends on what the decoder holds at that
            // moment.
            const size_t expected = decoder.heldAfter(n);
            decoder.feed(std::span<const uint8_t>(chunk.data(), n));
            EXPECT_EQ(decoder.held(), expected) << "told beforehand";
            sent += n;
        }
        EXPECT_EQ(decoder.next(payload), FrameDecoder::Status::NeedMore);
        EXPECT_LE(decoder.held(), c.maxHeld);
    }
    // A large frame with a small one behind it: both come out, and the buffer
    // left over is small again.
    FrameDecoder decoder;
    std::string large(1 << 20, 'L');
    // The stream is 1048586 bytes: sixteen full chunks, then ten bytes that carry the last four of
    // the large frame and all six of the small one.
    auto stream = bytes(encodeFrame(large) + encodeFrame("{}"));
    for (size_t at = 0; at < stream.size(); at += chunk.size()) {
        decoder.feed(
            std::span<const uint8_t>(stream.data() + at, std::min(chunk.size(), stream.size() - at)));
    }
    EXPECT_LE(decoder.held(), stream.size());
    std::string payload;
    ASSERT_EQ(decoder.next(payload), FrameDecoder::Status::Frame);
    EXPECT_EQ(payload, large);
    // The small frame is still waiting here, so giving the buffer back must keep those six bytes;
    // the next call proves it.
    EXPECT_LE(decoder.held(), size_t{64} << 10);
    ASSERT_EQ(decoder.next(payload), FrameDecoder::Status::Frame);
    EXPECT_EQ(payload, "{}");
    EXPECT_EQ(decoder.next(payload), FrameDecoder::Status::NeedMore);
}

}  // namespace
}  // namespace zvproxy::xpc
