/*
 * Holds what the rest of the stack leans on: address conversion and comparison, small string
 * helpers, Internet checksums over buffer chains, and the state of the network interface.
 * netif_default is the one interface the lookups by name or index can find, and netif_add refuses
 * to run while it is set. Whenever an interface address changes or goes away, the TCP, UDP and raw
 * layers are told first, so that they can drop or move the control blocks tied to it. Checksums
 * pass through chainSum and pseudo, which the public variants call with a family's address size
 * and a coverage limit.
 */
#include <arpa/inet.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/common/ipv4Wire.h"
#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

ip_globals ip_data;
netif* netif_default = nullptr;

const ip_addr_t ip_addr_any = {{0}, IPADDR_TYPE_V4};
// Same zero bytes as ip_addr_any but another type, so ip_addr_cmp treats the two as different
// while ip_addr_isany accepts both.
const ip_addr_t ip_addr_any_type = {{0}, IPADDR_TYPE_ANY};

// ---------------------------------------------------------------------------------------------------------
// Addresses

uint32_t ip_addr_get_ip4(const ip_addr_t* ip) {
    uint32_t v = 0;
    // The bytes are copied as they lie, so the result stays in network byte order and needs ntohl
    // before any arithmetic.
    std::memcpy(&v, ip->addr, 4);
    return v;
}

void ip_addr_set_ip4(ip_addr_t* ip, uint32_t netOrder) {
    // Clears all 16 bytes first, so that no tail of an earlier IPv6 address stays behind the four
    // IPv4 bytes.
    std::memset(ip->addr, 0, sizeof(ip->addr));
    std::memcpy(ip->addr, &netOrder, 4);
    ip->type = IPADDR_TYPE_V4;
}

void ip_addr_set_ip6(ip_addr_t* ip, const uint8_t bytes[16]) {
    std::memcpy(ip->addr, bytes, 16);
    ip->type = IPADDR_TYPE_V6;
}

void ip_addr_set_zero_type(ip_addr_t* ip, uint8_t type) {
    std::memset(ip->addr, 0, sizeof(ip->addr));
    ip->type = type;
}

ip_addr_t ip_addr_make_ip4(uint32_t netOrder) {
    ip_addr_t a{};
    ip_addr_set_ip4(&a, netOrder);
    return a;
}

ip_addr_t ip_addr_make_any(uint8_t type) {
    ip_addr_t a{};
    a.type = type;
    return a;
}

// The type is part of the identity: a zero IPv4 address doesn't equal a zero address of type ANY.
// For IPv4 just the first four bytes count; the other types compare all 16.
bool ip_addr_cmp(const ip_addr_t* a, const ip_addr_t* b) {
    if (a->type != b->type) {
        return false;
    }
    size_t n = a->type == IPADDR_TYPE_V4 ? 4 : 16;
    return std::memcmp(a->addr, b->addr, n) == 0;
}

// A null pointer counts as the wildcard address, so callers can pass an optional address straight
// in.
bool ip_addr_isany(const ip_addr_t* ip) {
    if (ip == nullptr) {
        return true;
    }
    size_t n = ip->type == IPADDR_TYPE_V4 ? 4 : 16;
    for (size_t i = 0; i < n; i++) {
        if (ip->addr[i] != 0) {
            return false;
        }
    }
    return true;
}

// inet_aton also takes short forms: "127.1" gives 127.0.0.1. A null addr turns the call into a
// pure syntax check, and on failure addr is left untouched.
int ip4addr_aton(const char* text, ip_addr_t* addr) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) {
        return 0;
    }
    if (addr != nullptr) {
        ip_addr_set_ip4(addr, a.s_addr);
    }
    return 1;
}

int ip6addr_aton(const char* text, ip_addr_t* addr) {
    uint8_t b[16];
    if (text == nullptr || inet_pton(AF_INET6, text, b) != 1) {
        return 0;
    }
    if (addr != nullptr) {
        ip_addr_set_ip6(addr, b);
    }
    return 1;
}

int ipaddr_aton(const char* text, ip_addr_t* addr) {
    if (text == nullptr) {
        return 0;
    }
    for (const char* c = text; *c != 0; ++c) {
        if (*c == ':') {
            return ip6addr_aton(text, addr);
        }
        if (*c == '.') {
            break;
        }
    }
    return ip4addr_aton(text, addr);
}

uint32_t ipaddr_addr(const char* text) {
    ip_addr_t a{};
    if (ip4addr_aton(text, &a) == 0) {
        return 0xFFFFFFFFu;
    }
    return ip_addr_get_ip4(&a);
}

