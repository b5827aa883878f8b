// The helper socket's frames, in pieces of any size, and the call documents they carry.

#include <rapidjson/document.h>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/xpc/frame.h"

// Feeds the decoder the input piece by piece and drains it after each one, trapping on a payload
// that is empty or above kMaxFrame and parsing the others as JSON. A decoder error ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvproxy::xpc::FrameDecoder decoder;
    size_t at = 0;
    while (at < size) {
        // The piece's first byte sets its size and is fed too: 65 gives 1 + 65 % 64 = 2 bytes, so
        // each pass advances.
        const size_t n = std::min<size_t>(1 + data[at] % 64, size - at);
        decoder.feed(std::span<const uint8_t>(data + at, n));
        at += n;
        std::string payload;
        for (;;) {
            const auto status = decoder.next(payload);
            if (status == zvproxy::xpc::FrameDecoder::Status::Error) {
                return 0;
            }
            if (status == zvproxy::xpc::FrameDecoder::Status::NeedMore) {
                break;
            }
            if (payload.empty() || payload.size() > zvproxy::xpc::kMaxFrame) {
                __builtin_trap();
            }
            rapidjson::Document call;
            call.Parse(payload.data(), payload.size());
        }
    }
    return 0;
}
