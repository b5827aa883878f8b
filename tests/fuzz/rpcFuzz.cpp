// Fuzz target of the loopback input's codecs: the first-datagram
// classification of the rpc UDP socket with what each class reads
// (bind-connect announcement and its answer, the datagram header), and the
// bind request of a stream cut into reads of sizes the input chooses.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/rpc/rpcWire.h"

using namespace zvproxy;

namespace {

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void demultiplex(std::span<const uint8_t> datagram) {
    switch (classifyFirstDatagram(datagram)) {
        case RpcPeerKind::kUnreadable:
            check(datagram.size() < 5);
            return;
        case RpcPeerKind::kBindConnect: {
            const auto announce = RpcBindConnect::parse(datagram);
            check(announce.has_value() == (datagram.size() >= rpcwire::kBindConnectSize));
            if (!announce) {
                return;
            }
            // The answer differs from the announcement in the action alone.
            std::vector<uint8_t> answer(datagram.begin(), datagram.end());
            check(makeBindConnectAnswer(answer));
            check(*rpcwire::actionOf(answer) == rpcwire::kBindConnectAnswer);
            check(std::memcmp(answer.data(), datagram.data(), 1) == 0);
            check(std::memcmp(answer.data() + 5, datagram.data() + 5, datagram.size() - 5) == 0);
            const auto again = RpcBindConnect::parse(announce->toBytes());
            check(again && again->localPort == announce->localPort &&
                  again->remotePort == announce->remotePort &&
                  again->remoteAddress == announce->remoteAddress && again->gameId == announce->gameId);
            return;
        }
        case RpcPeerKind::kIcmp:
            check(datagram[0] == rpcwire::kIcmpKind && *rpcwire::actionOf(datagram) == rpcwire::kIcmpStart);
            [[fallthrough]];
        case RpcPeerKind::kUdp: {
            const auto header = RpcBindRequest::parse(datagram);
            check(header.has_value() == (datagram.size() >= rpcwire::kHeaderSize));
            if (header) {
                const auto bytes = header->toBytes();
                check(std::memcmp(bytes.data(), datagram.data(), bytes.size()) == 0);
            }
            return;
        }
    }
}

void streamBind(std::span<const uint8_t> input) {
    if (input.empty()) {
        return;
    }
    // The first byte sets the read sizes (1 to 16); the rest is the stream.
    const size_t step = (input[0] & 0x0F) + 1;
    const std::span<const uint8_t> stream = input.subspan(1);
    RpcBindRequestReader reader;
    size_t requestStart = 0;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t n = std::min(step, stream.size() - at);
        const size_t taken = reader.feed(stream.subspan(at, n));
        check(taken <= n && reader.size() <= rpcwire::kHeaderSize);
        at += taken;
        if (reader.complete()) {
            const auto request = reader.take();
            check(request.has_value() && reader.size() == 0);
            const auto bytes = request->toBytes();
            check(std::memcmp(bytes.data(), stream.data() + requestStart, bytes.size()) == 0);
            check(RpcBindRequest::parse(bytes) == request);
            requestStart = at;
        } else {
            // An incomplete request takes all it is given.
            check(taken == n);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    demultiplex(input);
    streamBind(input);
    return 0;
}