char* ip4addr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen) {
    if (buf == nullptr || buflen < 16 || addr == nullptr) {
        return nullptr;
    }
    std::snprintf(buf, static_cast<size_t>(buflen), "%u.%u.%u.%u", addr->addr[0], addr->addr[1],
                  addr->addr[2], addr->addr[3]);
    return buf;
}

char* ip4addr_ntoa(const ip_addr_t* addr) {
    // One buffer is shared by all calls: the next call overwrites the earlier text, so two results
    // can't be used in one print statement. The same goes for ipaddr_ntoa.
    static char buf[16];
    return ip4addr_ntoa_r(addr, buf, sizeof(buf));
}

char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen) {
    if (addr == nullptr || buf == nullptr) {
        return nullptr;
    }
    if (addr->type == IPADDR_TYPE_V6) {
        if (inet_ntop(AF_INET6, addr->addr, buf, static_cast<socklen_t>(buflen)) == nullptr) {
            return nullptr;
        }
        return buf;
    }
    return ip4addr_ntoa_r(addr, buf, buflen);
}

char* ipaddr_ntoa(const ip_addr_t* addr) {
    static char buf[48];
    return ipaddr_ntoa_r(addr, buf, sizeof(buf));
}

bool ip4_addr_netmask_valid(uint32_t netmaskNetOrder) {
    uint32_t m = ntohl(netmaskNetOrder);
    uint32_t inv = ~m;
    return (inv & (inv + 1)) == 0;
}

uint16_t lwip_htons(uint16_t v) {
    return htons(v);
}
uint32_t lwip_htonl(uint32_t v) {
    return htonl(v);
}

const char* lwip_strnstr(const char* buffer, const char* token, size_t n) {
    size_t tokenlen = std::strlen(token);
    if (tokenlen == 0) {
        return buffer;
    }
    // The whole token must end within the first n bytes: "cd" isn't found in "abcd" with n = 3. A
    // terminator in the buffer ends the search sooner.
    for (const char* p = buffer; *p != 0 && (p + tokenlen <= buffer + n); p++) {
        if (*p == *token && std::strncmp(p, token, tokenlen) == 0) {
            return p;
        }
    }
    return nullptr;
}

namespace {
int foldAscii(int c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
}  // namespace

// Tells equal from different and nothing more: any mismatch gives 1, so the result can't be used
// for sorting. Case is folded for ASCII letters regardless of locale.
int lwip_stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int c1 = foldAscii(static_cast<unsigned char>(*a));
        int c2 = foldAscii(static_cast<unsigned char>(*b));
        if (c1 != c2) {
            return 1;
        }
        if (c1 == 0) {
            return 0;
        }
    }
}

// Like lwip_stricmp but looks at no more than len characters; with len 0 the strings count as
// equal.
int lwip_strnicmp(const char* a, const char* b, size_t len) {
    for (; len > 0; --len, ++a, ++b) {
        int c1 = foldAscii(static_cast<unsigned char>(*a));
        int c2 = foldAscii(static_cast<unsigned char>(*b));
        if (c1 != c2) {
            return 1;
        }
        if (c1 == 0) {
            return 0;
        }
    }
    return 0;
}

void lwip_itoa(char* result, size_t bufsize, int number) {
    if (result == nullptr || bufsize == 0) {
        return;
    }
    char tmp[16];
    int n = std::snprintf(tmp, sizeof(tmp), "%d", number);
    // n excludes the terminator, hence the + 1. 1234 needs five bytes, so a buffer of four
    // receives "." instead of a cut number that would look valid.
    if (n < 0 || static_cast<size_t>(n) + 1 > bufsize) {
        if (bufsize >= 2) {
            result[0] = '.';
            result[1] = 0;
        } else {
            result[0] = 0;
        }
        return;
    }
    std::memcpy(result, tmp, static_cast<size_t>(n) + 1);
}

// ---------------------------------------------------------------------------------------------------------
// Checksums. Sums are kept as the value of big-endian 16-bit words, so callers store them with wr16.
// The sum itself is the IPv4 codec's.

namespace {

using zvproxy::ipv4::fold;

// Drops everything above bit 15, so the sum passed in must already be folded to 16 bits.
inline uint32_t swap16(uint32_t v) {
    return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
}

}  // namespace

uint32_t lwip_standard_chksum_acc(const void* dataptr, int len) {
    return zvproxy::ipv4::onesSum(std::span(static_cast<const uint8_t*>(dataptr), static_cast<size_t>(len)));
}

