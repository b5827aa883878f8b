// KCP segments as the relay's side of a KCP tunnel sends them: each record is one datagram handed to the
// receiving end, with the clock moved on and the receive queue read between datagrams.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/kcp/kcp.h"

namespace {

int discard(const char*, int, ikcpcb*, void*) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    ikcpcb* kcp = ikcp_create(0x01020304, nullptr);
    ikcp_setoutput(kcp, &discard);
    ikcp_nodelay(kcp, 1, 10, 2, 1);
    ikcp_wndsize(kcp, 128, 128);
    ikcp_set_dup(kcp, data[0] & 3);
    uint32_t clock = 0;
    std::vector<char> out(64 * 1024);
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        ikcp_input(kcp, reinterpret_cast<const char*>(data + at + 2), static_cast<long>(n));
        at += 2 + n;
        clock += 10;
        ikcp_update(kcp, clock);
        while (ikcp_peeksize(kcp) > 0) {
            if (ikcp_recv(kcp, out.data(), static_cast<int>(out.size())) < 0) {
                break;
            }
        }
        (void)ikcp_getconv(data + at - n, static_cast<long>(n));
    }
    ikcp_send(kcp, "x", 1);
    ikcp_flush(kcp);
    ikcp_release(kcp);
    return 0;
}
