/*
 * Builds IPv4 packets byte by byte, feeds them to the interface and keeps a copy of each packet
 * the stack sends. The builders nest: the result of tcpSeg, udpDgram or icmpEcho is the payload of
 * ipv4, whose result goes to LocalStack::input. Replies collect in out, from where take hands them
 * over as Pkt for reading field by field.
 */
#pragma once

// The stack on the test thread with an interface whose output is captured, for tests that hand-craft
// packets (malformed ones included) and inspect what the stack sends.

#include <cstring>
#include <string>
#include <vector>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "tests/lwip/stackReset.h"
#include "tests/tun/passStack.h"

namespace stacktest {

using Bytes = std::vector<uint8_t>;

// The value is copied into headers without swapping, so it is already in network byte order.
inline uint32_t addr4(const char* text) {
    return ipaddr_addr(text);
}

// Options must come padded to a multiple of four bytes, at most 40, since the header length is
// counted in words: 20 bytes give 0x45, 24 give 0x46. fragField is the raw flags and offset field,
// so 0x2001 means a fragment at byte 8 with more to follow.
inline Bytes ipv4(uint8_t proto, const char* src, const char* dst, const Bytes& payload, uint16_t id = 1,
                  uint16_t fragField = 0, const Bytes& options = {}) {
    Bytes b(20 + options.size());
    b[0] = static_cast<uint8_t>(0x40 | (b.size() / 4));
    wr16(b.data() + 2, static_cast<uint16_t>(b.size() + payload.size()));
    wr16(b.data() + 4, id);
    wr16(b.data() + 6, fragField);
    b[8] = 64;
    b[9] = proto;
    uint32_t s = addr4(src), d = addr4(dst);
    std::memcpy(b.data() + 12, &s, 4);
    std::memcpy(b.data() + 16, &d, 4);
    if (!options.empty()) {
        std::memcpy(b.data() + 20, options.data(), options.size());
    }
    // Summed after every other header field is set and while its own field is still zero. It
    // covers the header only, so the payload is added afterwards.
    wr16(b.data() + 10, inet_chksum(b.data(), static_cast<uint16_t>(b.size())));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The checksum stays zero, as it would also cover the IP addresses, which are not known here.
// Options must fill whole words: 12 bytes of them make the header 32 bytes and byte 12 0x80.
inline Bytes tcpSeg(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                    const Bytes& opts = {}, const Bytes& data = {}) {
    Bytes b(20 + opts.size());
    wr16(b.data(), sport);
    wr16(b.data() + 2, dport);
    wr32(b.data() + 4, seq);
    wr32(b.data() + 8, ack);
    b[12] = static_cast<uint8_t>((b.size() / 4) << 4);
    b[13] = flags;
    wr16(b.data() + 14, wnd);
    if (!opts.empty()) {
        std::memcpy(b.data() + 20, opts.data(), opts.size());
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A lengthField of zero or more is written as given, so a test can make it disagree with the data;
// a negative one means the true length. The zero checksum says in IPv4 that none was computed.
inline Bytes udpDgram(uint16_t sport, uint16_t dport, const Bytes& data, int lengthField = -1) {
    Bytes b(8);
    wr16(b.data(), sport);
    wr16(b.data() + 2, dport);
    wr16(b.data() + 4,
         static_cast<uint16_t>(lengthField >= 0 ? lengthField : 8 + static_cast<int>(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes icmpEcho(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data = {}) {
    Bytes b(8);
    b[0] = type;
    wr16(b.data() + 4, id);
    wr16(b.data() + 6, seq);
    b.insert(b.end(), data.begin(), data.end());
    // Unlike the IPv4 one, this checksum covers the data too, so it comes after the insert.
    wr16(b.data() + 2, inet_chksum(b.data(), static_cast<uint16_t>(b.size())));
    return b;
}

// The accessors read IPv4 offsets without checking bounds, so they suit packets from out, not
// out6, and the TCP ones need a TCP packet.
struct Pkt {
    Bytes b;
    uint8_t proto() const { return b[9]; }
    size_t hl() const { return (b[0] & 0x0F) * 4u; }
    std::string src() const {
        ip_addr_t a = ip_addr_make_ip4(ip_addr_get_ip4_raw(b.data() + 12));
        char t[20];
        return ip4addr_ntoa_r(&a, t, sizeof(t));
    }
    std::string dst() const {
        ip_addr_t a = ip_addr_make_ip4(ip_addr_get_ip4_raw(b.data() + 16));
        char t[20];
        return ip4addr_ntoa_r(&a, t, sizeof(t));
    }
    uint8_t ttl() const { return b[8]; }
    const uint8_t* l4() const { return b.data() + hl(); }
    uint8_t tcpFlags() const { return l4()[13] & 0x3F; }
    uint32_t seq() const { return rd32(l4() + 4); }
    uint32_t ack() const { return rd32(l4() + 8); }
    uint16_t wnd() const { return rd16(l4() + 14); }
    uint16_t sport() const { return rd16(l4()); }
    uint16_t dport() const { return rd16(l4() + 2); }
    // A 1500-byte packet with a 20-byte IP and a 32-byte TCP header gives 1448.
    size_t tcpPayload() const { return b.size() - hl() - (l4()[12] >> 4) * 4u; }
};

class LocalStack {
  public:
    // The interface keeps this pointer as its state and the output callbacks write through it, so
    // the object must stay where it was built.
    LocalStack() {
        s_self = this;
        // The beds' interface, but this one's own set-up: it also keeps what the stack sends over IPv6.
        zvtest::bringUpPassNetif(nif, this, &LocalStack::init);
    }

    ~LocalStack() {
        releaseAllPcbs();
        stack_set_orphan_hook(nullptr, nullptr);
        netif_remove(&nif);
        s_self = nullptr;
    }

    // Hands one packet to the interface as the bridge would.
    err_t input(const Bytes& b) {
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(b.size()), PBUF_POOL);
        if (p == nullptr) {
            return ERR_MEM;
        }
        if (!b.empty()) {
            pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
        }
        err_t e = nif.input(p, &nif);
        // On success the stack owns the buffer; on an error it is still ours to free.
        if (e != ERR_OK) {
            pbuf_free(p);
        }
        return e;
    }

    tcp_pcb_listen* listenByName(tcp_accept_fn accept, void* arg) {
        return zvtest::listenTcpOn(nif, arg, accept);
    }

    std::vector<Pkt> take() {
        std::vector<Pkt> r;
        // The swap leaves out empty, so the next call returns only packets sent after this one.
        r.swap(out);
        return r;
    }

    netif nif{};
    std::vector<Pkt> out;
    std::vector<Pkt> out6;

  private:
    static inline LocalStack* s_self = nullptr;
    static err_t init(netif* n) {
        n->name[0] = 'h';
        n->name[1] = 'o';
        n->mtu = 1500;
        // The chain remains the stack's, so its links are copied into one flat packet.
        n->output = [](netif* nn, pbuf* p, const ip_addr_t*) -> err_t {
            Pkt k;
            k.b.resize(p->tot_len);
            pbuf_copy_partial(p, k.b.data(), p->tot_len, 0);
            static_cast<LocalStack*>(nn->state)->out.push_back(std::move(k));
            return ERR_OK;
        };
        n->output_ip6 = [](netif* nn, pbuf* p, const ip_addr_t*) -> err_t {
            Pkt k;
            k.b.resize(p->tot_len);
            pbuf_copy_partial(p, k.b.data(), p->tot_len, 0);
            static_cast<LocalStack*>(nn->state)->out6.push_back(std::move(k));
            return ERR_OK;
        };
        return ERR_OK;
    }
};

}  // namespace stacktest
