// The UDP tunnel's datagrams as the engine receives them: each record is a tunnel datagram whose header
// is read and whose fragments are joined by the reassembly table, with the clock moved on by the input.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "daemon/fragment/packet/packetManager.h"
#include "daemon/session/tunnelWire.h"

namespace wire = zvproxy::tunnelwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::chrono::steady_clock::time_point now{};
    packetManager fragments([&now] { return now; });
    size_t at = 0;
    while (at + 2 <= size) {
        // Record: sender (1 byte), length (1 byte), the datagram.
        const uint8_t sender = data[at];
        const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
        const std::span<const uint8_t> datagram(data + at + 2, n);
        at += 2 + n;
        now += std::chrono::milliseconds(sender & 0x0F) * 300;

        const wire::ParsedUdp parsed = wire::parseUdpHeader(datagram);
        if (parsed.status != wire::UdpParse::kOk || parsed.header.flags == wire::kWhole) {
            continue;
        }
        const uint8_t from = static_cast<uint8_t>(sender >> 4);
        const auto payload = datagram.subspan(parsed.headerSize);
        auto complete =
            fragments.addFragment(&from, 1, payload.data(), payload.size(), parsed.header.packetId,
                                  parsed.header.index, (parsed.header.flags & wire::kLastFragment) != 0);
        if (complete) {
            std::vector<iovec> parts(static_cast<size_t>(complete->getFragmentCount()));
            msghdr header{};
            header.msg_iov = parts.data();
            header.msg_iovlen = parts.size();
            if (complete->assemble(&header) != 0) {
                std::abort();
            }
            volatile uint8_t sink = 0;
            for (const iovec& part : parts) {
                for (size_t i = 0; i < part.iov_len; ++i) {
                    sink = static_cast<uint8_t>(sink ^ static_cast<const uint8_t*>(part.iov_base)[i]);
                }
            }
            (void)sink;
        }
        if (fragments.pendingCount() > packetManager::kMaxPending) {
            std::abort();
        }
    }
    return 0;
}
