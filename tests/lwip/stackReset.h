#pragma once

// Empties the stack's global protocol lists so the next test (or fuzz input) starts from a clean stack.
// Callers remove their own interfaces afterwards.

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

namespace stacktest {

inline void releaseAllPcbs() {
    while (tcp_active_pcbs != nullptr) {
        tcp_pcb* p = tcp_active_pcbs;
        tcp_err(p, nullptr);
        tcp_abort(p);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abort(tcp_tw_pcbs);
    }
    while (tcp_bound_pcbs != nullptr) {
        tcp_abort(tcp_bound_pcbs);
    }
    while (tcp_listen_pcbs != nullptr) {
        tcp_close(tcp_listen_pcbs);
    }
    while (udp_pcbs != nullptr) {
        udp_remove(udp_pcbs);
    }
    while (raw_pcbs != nullptr) {
        raw_remove(raw_pcbs);
    }
    // Drops any half-reassembled datagram.
    for (int i = 0; i < 20; i++) {
        ip_reass_tmr();
    }
}

}  // namespace stacktest