uint16_t inet_chksum(const void* dataptr, uint16_t len) {
    return static_cast<uint16_t>(~lwip_standard_chksum_acc(dataptr, len) & 0xFFFF);
}

namespace {

// Sums at most limit bytes of the chain as though they lay in one piece. After a buffer of odd
// length the next one starts in the low half of a 16-bit word, so its sum has to be byte-swapped.
// The bytes 0x12 and 0x34 in separate buffers sum to 0x1200 and 0x3400; swapping the second to
// 0x0034 gives the right 0x1234.
uint32_t chainSum(const pbuf* p, uint32_t limit) {
    uint64_t acc = 0;
    bool swapped = false;
    for (const pbuf* q = p; q != nullptr && limit > 0; q = q->next) {
        uint32_t n = q->len < limit ? q->len : limit;
        uint32_t s = lwip_standard_chksum_acc(q->payload, static_cast<int>(n));
        if (swapped) {
            s = swap16(s);
        }
        acc += s;
        if ((n & 1) != 0) {
            // A second odd buffer brings the data back to an even offset, so the flag toggles
            // instead of staying set.
            swapped = !swapped;
        }
        limit -= n;
    }
    return fold(acc);
}

// words is the address length in 16-bit units: 2 for IPv4, 8 for IPv6.
uint32_t addrSum(const ip_addr_t* a, size_t words) {
    uint64_t s = 0;
    for (size_t i = 0; i < words; i++) {
        s += rd16(a->addr + 2 * i);
    }
    return fold(s);
}

// Adds the pseudo-header to the data sum. proto_len goes in whole even when limit stops the data
// sum early, since the pseudo-header carries the full length and not the covered part.
uint16_t pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, uint32_t limit, const ip_addr_t* src,
                const ip_addr_t* dest, size_t words) {
    uint64_t acc = chainSum(p, limit);
    acc += addrSum(src, words);
    acc += addrSum(dest, words);
    acc += proto;
    acc += proto_len;
    return static_cast<uint16_t>(~fold(acc) & 0xFFFF);
}

}  // namespace

uint16_t inet_chksum_pbuf(const pbuf* p) {
    // 0xFFFF is the complement of a zero sum, the same answer a chain without data gives.
    if (p == nullptr) {
        return 0xFFFF;
    }
    return static_cast<uint16_t>(~chainSum(p, 0xFFFFFFFFu) & 0xFFFF);
}

uint16_t inet_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                            const ip_addr_t* dest) {
    return pseudo(p, proto, proto_len, 0xFFFFFFFFu, src, dest, 2);
}

uint16_t ip6_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                           const ip_addr_t* dest) {
    return pseudo(p, proto, proto_len, 0xFFFFFFFFu, src, dest, 8);
}

uint16_t ip_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                          const ip_addr_t* dest) {
    // The destination alone picks the address size, so src must belong to the same family.
    if (dest->type == IPADDR_TYPE_V6) {
        return ip6_chksum_pseudo(p, proto, proto_len, src, dest);
    }
    return inet_chksum_pseudo(p, proto, proto_len, src, dest);
}

uint16_t inet_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                    const ip_addr_t* src, const ip_addr_t* dest) {
    return pseudo(p, proto, proto_len, chksum_len, src, dest, 2);
}

uint16_t ip6_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                   const ip_addr_t* src, const ip_addr_t* dest) {
    return pseudo(p, proto, proto_len, chksum_len, src, dest, 8);
}

uint16_t ip_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                  const ip_addr_t* src, const ip_addr_t* dest) {
    if (dest->type == IPADDR_TYPE_V6) {
        return ip6_chksum_pseudo_partial(p, proto, proto_len, chksum_len, src, dest);
    }
    return inet_chksum_pseudo_partial(p, proto, proto_len, chksum_len, src, dest);
}

// ---------------------------------------------------------------------------------------------------------
// Interface

namespace {
uint8_t g_netifNum = 0;
}

err_t netif_null_output_ip6(netif*, pbuf*, const ip_addr_t*) {
    return ERR_IF;
}

