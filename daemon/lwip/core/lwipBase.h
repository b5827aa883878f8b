#pragma once

// Ground types of the engine's user-space TCP/IP stack: result codes, addresses, memory, packet buffers,
// the interface record, checksums and start-up. The stack is single-threaded: every call runs on the
// engine thread and no call takes a lock.

#include <cstddef>
#include <cstdint>

using err_t = int8_t;

constexpr err_t ERR_OK = 0;
constexpr err_t ERR_MEM = -1;
constexpr err_t ERR_BUF = -2;
constexpr err_t ERR_TIMEOUT = -3;
constexpr err_t ERR_RTE = -4;
constexpr err_t ERR_INPROGRESS = -5;
constexpr err_t ERR_VAL = -6;
constexpr err_t ERR_WOULDBLOCK = -7;
constexpr err_t ERR_USE = -8;
constexpr err_t ERR_ALREADY = -9;
constexpr err_t ERR_ISCONN = -10;
constexpr err_t ERR_CONN = -11;
constexpr err_t ERR_IF = -12;
constexpr err_t ERR_ABRT = -13;
constexpr err_t ERR_RST = -14;
constexpr err_t ERR_CLSD = -15;
constexpr err_t ERR_ARG = -16;

// ---------------------------------------------------------------------------------------------------------
// Addresses. An IPv4 address sits in the first 4 bytes (network order), the rest stays zero.

constexpr uint8_t IPADDR_TYPE_V4 = 0;
constexpr uint8_t IPADDR_TYPE_V6 = 6;
constexpr uint8_t IPADDR_TYPE_ANY = 46;

struct ip_addr_t {
    uint8_t addr[16];
    uint8_t type;
};

uint32_t ip_addr_get_ip4(const ip_addr_t* ip);  // network order
void ip_addr_set_ip4(ip_addr_t* ip, uint32_t netOrder);
void ip_addr_set_ip6(ip_addr_t* ip, const uint8_t bytes[16]);
void ip_addr_set_zero_type(ip_addr_t* ip, uint8_t type);
bool ip_addr_cmp(const ip_addr_t* a, const ip_addr_t* b);  // type and address
bool ip_addr_isany(const ip_addr_t* ip);                   // null or all-zero address
inline bool ip_addr_is_v4(const ip_addr_t* ip) {
    return ip->type == IPADDR_TYPE_V4;
}
inline bool ip_addr_is_v6(const ip_addr_t* ip) {
    return ip->type == IPADDR_TYPE_V6;
}
ip_addr_t ip_addr_make_ip4(uint32_t netOrder);
ip_addr_t ip_addr_make_any(uint8_t type);

extern const ip_addr_t ip_addr_any;       // IPv4 0.0.0.0
extern const ip_addr_t ip_addr_any_type;  // IPADDR_TYPE_ANY

int ipaddr_aton(const char* text, ip_addr_t* addr);  // 1 on success
int ip4addr_aton(const char* text, ip_addr_t* addr);
int ip6addr_aton(const char* text, ip_addr_t* addr);
uint32_t ipaddr_addr(const char* text);  // network order, 0xFFFFFFFF for bad text
char* ipaddr_ntoa(const ip_addr_t* addr);
char* ipaddr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen);
char* ip4addr_ntoa(const ip_addr_t* addr);
char* ip4addr_ntoa_r(const ip_addr_t* addr, char* buf, int buflen);
bool ip4_addr_netmask_valid(uint32_t netmaskNetOrder);

uint16_t lwip_htons(uint16_t v);
uint32_t lwip_htonl(uint32_t v);
inline uint16_t lwip_ntohs(uint16_t v) {
    return lwip_htons(v);
}
inline uint32_t lwip_ntohl(uint32_t v) {
    return lwip_htonl(v);
}

const char* lwip_strnstr(const char* buffer, const char* token, size_t n);
int lwip_stricmp(const char* a, const char* b);
int lwip_strnicmp(const char* a, const char* b, size_t len);
void lwip_itoa(char* result, size_t bufsize, int number);

// ---------------------------------------------------------------------------------------------------------
// Memory. Pools are heap allocations of the element size: no pool has an element limit.

enum memp_t : int {
    MEMP_RAW_PCB = 0,
    MEMP_UDP_PCB,
    MEMP_TCP_PCB,
    MEMP_TCP_PCB_LISTEN,
    MEMP_TCP_SEG,
    MEMP_REASSDATA,
    MEMP_FRAG_PBUF,
    MEMP_SYS_TIMEOUT,
    MEMP_ND6_QUEUE,
    MEMP_IP6_REASSDATA,
    MEMP_PBUF,
    MEMP_PBUF_POOL,
    MEMP_MAX
};

