// The control channel's packets as either end reads them: the first byte picks the end (a client whose
// configure request is out, or the answering end), the rest arrives in pieces whose sizes the input gives.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/handshake/handshakePeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    hstest::Peer peer(HS_LOG_ERROR);
    if ((data[0] & 1) == 0) {
        handshake_configure(peer.hs, (data[0] & 2) ? HS_AUTH_CHAP_MD5 : HS_AUTH_PAP, "user", "secret");
        handshake_send_configure_request(peer.hs, hstest::kPrefix.data(), hstest::kPrefix.size());
    } else {
        peer.makeServer(1, 1);
    }
    // Pieces: a length byte, then that many bytes (the last piece takes what is left).
    size_t at = 1;
    while (at < size && peer.hs != nullptr) {
        const size_t want = data[at++];
        const size_t n = want == 0 || want > size - at ? size - at : want;
        if (n == 0) {
            break;
        }
        if (peer.input(hstest::Bytes(data + at, data + at + n)) < 0) {
            break;
        }
        at += n;
        peer.sent.clear();
    }
    return 0;
}