netif* netif_add(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask, const ip_addr_t* gw,
                 void* state, netif_init_fn init, netif_input_fn input) {
    // The refusal rests on netif_default, which this function doesn't set itself. The caller has
    // to follow up with netif_set_default before lookups can find the interface.
    if (nif == nullptr || init == nullptr || netif_default != nullptr) {
        return nullptr;
    }
    // The addresses must be zeroed before netif_set_addr, which compares the new address with the
    // stored one; leftover bytes in the caller's memory would look like an earlier address and
    // could abort connections.
    ip_addr_set_zero_type(&nif->ip_addr, IPADDR_TYPE_V4);
    ip_addr_set_zero_type(&nif->netmask, IPADDR_TYPE_V4);
    ip_addr_set_zero_type(&nif->gw, IPADDR_TYPE_V4);
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        ip_addr_set_zero_type(&nif->ip6_addr[i], IPADDR_TYPE_V6);
        nif->ip6_addr_state[i] = IP6_ADDR_INVALID;
    }
    nif->output = nullptr;
    nif->linkoutput = nullptr;
    nif->output_ip6 = netif_null_output_ip6;
    nif->flags = 0;
    nif->rs_count = 3;
    nif->mtu = 0;
    nif->hwaddr_len = 0;
    nif->gso_max = 0;
    std::memset(nif->hwaddr, 0, sizeof(nif->hwaddr));
    nif->state = state;
    nif->input = input;
    nif->num = g_netifNum;
    netif_set_addr(nif, ipaddr, netmask, gw);
    // init runs last so that it can replace the defaults set above, such as the output functions,
    // mtu and flags. If it fails, the caller gets null.
    if (init(nif) != ERR_OK) {
        return nullptr;
    }
    return nif;
}

netif* netif_add_noaddr(netif* nif, void* state, netif_init_fn init, netif_input_fn input) {
    return netif_add(nif, nullptr, nullptr, nullptr, state, init, input);
}

err_t netif_input(pbuf* p, netif* inp) {
    return ip_input(p, inp);
}

// The new address is copied and its type forced to IPv4 before the comparison, so a wildcard of
// another type still counts as zero. Setting the address it already has is a no-op and leaves
// connections alone.
void netif_set_ipaddr(netif* nif, const ip_addr_t* ipaddr) {
    ip_addr_t next = ipaddr != nullptr ? *ipaddr : ip_addr_any;
    next.type = IPADDR_TYPE_V4;
    if (!ip_addr_cmp(&next, &nif->ip_addr)) {
        ip_addr_t old = nif->ip_addr;
        // The layers are told while the interface still carries the old address, since aborting a
        // TCP connection sends a reset from that address.
        tcp_netif_ip_addr_changed(&old, &next);
        udp_netif_ip_addr_changed(&old, &next);
        raw_netif_ip_addr_changed(&old, &next);
        nif->ip_addr = next;
    }
}

void netif_set_netmask(netif* nif, const ip_addr_t* netmask) {
    nif->netmask = netmask != nullptr ? *netmask : ip_addr_any;
    nif->netmask.type = IPADDR_TYPE_V4;
}

void netif_set_gw(netif* nif, const ip_addr_t* gw) {
    nif->gw = gw != nullptr ? *gw : ip_addr_any;
    nif->gw.type = IPADDR_TYPE_V4;
}

void netif_set_addr(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask, const ip_addr_t* gw) {
    netif_set_ipaddr(nif, ipaddr);
    netif_set_netmask(nif, netmask);
    netif_set_gw(nif, gw);
}

// rs_count is reloaded when the interface is both up and has link. netif_set_link_up makes the
// mirrored check, so the two calls work in either order and a repeated call changes nothing.
void netif_set_up(netif* nif) {
    if ((nif->flags & NETIF_F_UP) == 0) {
        nif->flags = static_cast<uint16_t>(nif->flags | NETIF_F_UP);
        if ((nif->flags & NETIF_F_LINK_UP) != 0) {
            nif->rs_count = 3;
        }
    }
}

void netif_set_down(netif* nif) {
    if ((nif->flags & NETIF_F_UP) != 0) {
        nif->flags = static_cast<uint16_t>(nif->flags & ~NETIF_F_UP);
        // The cleanup runs on the change from up to down; calling this on an interface that is
        // already down does nothing.
        nd6_cleanup_netif(nif);
    }
}

void netif_set_link_up(netif* nif) {
    if ((nif->flags & NETIF_F_LINK_UP) == 0) {
        nif->flags = static_cast<uint16_t>(nif->flags | NETIF_F_LINK_UP);
        if ((nif->flags & NETIF_F_UP) != 0) {
            nif->rs_count = 3;
        }
    }
}

void netif_set_link_down(netif* nif) {
    nif->flags = static_cast<uint16_t>(nif->flags & ~NETIF_F_LINK_UP);
}