void* mem_malloc(size_t size);
void* mem_calloc(size_t count, size_t size);
void mem_free(void* mem);
void* mem_trim(void* mem, size_t size);
void* memp_malloc(int type);
void memp_free(int type, void* mem);
size_t memp_element_size(int type);

// Test seam: when non-zero, the next allocations through mem_malloc/memp_malloc fail after this many
// successes (counted down); lets tests exercise out-of-memory paths without exhausting the heap.
void mem_set_fail_after(int successes);

// How many times the stack went to the heap (a pool element not kept for reuse counts too), since the
// start; read on the stack's thread.
uint64_t mem_heap_allocations();

// ---------------------------------------------------------------------------------------------------------
// Packet buffers.

enum pbuf_layer : uint16_t {
    PBUF_TRANSPORT = 74,
    PBUF_IP = 54,
    PBUF_LINK = 14,
    PBUF_RAW_TX = 0,
    PBUF_RAW = 0,
};

enum pbuf_type : uint16_t {
    PBUF_RAM = 0x0280,
    PBUF_ROM = 0x0001,
    PBUF_REF = 0x0041,
    PBUF_POOL = 0x0182,
};

constexpr uint8_t PBUF_TYPE_FLAG_DATA_CONTIGUOUS = 0x80;
constexpr uint8_t PBUF_TYPE_ORIGIN_MASK = 0x0F;
constexpr uint8_t PBUF_ORIGIN_HEAP = 0;
constexpr uint8_t PBUF_ORIGIN_MEMP_PBUF = 1;
constexpr uint8_t PBUF_ORIGIN_POOL = 2;

constexpr uint8_t PBUF_FLAG_PUSH = 0x01;
constexpr uint8_t PBUF_FLAG_IS_CUSTOM = 0x02;
constexpr uint8_t PBUF_FLAG_TCP_FIN = 0x20;

constexpr uint16_t PBUF_POOL_BUFSIZE = 1516;

struct pbuf {
    pbuf* next;
    void* payload;
    uint16_t tot_len;
    uint16_t len;
    uint8_t type_internal;
    uint8_t flags;
    uint8_t ref;
    uint8_t if_idx;
    // Start of the memory the payload of a contiguous buffer lives in: headers are never prepended below
    // it, whatever a caller asks.
    uint8_t* mem_base;
};

using pbuf_free_custom_fn = void (*)(pbuf* p);
struct pbuf_custom {
    struct pbuf pbuf;
    pbuf_free_custom_fn custom_free_function;
};

pbuf* pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type);
pbuf* pbuf_alloc_reference(void* payload, uint16_t length, pbuf_type type);
pbuf* pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type, pbuf_custom* p,
                          void* payload_mem, uint16_t payload_mem_len);
uint8_t pbuf_free(pbuf* p);
void pbuf_ref(pbuf* p);
uint16_t pbuf_clen(const pbuf* p);
void pbuf_realloc(pbuf* p, uint16_t new_len);
uint8_t pbuf_add_header(pbuf* p, size_t header_size_increment);
uint8_t pbuf_add_header_force(pbuf* p, size_t header_size_increment);
uint8_t pbuf_remove_header(pbuf* p, size_t header_size);
uint8_t pbuf_header(pbuf* p, int16_t header_size_increment);
uint8_t pbuf_header_force(pbuf* p, int16_t header_size_increment);
pbuf* pbuf_free_header(pbuf* q, uint16_t size);
void pbuf_cat(pbuf* head, pbuf* tail);
void pbuf_chain(pbuf* head, pbuf* tail);
pbuf* pbuf_dechain(pbuf* p);
err_t pbuf_copy(pbuf* p_to, const pbuf* p_from);
uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, uint16_t len, uint16_t offset);
void* pbuf_get_contiguous(const pbuf* p, void* buffer, size_t bufsize, uint16_t len, uint16_t offset);
err_t pbuf_take(pbuf* buf, const void* dataptr, uint16_t len);
err_t pbuf_take_at(pbuf* buf, const void* dataptr, uint16_t len, uint16_t offset);
pbuf* pbuf_skip(pbuf* in, uint16_t in_offset, uint16_t* out_offset);
uint8_t pbuf_get_at(const pbuf* p, uint16_t offset);
int pbuf_try_get_at(const pbuf* p, uint16_t offset);
void pbuf_put_at(pbuf* p, uint16_t offset, uint8_t data);
uint16_t pbuf_memcmp(const pbuf* p, uint16_t offset, const void* s2, uint16_t n);
uint16_t pbuf_memfind(const pbuf* p, const void* mem, uint16_t mem_len, uint16_t start_offset);
uint16_t pbuf_strstr(const pbuf* p, const char* substr);
pbuf* pbuf_coalesce(pbuf* p, pbuf_layer layer);
pbuf* pbuf_clone(pbuf_layer l, pbuf_type type, pbuf* p);
void pbuf_free_ooseq();
extern volatile uint8_t pbuf_free_ooseq_pending;

