// libFuzzer target for the stack's packet input path. Each input is a script of records: an operation byte,
// a 16-bit length and that many bytes. Operations hand raw packets to the interface, wrap the bytes in a
// valid IPv4 header (so TCP, UDP, ICMP and fragment parsing is reached quickly), run timers, and drive the
// application side (write, consume, refuse, close, abort) of accepted connections.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "tests/lwip/stackReset.h"
#include "tests/tun/passStack.h"

namespace {

// Runs each input against newly made listeners: setUp brings up the interface with TCP, UDP and
// ICMP receivers, the record loop acts on them, and tearDown releases them, so connections do not
// carry over to the next input. Accepted connections are kept in g_conns, where onAccept adds them
// and forget blanks them once the stack or the script gives them up; pickConn chooses among those
// left. Packets the stack sends are read and dropped, so they do not come back as input.
netif g_nif;
bool g_refuse = false;
std::vector<tcp_pcb*> g_conns;

err_t outputDiscard(netif*, pbuf* p, const ip_addr_t*) {
    // Touch every byte the stack hands out so a bad chain shows up under the sanitizers.
    volatile uint8_t sink = 0;
    for (pbuf* q = p; q != nullptr; q = q->next) {
        for (uint16_t i = 0; i < q->len; i++) {
            sink = static_cast<uint8_t>(sink ^ static_cast<uint8_t*>(q->payload)[i]);
        }
    }
    (void)sink;
    return ERR_OK;
}

err_t initNetif(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->mtu = 1500;
    n->output = outputDiscard;
    n->output_ip6 = outputDiscard;
    return ERR_OK;
}

// Blanks the entry instead of erasing it; pickConn skips the nulls.
void forget(tcp_pcb* pcb) {
    for (auto& c : g_conns) {
        if (c == pcb) {
            c = nullptr;
        }
    }
}

// A null p means the peer has closed its side; the connection stays listed, so later records can
// still write to it or close it.
err_t onRecv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    if (p == nullptr) {
        return ERR_OK;
    }
    if (g_refuse) {
        // With an error returned and p not freed, the stack keeps the data and offers it again
        // later.
        return ERR_MEM;
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

// The stack has already freed the pcb when this runs, so the pointer is compared but not followed.
void onErr(void* arg, err_t) {
    forget(static_cast<tcp_pcb*>(arg));
}

err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
    if (pcb == nullptr || err != ERR_OK) {
        return ERR_VAL;
    }
    g_conns.push_back(pcb);
    // onErr is given no pcb, just this argument, so the pcb is made its own argument.
    tcp_arg(pcb, pcb);
    tcp_recv(pcb, onRecv);
    tcp_err(pcb, onErr);
    return ERR_OK;
}

void onUdp(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
    pbuf_free(p);
}

uint8_t onRaw(void*, raw_pcb*, pbuf* p, const ip_addr_t*) {
    pbuf_free(p);
    // Nonzero tells the stack that the packet was taken; zero would let it go on using the freed
    // p.
    return 1;
}

void setUp() {
    // The binds below name the interface as ho0, so it has to exist first, with the letters that
    // initNetif gives it.
    zvtest::bringUpPassNetif(g_nif, nullptr, initNetif);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_to_netif(pcb, "ho0");
    // tcp_listen frees pcb and returns a smaller one in its place, so from here on l is the one to
    // use.
    tcp_pcb_listen* l = tcp_listen(pcb, 255);
    tcp_accept(l, onAccept);
    udp_pcb* u = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_to_netif(u, "ho0");
    udp_recv(u, onUdp, nullptr);
    raw_pcb* r = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    raw_bind_to_netif(r, "ho0");
    raw_recv(r, onRaw, nullptr);
    g_refuse = false;
    g_conns.clear();
}

void tearDown() {
    stacktest::releaseAllPcbs();
    netif_remove(&g_nif);
    g_conns.clear();
}

void inject(const uint8_t* data, size_t len) {
    if (len > 0xFFFF) {
        return;
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(len), PBUF_POOL);
    if (p == nullptr) {
        return;
    }
    if (len > 0) {
        pbuf_take(p, data, static_cast<uint16_t>(len));
    }
    // A packet the interface accepts belongs to the stack; a refused one is still ours to free.
    if (g_nif.input(p, &g_nif) != ERR_OK) {
        pbuf_free(p);
    }
}

// The IPv6 layer is never reached through the interface (it refuses version 6), so feed it directly.
void inject6(const uint8_t* data, size_t len) {
    if (len > 0xFFFF) {
        return;
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(len), PBUF_POOL);
    if (p == nullptr) {
        return;
    }
    if (len > 0) {
        pbuf_take(p, data, static_cast<uint16_t>(len));
    }
    ip6_input(p, &g_nif);
}

// Puts a 20-byte header without options, its checksum left zero, before the data. Just two bits of
// dstLow count: 5 & 3 gives a destination ending in 1.
void injectWrapped(uint8_t proto, uint16_t frag, const uint8_t* data, size_t len, uint8_t dstLow) {
    // The total length field has 16 bits: 65515 + 20 = 65535 is the most it can hold.
    if (len > 0xFFFF - 20) {
        return;
    }
    std::vector<uint8_t> b(20 + len);
    b[0] = 0x45;
    wr16(b.data() + 2, static_cast<uint16_t>(b.size()));
    // With one fixed identification, fragments from separate records can join into one packet.
    wr16(b.data() + 4, 0x1234);
    wr16(b.data() + 6, frag);
    b[8] = 64;
    b[9] = proto;
    const uint8_t src[4] = {10, 10, 10, 1};
    const uint8_t dst[4] = {203, 0, 113, static_cast<uint8_t>(dstLow & 3)};
    std::memcpy(b.data() + 12, src, 4);
    std::memcpy(b.data() + 16, dst, 4);
    if (len > 0) {
        std::memcpy(b.data() + 20, data, len);
    }
    inject(b.data(), b.size());
}

tcp_pcb* pickConn(uint8_t sel) {
    std::vector<tcp_pcb*> live;
    for (tcp_pcb* c : g_conns) {
        if (c != nullptr) {
            live.push_back(c);
        }
    }
    return live.empty() ? nullptr : live[sel % live.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUp();
    size_t pos = 0;
    static uint8_t blob[16384];
    while (pos + 3 <= size) {
        uint8_t op = data[pos];
        size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (len > size - pos) {
            len = size - pos;
        }
        const uint8_t* rec = data + pos;
        pos += len;
        switch (op % 10) {
            case 0:
                if ((op & 0x80) != 0) {
                    inject6(rec, len);
                } else {
                    inject(rec, len);
                }
                break;
            case 1:
                injectWrapped(IP_PROTO_TCP, 0, rec, len, op >> 4);
                break;
            case 2:
                injectWrapped(IP_PROTO_UDP, 0, rec, len, op >> 4);
                break;
            case 3:
                injectWrapped(IP_PROTO_ICMP, 0, rec, len, op >> 4);
                break;
            case 4:
                if (len >= 2) {
                    // The first two bytes serve twice: byte 0 picks the protocol, and both give
                    // the fragment field. The mask keeps the more-fragments bit and the offset, so
                    // 0xE001 becomes 0x2001: more to come, offset 8 bytes.
                    injectWrapped(static_cast<uint8_t>(rec[0] % 3 == 0 ? IP_PROTO_UDP : IP_PROTO_TCP),
                                  rd16(rec) & 0x3FFF, rec + 2, len - 2, op >> 4);
                }
                break;
            case 5:
                // The high four bits set the passes: op 5 gives one, op 255 (255 % 10 = 5) gives
                // sixteen.
                for (int i = 0; i < 1 + (op >> 4); i++) {
                    tcp_tmr();
                    ip_reass_tmr();
                }
                break;
            case 6:
                if (tcp_pcb* c = pickConn(op >> 4)) {
                    uint16_t n = static_cast<uint16_t>(len > sizeof(blob) ? sizeof(blob) : len);
                    if (n > tcp_sndbuf(c)) {
                        n = tcp_sndbuf(c);
                    }
                    std::memcpy(blob, rec, n);
                    // The next write reuses blob, so the stack has to take a copy.
                    tcp_write(
                        c, blob, n,
                        static_cast<uint8_t>(TCP_WRITE_FLAG_COPY | (op & 0x20 ? TCP_WRITE_FLAG_MORE : 0)));
                    tcp_output(c);
                }
                break;
            case 7:
                if (tcp_pcb* c = pickConn(op >> 4)) {
                    // Closing or aborting can free c, so it first leaves g_conns and loses its
                    // callbacks; a later record then cannot pick it.
                    forget(c);
                    tcp_arg(c, nullptr);
                    tcp_recv(c, nullptr);
                    tcp_err(c, nullptr);
                    if ((op & 0x10) != 0) {
                        tcp_abort(c);
                    } else if (tcp_close(c) != ERR_OK) {
                        tcp_abort(c);
                    }
                }
                break;
            case 8:
                g_refuse = !g_refuse;
                break;
            case 9:
                if (tcp_pcb* c = pickConn(op >> 4)) {
                    tcp_recved(c, static_cast<uint16_t>(len));
                }
                break;
        }
    }
    tearDown();
    return 0;
}