namespace {
void setBit(netif* nif, uint16_t bit, int on) {
    if (nif == nullptr) {
        return;
    }
    nif->flags = static_cast<uint16_t>(on != 0 ? (nif->flags | bit) : (nif->flags & ~bit));
}
}  // namespace

void netif_set_pass_tcp(netif* nif, int on) {
    setBit(nif, NETIF_F_PASS_TCP, on);
}
void netif_set_pass_udp(netif* nif, int on) {
    setBit(nif, NETIF_F_PASS_UDP, on);
}
void netif_set_pass_icmp(netif* nif, int on) {
    setBit(nif, NETIF_F_PASS_ICMP, on);
}

void netif_set_default(netif* nif) {
    netif_default = nif;
}

void netif_set_tcp_checksum_offload(netif* nif, int on) {
    setBit(nif, NETIF_F_TCP_CSUM_OFFLOAD, on);
}

uint16_t tcp_checksum_field(const netif* nif, const pbuf* p, uint16_t len, const ip_addr_t* src,
                            const ip_addr_t* dest) {
    if (nif != nullptr && (nif->flags & NETIF_F_TCP_CSUM_OFFLOAD) != 0) {
        // The partial form sums no data: its complement is the folded pseudo-header sum.
        return static_cast<uint16_t>(~ip_chksum_pseudo_partial(p, 6, len, 0, src, dest));
    }
    return ip_chksum_pseudo(p, 6, len, src, dest);
}

void netif_set_gso_max(netif* nif, uint16_t max) {
    if (nif != nullptr) {
        nif->gso_max = max;
    }
}

void netif_remove(netif* nif) {
    if (nif == nullptr) {
        return;
    }
    // The control blocks are dropped before the interface goes down and stops being the default,
    // so that resets sent by the aborts still have an interface to leave by.
    if (!ip_addr_isany(&nif->ip_addr)) {
        ip_addr_t old = nif->ip_addr;
        tcp_netif_ip_addr_changed(&old, nullptr);
        udp_netif_ip_addr_changed(&old, nullptr);
        raw_netif_ip_addr_changed(&old, nullptr);
    }
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_isvalid_state(nif->ip6_addr_state[i])) {
            tcp_netif_ip_addr_changed(&nif->ip6_addr[i], nullptr);
            udp_netif_ip_addr_changed(&nif->ip6_addr[i], nullptr);
            raw_netif_ip_addr_changed(&nif->ip6_addr[i], nullptr);
        }
    }
    if (netif_is_up(nif)) {
        netif_set_down(nif);
    }
    if (netif_default == nif) {
        netif_default = nullptr;
    }
}

// A name is two characters followed by a decimal number. "ab" without digits reads as number 0,
// and the number is cut to eight bits, so "ab256" also means 0.
netif* netif_find(const char* name) {
    if (name == nullptr || netif_default == nullptr || std::strlen(name) < 2) {
        return nullptr;
    }
    auto num = static_cast<uint8_t>(std::atoi(name + 2));
    netif* n = netif_default;
    if (n->num == num && n->name[0] == name[0] && n->name[1] == name[1]) {
        return n;
    }
    return nullptr;
}

uint8_t netif_name_to_index(const char* name) {
    netif* n = netif_find(name);
    return n != nullptr ? netif_get_index(n) : 0;
}

char* netif_index_to_name(uint8_t idx, char* name) {
    // Index 0 finds nothing, so the idx - 1 below can't wrap. The text needs up to six bytes: two
    // name characters, three digits and the terminator.
    netif* n = netif_get_by_index(idx);
    if (n == nullptr || name == nullptr) {
        return nullptr;
    }
    name[0] = n->name[0];
    name[1] = n->name[1];
    std::snprintf(name + 2, 4, "%u", static_cast<unsigned>(idx - 1));
    return name;
}

netif* netif_get_by_index(uint8_t idx) {
    if (idx != 0 && netif_default != nullptr && netif_get_index(netif_default) == idx) {
        return netif_default;
    }
    return nullptr;
}

// Bound names are three characters without a terminator, so the number is a single digit and an
// interface numbered above 9 can't match such a name.
bool netif_match_bound_name(const netif* nif, const char* name) {
    if (nif == nullptr || name == nullptr) {
        return false;
    }
    return name[0] == nif->name[0] && name[1] == nif->name[1] && (name[2] - '0') == nif->num;
}