// ---------------------------------------------------------------------------------------------------------
// The interface record.

struct netif;
using netif_init_fn = err_t (*)(netif* nif);
using netif_input_fn = err_t (*)(pbuf* p, netif* inp);
using netif_output_fn = err_t (*)(netif* nif, pbuf* p, const ip_addr_t* ipaddr);
using netif_linkoutput_fn = err_t (*)(netif* nif, pbuf* p);
using netif_output_ip6_fn = err_t (*)(netif* nif, pbuf* p, const ip_addr_t* ipaddr);

constexpr int LWIP_IPV6_NUM_ADDRESSES = 3;

constexpr uint8_t IP6_ADDR_INVALID = 0x00;
constexpr uint8_t IP6_ADDR_TENTATIVE = 0x08;
constexpr uint8_t IP6_ADDR_VALID = 0x10;
constexpr uint8_t IP6_ADDR_PREFERRED = 0x30;
constexpr uint8_t IP6_ADDR_DUPLICATED = 0x40;

constexpr uint16_t NETIF_F_UP = 0x0001;
constexpr uint16_t NETIF_F_BROADCAST = 0x0002;
constexpr uint16_t NETIF_F_LINK_UP = 0x0004;
constexpr uint16_t NETIF_F_ETHARP = 0x0008;
constexpr uint16_t NETIF_F_ETHERNET = 0x0010;
constexpr uint16_t NETIF_F_IGMP = 0x0020;
constexpr uint16_t NETIF_F_MLD6 = 0x0040;
constexpr uint16_t NETIF_F_PASS_TCP = 0x0100;
constexpr uint16_t NETIF_F_PASS_UDP = 0x0200;
constexpr uint16_t NETIF_F_PASS_ICMP = 0x0400;
// TCP segments leave with only the pseudo-header sum in their checksum field: the device completes it.
constexpr uint16_t NETIF_F_TCP_CSUM_OFFLOAD = 0x0800;

struct netif {
    ip_addr_t ip_addr;
    ip_addr_t netmask;
    ip_addr_t gw;
    ip_addr_t ip6_addr[LWIP_IPV6_NUM_ADDRESSES];
    uint8_t ip6_addr_state[LWIP_IPV6_NUM_ADDRESSES];
    netif_input_fn input;
    netif_output_fn output;
    netif_linkoutput_fn linkoutput;
    netif_output_ip6_fn output_ip6;
    void* state;
    uint16_t mtu;
    uint8_t hwaddr[6];
    uint8_t hwaddr_len;
    uint16_t flags;
    char name[2];
    uint8_t num;
    uint8_t rs_count;
    // Largest IPv4 TCP packet the output hook takes whole (the device segments it); 0: none beyond the
    // MTU. Set with netif_set_gso_max after netif_add.
    uint16_t gso_max;
};

extern netif* netif_default;

netif* netif_add(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask, const ip_addr_t* gw,
                 void* state, netif_init_fn init, netif_input_fn input);
netif* netif_add_noaddr(netif* nif, void* state, netif_init_fn init, netif_input_fn input);
err_t netif_input(pbuf* p, netif* inp);
void netif_set_addr(netif* nif, const ip_addr_t* ipaddr, const ip_addr_t* netmask, const ip_addr_t* gw);
void netif_set_ipaddr(netif* nif, const ip_addr_t* ipaddr);
void netif_set_netmask(netif* nif, const ip_addr_t* netmask);
void netif_set_gw(netif* nif, const ip_addr_t* gw);
void netif_set_up(netif* nif);
void netif_set_down(netif* nif);
void netif_set_link_up(netif* nif);
void netif_set_link_down(netif* nif);
void netif_set_pass_tcp(netif* nif, int on);
void netif_set_pass_udp(netif* nif, int on);
void netif_set_pass_icmp(netif* nif, int on);
void netif_set_default(netif* nif);
// Lets TCP hand the output hook IPv4 packets of up to max bytes, each one a run of full segments of the
// interface MTU that the device splits (segmentation offload); 0 (the default) turns it off. The hook then
// sees TCP packets longer than the MTU that are not fragmented.
void netif_set_gso_max(netif* nif, uint16_t max);
// Leaves the checksum of every TCP segment to the device behind the output hook (sets or clears
// NETIF_F_TCP_CSUM_OFFLOAD): the field then holds the folded pseudo-header sum, as a device that
// checksums from the TCP header on expects. Off by default.
void netif_set_tcp_checksum_offload(netif* nif, int on);
// The TCP checksum field for a segment of len bytes from src to dest on nif: the full checksum, or the
// pseudo-header sum when nif leaves checksums to the device.
uint16_t tcp_checksum_field(const netif* nif, const pbuf* p, uint16_t len, const ip_addr_t* src,
                            const ip_addr_t* dest);
