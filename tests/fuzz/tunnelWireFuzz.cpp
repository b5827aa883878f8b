// The relay tunnels' wire formats: the connect header and its acknowledgement, and the per-datagram
// header of the UDP and ICMP tunnels. What parses must build again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "daemon/session/tunnelWire.h"

namespace wire = zvproxy::tunnelwire;

// Gives the whole input to three readers in turn and aborts when an accepted value does not
// survive its writer. The connect header and the acknowledgement are compared as values after a
// second parse, while the datagram header is compared with the input byte for byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);

    const wire::ConnectParse connect = wire::parseConnectHeader(bytes);
    if (connect.error == wire::ConnectError::kNone) {
        const std::vector<uint8_t> again = wire::emitConnectHeader(connect.header);
        const wire::ConnectParse reparsed = wire::parseConnectHeader(again);
        if (reparsed.error != wire::ConnectError::kNone || !(reparsed.header == connect.header)) {
            std::abort();
        }
    }
    if (size >= 6) {
        (void)wire::connectHeaderSize(bytes.first(6));
    }

    if (const auto session = wire::parseAck(bytes)) {
        const auto ack = wire::emitAck(*session);
        if (!wire::parseAck(ack) || *wire::parseAck(ack) != *session) {
            std::abort();
        }
    }

    for (bool closeIsWrongHead : {false, true}) {
        const wire::ParsedUdp parsed = wire::parseUdpHeader(bytes, closeIsWrongHead);
        if (parsed.status == wire::UdpParse::kOk) {
            // This bound is needed for the memcmp below: n must equal headerSize, so with
            // headerSize at most size the comparison stays inside the input.
            if (parsed.headerSize > size) {
                std::abort();
            }
            uint8_t out[wire::kMaxUdpHeader];
            const size_t n = wire::writeUdpHeader(out, parsed.header);
            // A different n stops the test before memcmp is reached.
            if (n != parsed.headerSize || std::memcmp(out, data, n) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
