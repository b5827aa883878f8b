#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xpc/frame.h"

namespace zvproxy::xpc {
namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Frame, EncodesBigEndianLength) {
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

}  // namespace
}  // namespace zvproxy::xpc