void netif_remove(netif* nif);
netif* netif_find(const char* name);
uint8_t netif_name_to_index(const char* name);
char* netif_index_to_name(uint8_t idx, char* name);
netif* netif_get_by_index(uint8_t idx);
bool netif_match_bound_name(const netif* nif, const char* name);
err_t netif_null_output_ip6(netif* nif, pbuf* p, const ip_addr_t* ipaddr);
void netif_ip6_addr_set(netif* nif, int8_t addr_idx, const ip_addr_t* addr6);
void netif_ip6_addr_set_parts(netif* nif, int8_t addr_idx, uint32_t i0, uint32_t i1, uint32_t i2,
                              uint32_t i3);
void netif_ip6_addr_set_state(netif* nif, int8_t addr_idx, uint8_t state);
int8_t netif_get_ip6_addr_match(const netif* nif, const ip_addr_t* ip6addr);
err_t netif_add_ip6_address(netif* nif, const ip_addr_t* ip6addr, int8_t* chosen_idx);
inline uint8_t netif_get_index(const netif* nif) {
    return static_cast<uint8_t>(nif->num + 1);
}
inline bool netif_is_up(const netif* nif) {
    return (nif->flags & NETIF_F_UP) != 0;
}
inline bool netif_is_link_up(const netif* nif) {
    return (nif->flags & NETIF_F_LINK_UP) != 0;
}
inline bool ip6_addr_isvalid_state(uint8_t state) {
    return (state & IP6_ADDR_VALID) != 0;
}

// Socket options and interface-binding flags of control blocks.
constexpr uint8_t SOF_REUSEADDR = 0x04;
constexpr uint8_t SOF_KEEPALIVE = 0x08;
constexpr uint8_t SOF_BROADCAST = 0x20;

constexpr uint8_t NETIF_BIND_BY_NAME = 0x01;
constexpr uint8_t NETIF_BIND_ANY_SRC = 0x02;
constexpr uint8_t NETIF_BIND_HASHED = 0x04;

// ---------------------------------------------------------------------------------------------------------
// The record of the packet that is climbing the stack (valid only inside one input call).

struct ip_globals {
    netif* current_netif;
    netif* current_input_netif;
    const uint8_t* current_ip4_header;
    const uint8_t* current_ip6_header;
    uint16_t current_ip_header_tot_len;
    ip_addr_t current_iphdr_src;
    ip_addr_t current_iphdr_dest;
};
extern ip_globals ip_data;

// ---------------------------------------------------------------------------------------------------------
// Checksums.

uint16_t inet_chksum(const void* dataptr, uint16_t len);
uint16_t inet_chksum_pbuf(const pbuf* p);
uint16_t inet_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                            const ip_addr_t* dest);
uint16_t ip6_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                           const ip_addr_t* dest);
uint16_t ip_chksum_pseudo(const pbuf* p, uint8_t proto, uint16_t proto_len, const ip_addr_t* src,
                          const ip_addr_t* dest);
uint16_t inet_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                    const ip_addr_t* src, const ip_addr_t* dest);
uint16_t ip6_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                   const ip_addr_t* src, const ip_addr_t* dest);
uint16_t ip_chksum_pseudo_partial(const pbuf* p, uint8_t proto, uint16_t proto_len, uint16_t chksum_len,
                                  const ip_addr_t* src, const ip_addr_t* dest);
// Unfolded one's-complement sum of a buffer (for incremental use).
uint32_t lwip_standard_chksum_acc(const void* dataptr, int len);

// ---------------------------------------------------------------------------------------------------------
// Start-up, clock and the owner's report of orphaned control blocks.

void lwip_init();
uint32_t sys_now();  // monotonic milliseconds, wraps at 32 bits

// A control block that matched a packet but has no receive callback. The stack neither delivers to it nor
// answers on its behalf: the packet goes to the next candidate (another flow block, the listener bound to
// the interface) or is dropped, and the owner is told, which decides whether to remove the block. The hook
// runs after the input walk has finished and may remove the reported block (that one only).
enum class OrphanKind : uint8_t { Raw = 1, Udp = 2 };
using stack_orphan_fn = void (*)(void* arg, OrphanKind kind, void* pcb);
void stack_set_orphan_hook(stack_orphan_fn fn, void* arg);
void stack_report_orphan(OrphanKind kind, void* pcb);

// Byte helpers for wire fields (no alignment assumed).
inline uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t rd32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void wr32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
