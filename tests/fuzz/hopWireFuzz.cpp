// libFuzzer target for the readers of outside bytes on the hop path: the
// control channel's frame reader (with the payload cipher behind it), the
// hop UDP datagram reader and the multi-link datagram reader (connect
// replies, headers, duplicate window, reassembly).
//
// The first byte picks the reader (even: frames; 1 mod 4: hop UDP; 3 mod 4:
// multi-link). For the frame reader the rest is a stream
// cut into chunks: each chunk is a length byte and that many bytes. For the
// UDP reader the rest is a list of datagrams, each a 16-bit length and bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/multi_hop_session/hopControlFrame.h"
#include "daemon/multi_hop_session/hopUdpHeader.h"
#include "daemon/multi_hop_session/multiLinkUdpHeader.h"

namespace {

void fuzzFrames(std::span<const uint8_t> data) {
    zvproxy::HopFrameReader reader;
    const zvproxy::HopChannelKeys keys = zvproxy::HopChannelKeys::defaults();
    size_t at = 0;
    while (at < data.size()) {
        const size_t length = data[at++];
        const size_t take = length < data.size() - at ? length : data.size() - at;
        reader.append(data.subspan(at, take));
        at += take;
        for (;;) {
            auto next = reader.next();
            if (next.status != zvproxy::HopFrameReader::Status::kFrame) {
                break;
            }
            auto plain = zvproxy::openHopFrame(keys, next.frame);
            if (plain && !plain->empty()) {
                volatile uint8_t sink = (*plain)[plain->size() - 1];
                (void)sink;
            }
        }
    }
}

template <typename Reader>
void fuzzDatagrams(std::span<const uint8_t> data) {
    Reader reader;
    size_t at = 0;
    while (at + 2 <= data.size()) {
        const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t take = length < data.size() - at ? length : data.size() - at;
        auto result = reader.read(data.subspan(at, take));
        if (!result.payload.empty()) {
            volatile uint8_t sink = result.payload.back();
            (void)sink;
        }
        at += take;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzzFrames(rest);
    } else if ((data[0] & 2) == 0) {
        fuzzDatagrams<zvproxy::HopUdpReader>(rest);
    } else {
        fuzzDatagrams<zvproxy::MultiLinkUdpReader>(rest);
    }
    return 0;
}