// Stores the address without touching its state, and an index out of range is silently ignored.
// Validity is changed separately through netif_ip6_addr_set_state.
void netif_ip6_addr_set(netif* nif, int8_t addr_idx, const ip_addr_t* addr6) {
    if (nif == nullptr || addr_idx < 0 || addr_idx >= LWIP_IPV6_NUM_ADDRESSES || addr6 == nullptr) {
        return;
    }
    nif->ip6_addr[addr_idx] = *addr6;
    nif->ip6_addr[addr_idx].type = IPADDR_TYPE_V6;
}

void netif_ip6_addr_set_parts(netif* nif, int8_t addr_idx, uint32_t i0, uint32_t i1, uint32_t i2,
                              uint32_t i3) {
    ip_addr_t a{};
    a.type = IPADDR_TYPE_V6;
    // Each word is copied as it lies in memory, so the four values must be in network byte order,
    // with i0 holding the first four address bytes.
    std::memcpy(a.addr, &i0, 4);
    std::memcpy(a.addr + 4, &i1, 4);
    std::memcpy(a.addr + 8, &i2, 4);
    std::memcpy(a.addr + 12, &i3, 4);
    netif_ip6_addr_set(nif, addr_idx, &a);
}

void netif_ip6_addr_set_state(netif* nif, int8_t addr_idx, uint8_t state) {
    if (nif == nullptr || addr_idx < 0 || addr_idx >= LWIP_IPV6_NUM_ADDRESSES) {
        return;
    }
    bool wasValid = ip6_addr_isvalid_state(nif->ip6_addr_state[addr_idx]);
    nif->ip6_addr_state[addr_idx] = state;
    // Only leaving the valid state drops the control blocks on this address. A change between two
    // valid states, or from tentative to invalid, leaves them alone.
    if (wasValid && !ip6_addr_isvalid_state(state)) {
        tcp_netif_ip_addr_changed(&nif->ip6_addr[addr_idx], nullptr);
        udp_netif_ip_addr_changed(&nif->ip6_addr[addr_idx], nullptr);
        raw_netif_ip_addr_changed(&nif->ip6_addr[addr_idx], nullptr);
    }
    if (!wasValid && ip6_addr_isvalid_state(state)) {
        nif->rs_count = 3;
    }
}

int8_t netif_get_ip6_addr_match(const netif* nif, const ip_addr_t* ip6addr) {
    for (int8_t i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        // Tentative addresses match too, so an address still being checked isn't added a second
        // time.
        if (nif->ip6_addr_state[i] != IP6_ADDR_INVALID && ip_addr_cmp(&nif->ip6_addr[i], ip6addr)) {
            return i;
        }
    }
    return -1;
}

// Adding a known address succeeds and reports its slot. A new one takes the first invalid slot and
// starts as tentative. With every slot in use the result is ERR_VAL and an index of -1.
err_t netif_add_ip6_address(netif* nif, const ip_addr_t* ip6addr, int8_t* chosen_idx) {
    int8_t i = netif_get_ip6_addr_match(nif, ip6addr);
    if (i >= 0) {
        if (chosen_idx != nullptr) {
            *chosen_idx = i;
        }
        return ERR_OK;
    }
    for (i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (nif->ip6_addr_state[i] == IP6_ADDR_INVALID) {
            netif_ip6_addr_set(nif, i, ip6addr);
            netif_ip6_addr_set_state(nif, i, IP6_ADDR_TENTATIVE);
            if (chosen_idx != nullptr) {
                *chosen_idx = i;
            }
            return ERR_OK;
        }
    }
    if (chosen_idx != nullptr) {
        *chosen_idx = -1;
    }
    return ERR_VAL;
}

// ---------------------------------------------------------------------------------------------------------
// Start-up, clock, orphan reports

namespace {
stack_orphan_fn g_orphanFn = nullptr;
void* g_orphanArg = nullptr;
}  // namespace

// There is room for one hook: a second call replaces the first, and a null fn switches the reports
// off.
void stack_set_orphan_hook(stack_orphan_fn fn, void* arg) {
    g_orphanFn = fn;
    g_orphanArg = arg;
}

void stack_report_orphan(OrphanKind kind, void* pcb) {
    if (g_orphanFn != nullptr) {
        g_orphanFn(g_orphanArg, kind, pcb);
    }
}

uint32_t sys_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Cutting to 32 bits makes the clock wrap after about 49.7 days, so times must be compared by
    // unsigned subtraction and not by size.
    return static_cast<uint32_t>(ms);
}

void lwip_init() {
    udp_init();
    tcp_init();
}
