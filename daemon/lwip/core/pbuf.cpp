/*
 * Supplies heap memory for the stack and builds packet buffers on it. Heap blocks and typed
 * elements share one countdown that can force allocations to fail. A packet is a chain of pbuf
 * links: len counts the bytes in a link, tot_len those from that link to the end of its packet,
 * and a next pointer stands for one reference on the following link. Functions that cut, join or
 * trim chains keep these numbers in step, and those that copy or search rely on them. Chains go
 * back through pbuf_free, which picks the release that fits how a link was allocated.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

namespace {

// Adds 3 and clears the low two bits, so 5 becomes 8 and 8 stays 8.
constexpr size_t round4(size_t v) {
    return (v + 3u) & ~size_t{3};
}

// Negative means no limit, 0 makes requests fail, and a positive value is the number of requests
// that may still pass.
int g_failCountdown = -1;
// Counts calls that go on to the heap; pool elements reused by memp_malloc are not included.
uint64_t g_heapAllocations = 0;

bool allocationAllowed() {
    if (g_failCountdown < 0) {
        return true;
    }
    // Stays at 0 instead of counting on to -1, which would lift the limit again.
    if (g_failCountdown == 0) {
        return false;
    }
    --g_failCountdown;
    return true;
}

constexpr size_t kPbufHeader = round4(sizeof(pbuf));

}  // namespace

volatile uint8_t pbuf_free_ooseq_pending = 0;

// With 2, the next two requests pass and later ones fail until this is called again; a negative
// value removes the limit.
void mem_set_fail_after(int successes) {
    g_failCountdown = successes;
}

uint64_t mem_heap_allocations() {
    return g_heapAllocations;
}

void* mem_malloc(size_t size) {
    if (!allocationAllowed()) {
        return nullptr;
    }
    ++g_heapAllocations;
    // malloc(0) may return null, which a caller would take for exhausted memory, so at least one
    // byte is requested.
    return std::malloc(size == 0 ? 1 : size);
}

void* mem_calloc(size_t count, size_t size) {
    if (!allocationAllowed()) {
        return nullptr;
    }
    ++g_heapAllocations;
    return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

void mem_free(void* mem) {
    std::free(mem);
}

// Leaves the block at its full size and address, so pointers into it stay valid.
void* mem_trim(void* mem, size_t) {
    return mem;
}

size_t memp_element_size(int type) {
    switch (type) {
        case MEMP_RAW_PCB:
            return round4(sizeof(raw_pcb));
        case MEMP_UDP_PCB:
            return round4(sizeof(udp_pcb));
        case MEMP_TCP_PCB:
            return round4(sizeof(tcp_pcb));
        case MEMP_TCP_PCB_LISTEN:
            return round4(sizeof(tcp_pcb_listen));
        case MEMP_TCP_SEG:
            return round4(sizeof(tcp_seg));
        case MEMP_REASSDATA:
            return round4(sizeof(ip_reassdata));
        case MEMP_FRAG_PBUF:
            return round4(sizeof(pbuf_custom_ref));
        case MEMP_SYS_TIMEOUT:
            return 32;
        case MEMP_ND6_QUEUE:
            return 32;
        case MEMP_IP6_REASSDATA:
            return 64;
        case MEMP_PBUF:
            return kPbufHeader;
        case MEMP_PBUF_POOL:
            // Header and data share one block, so releasing the pbuf releases its bytes too.
            return kPbufHeader + PBUF_POOL_BUFSIZE;
        default:
            return 0;
    }
}

namespace {

// Pool chains carry every packet the device hands in, one element per 1.5 KiB of a large segment, so
// freed elements are kept for the next packets instead of going back to the heap each time. Per thread,
// as the stack runs on one; bounded, so a burst leaves at most this many behind. Not under the address
// sanitizer, whose use-after-free checks need every element really freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPoolKeep = 0;
#else
constexpr size_t kPoolKeep = 512;
#endif

// Reserving up front means memp_free can add up to kPoolKeep elements without the vector
// reallocating. What is still held goes back to the heap when the thread ends.
struct PoolKeep {
    std::vector<void*> free;
    PoolKeep() { free.reserve(kPoolKeep); }
    ~PoolKeep() {
        for (void* mem : free) {
            std::free(mem);
        }
    }
};

PoolKeep& poolKeep() {
    thread_local PoolKeep keep;
    return keep;
}

}  // namespace

void* memp_malloc(int type) {
    if (type < 0 || type >= MEMP_MAX) {
        return nullptr;
    }
    // Checked before the kept elements are looked at, so a forced failure also hits requests that
    // would need no heap call.
    if (!allocationAllowed()) {
        return nullptr;
    }
    if (kPoolKeep != 0 && type == MEMP_PBUF_POOL) {
        std::vector<void*>& free = poolKeep().free;
        if (!free.empty()) {
            // Takes the element freed last. Its old contents are still there, so the caller must
            // initialise it, as initLink does for a pbuf.
            void* mem = free.back();
            free.pop_back();
            return mem;
        }
    }
    ++g_heapAllocations;
    return std::malloc(memp_element_size(type));
}

// The type must be the one used for memp_malloc: a smaller element passed as MEMP_PBUF_POOL would
// later be handed out as a full pool buffer.
void memp_free(int type, void* mem) {
    if (type < 0 || type >= MEMP_MAX || mem == nullptr) {
        return;
    }
    if (kPoolKeep != 0 && type == MEMP_PBUF_POOL) {
        std::vector<void*>& free = poolKeep().free;
        if (free.size() < kPoolKeep) {
            free.push_back(mem);
            return;
        }
    }
    std::free(mem);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// The single reference set here belongs to the caller. base is the lowest address to which
// addHeader may move the payload back; it is null for references, whose front limit is unknown.
void initLink(pbuf* p, void* payload, uint16_t tot_len, uint16_t len, uint16_t type, uint8_t* base) {
    p->next = nullptr;
    p->payload = payload;
    p->tot_len = tot_len;
    p->len = len;
    p->type_internal = static_cast<uint8_t>(type & 0xFF);
    p->flags = 0;
    p->ref = 1;
    p->if_idx = 0;
    p->mem_base = base;
}

}  // namespace

// The layer's numeric value is the headroom in bytes kept free for headers. If a pool buffer had
// room for 100 bytes and no headroom were asked for, a length of 250 would give links with len
// 100, 100, 50 and tot_len 250, 150, 50.
pbuf* pbuf_alloc(pbuf_layer layer, uint16_t length, pbuf_type type) {
    const uint16_t offset = static_cast<uint16_t>(layer);
    switch (type) {
        case PBUF_REF:
        case PBUF_ROM:
            return pbuf_alloc_reference(nullptr, length, type);
        case PBUF_POOL: {
            pbuf* head = nullptr;
            pbuf* last = nullptr;
            uint16_t remaining = length;
            size_t reserve = round4(offset);
            // A reserve that fills the buffer would leave no room for data, and the loop below
            // could not make progress.
            if (reserve >= PBUF_POOL_BUFSIZE) {
                return nullptr;
            }
            // Runs at least once, so a length of 0 still yields one empty link.
            do {
                auto* q = static_cast<pbuf*>(memp_malloc(MEMP_PBUF_POOL));
                if (q == nullptr) {
                    // Signals that pool memory ran out; pbuf_free_ooseq clears the flag. The links
                    // built so far form a properly ended chain and can be freed as one.
                    pbuf_free_ooseq_pending = 1;
                    if (head != nullptr) {
                        pbuf_free(head);
                    }
                    return nullptr;
                }
                uint8_t* base = reinterpret_cast<uint8_t*>(q) + kPbufHeader;
                size_t room = PBUF_POOL_BUFSIZE - reserve;
                uint16_t qlen = static_cast<uint16_t>(remaining < room ? remaining : room);
                initLink(q, base + reserve, remaining, qlen, PBUF_POOL, base);
                if (head == nullptr) {
                    head = q;
                } else {
                    last->next = q;
                }
                last = q;
                remaining = static_cast<uint16_t>(remaining - qlen);
                // Headers go in front of the first link, so later links use their whole buffer.
                reserve = 0;
            } while (remaining > 0);
            return head;
        }
        case PBUF_RAM: {
            uint16_t payloadLen = static_cast<uint16_t>(round4(offset) + round4(length));
            // The sum was cut to 16 bits, and a wrapped result shows up as smaller than its
            // inputs: length 65534 rounds to 65536, which becomes 0 when there is no offset.
            if (payloadLen < length || payloadLen < offset || round4(length) < length) {
                return nullptr;
            }
            size_t alloc = kPbufHeader + payloadLen;
            auto* p = static_cast<pbuf*>(mem_malloc(alloc));
            if (p == nullptr) {
                return nullptr;
            }
            uint8_t* base = reinterpret_cast<uint8_t*>(p) + kPbufHeader;
            initLink(p, base + round4(offset), length, length, PBUF_RAM, base);
            return p;
        }
        default:
            return nullptr;
    }
}

// Allocates the link alone. The payload stays with its owner and must outlive the pbuf; it may be
// null at first, as when pbuf_alloc calls this.
pbuf* pbuf_alloc_reference(void* payload, uint16_t length, pbuf_type type) {
    if (type != PBUF_REF && type != PBUF_ROM) {
        return nullptr;
    }
    auto* p = static_cast<pbuf*>(memp_malloc(MEMP_PBUF));
    if (p == nullptr) {
        return nullptr;
    }
    initLink(p, payload, length, length, type, nullptr);
    return p;
}

// Sets up a link in memory the caller owns, provided that headroom plus length fit in
// payload_mem_len. The flag makes pbuf_free call custom_free_function, which is not set here and
// must be in place before the last reference goes.
pbuf* pbuf_alloced_custom(pbuf_layer layer, uint16_t length, pbuf_type type, pbuf_custom* p,
                          void* payload_mem, uint16_t payload_mem_len) {
    size_t offset = round4(static_cast<uint16_t>(layer));
    if (p == nullptr || offset + length > payload_mem_len) {
        return nullptr;
    }
    uint8_t* base = static_cast<uint8_t*>(payload_mem);
    void* payload = base != nullptr ? base + offset : nullptr;
    initLink(&p->pbuf, payload, length, length, type, base);
    p->pbuf.flags = PBUF_FLAG_IS_CUSTOM;
    return &p->pbuf;
}

// Drops one reference on the head and moves on to the next link only if that was the last one. For
// A, B, C with counts 1, 2, 1, A is released, B falls to 1, B and C stay, and the result is 1.
uint8_t pbuf_free(pbuf* p) {
    uint8_t count = 0;
    while (p != nullptr) {
        if (p->ref == 0) {
            // A chain freed twice: stop rather than corrupt the heap.
            return count;
        }
        uint8_t ref = --p->ref;
        if (ref != 0) {
            break;
        }
        // Read before the release below, after which p may no longer be touched.
        pbuf* q = p->next;
        if ((p->flags & PBUF_FLAG_IS_CUSTOM) != 0) {
            // The cast relies on the pbuf being the first member of pbuf_custom.
            reinterpret_cast<pbuf_custom*>(p)->custom_free_function(p);
        } else {
            switch (p->type_internal & PBUF_TYPE_ORIGIN_MASK) {
                case PBUF_ORIGIN_POOL:
                    memp_free(MEMP_PBUF_POOL, p);
                    break;
                case PBUF_ORIGIN_MEMP_PBUF:
                    memp_free(MEMP_PBUF, p);
                    break;
                default:
                    mem_free(p);
                    break;
            }
        }
        ++count;
        p = q;
    }
    return count;
}

void pbuf_ref(pbuf* p) {
    // Stops at 255, the largest count that the eight-bit value in pbuf_free can hold.
    if (p != nullptr && p->ref < 255) {
        ++p->ref;
    }
}

uint16_t pbuf_clen(const pbuf* p) {
    uint16_t n = 0;
    for (; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

// Shortens a chain and ignores requests to grow it. Cutting links of 100, 100, 50 to 120 gives
// shrink 130: the first keeps len 100 with tot_len 120, the second gets 20 for both, and the third
// is freed.
void pbuf_realloc(pbuf* p, uint16_t new_len) {
    if (p == nullptr || new_len >= p->tot_len) {
        return;
    }
    int shrink = p->tot_len - new_len;
    uint16_t rem = new_len;
    pbuf* q = p;
    while (rem > q->len) {
        rem = static_cast<uint16_t>(rem - q->len);
        q->tot_len = static_cast<uint16_t>(q->tot_len - shrink);
        q = q->next;
    }
    q->len = rem;
    q->tot_len = rem;
    if (q->next != nullptr) {
        // Gives up this chain's reference, so a tail that someone else also holds survives.
        pbuf_free(q->next);
    }
    q->next = nullptr;
}

namespace {

// Returns 0 on success, or 1 with the pbuf unchanged. Adjusting the first link is enough, because
// tot_len in later links doesn't count bytes in front of them.
uint8_t addHeader(pbuf* p, size_t inc, bool force) {
    if (p == nullptr || inc > 0xFFFF) {
        return 1;
    }
    if (inc == 0) {
        return 0;
    }
    if (static_cast<size_t>(p->tot_len) + inc > 0xFFFF) {
        return 1;
    }
    uint8_t* payload = static_cast<uint8_t*>(p->payload);
    // Payload and header share a block here, so the headroom can be measured: with 16 bytes in
    // front, a request for 20 is refused, even when forced.
    if ((p->type_internal & PBUF_TYPE_FLAG_DATA_CONTIGUOUS) != 0) {
        if (p->mem_base == nullptr || payload == nullptr ||
            static_cast<size_t>(payload - p->mem_base) < inc) {
            return 1;
        }
    } else if (!force || payload == nullptr) {
        // For referenced memory the headroom can't be checked. With force, the caller vouches that
        // the bytes in front exist, as raw_input does when it puts back a header it has just
        // hidden.
        return 1;
    }
    p->payload = payload - inc;
    p->len = static_cast<uint16_t>(p->len + inc);
    p->tot_len = static_cast<uint16_t>(p->tot_len + inc);
    return 0;
}

}  // namespace

uint8_t pbuf_add_header(pbuf* p, size_t inc) {
    return addHeader(p, inc, false);
}
uint8_t pbuf_add_header_force(pbuf* p, size_t inc) {
    return addHeader(p, inc, true);
}

// Hides bytes by moving the payload pointer, so they can be exposed again later. The size must fit
// in the first link, however long the chain is.
uint8_t pbuf_remove_header(pbuf* p, size_t size) {
    if (p == nullptr || size > 0xFFFF) {
        return 1;
    }
    if (size == 0) {
        return 0;
    }
    if (size > p->len) {
        return 1;
    }
    p->payload = static_cast<uint8_t*>(p->payload) + size;
    p->len = static_cast<uint16_t>(p->len - size);
    p->tot_len = static_cast<uint16_t>(p->tot_len - size);
    return 0;
}

// A positive inc exposes bytes in front and a negative one hides them. The negation is done in
// int, so -32768 correctly becomes 32768.
uint8_t pbuf_header(pbuf* p, int16_t inc) {
    if (inc < 0) {
        return pbuf_remove_header(p, static_cast<size_t>(-inc));
    }
    return pbuf_add_header(p, static_cast<size_t>(inc));
}

uint8_t pbuf_header_force(pbuf* p, int16_t inc) {
    if (inc < 0) {
        return pbuf_remove_header(p, static_cast<size_t>(-inc));
    }
    return pbuf_add_header_force(p, static_cast<size_t>(inc));
}

// Removes bytes across links. Taking 50 from links of 40, 40, 40 frees the first and trims the
// second to 30. The caller must go on with the returned head, which is null once the chain is used
// up.
pbuf* pbuf_free_header(pbuf* q, uint16_t size) {
    pbuf* p = q;
    uint16_t free_left = size;
    while (free_left > 0 && p != nullptr) {
        if (free_left >= p->len) {
            pbuf* f = p;
            free_left = static_cast<uint16_t>(free_left - p->len);
            p = p->next;
            // Detached first, or pbuf_free would run on into the links that are to be kept.
            f->next = nullptr;
            pbuf_free(f);
        } else {
            pbuf_remove_header(p, free_left);
            free_left = 0;
        }
    }
    return p;
}

// Takes over the caller's reference on tail. Links of 10 and 20 have tot_len 30 and 20; adding a
// tail of 5 makes them 35 and 25.
void pbuf_cat(pbuf* head, pbuf* tail) {
    if (head == nullptr || tail == nullptr) {
        return;
    }
    pbuf* p = head;
    for (; p->next != nullptr; p = p->next) {
        p->tot_len = static_cast<uint16_t>(p->tot_len + tail->tot_len);
    }
    // The loop stops at the last link without updating it, so its total is raised here.
    p->tot_len = static_cast<uint16_t>(p->tot_len + tail->tot_len);
    p->next = tail;
}

// The extra reference leaves the caller with its own hold on tail, which it must still free.
void pbuf_chain(pbuf* head, pbuf* tail) {
    pbuf_cat(head, tail);
    pbuf_ref(tail);
}

// Cuts p, which must not be null, off from its successors and drops the reference p held on them.
// Returns the rest if somebody else still holds it, otherwise null.
pbuf* pbuf_dechain(pbuf* p) {
    pbuf* q = p->next;
    if (q == nullptr) {
        return nullptr;
    }
    q->tot_len = static_cast<uint16_t>(p->tot_len - p->len);
    p->next = nullptr;
    p->tot_len = p->len;
    uint8_t gone = pbuf_free(q);
    return gone > 0 ? nullptr : q;
}

// Walks both chains at once and copies the smaller remainder each time, so link sizes may differ.
// From 100, 50 into 60, 90 it copies 60, 40 and 50 bytes.
err_t pbuf_copy(pbuf* p_to, const pbuf* p_from) {
    if (p_to == nullptr || p_from == nullptr) {
        return ERR_ARG;
    }
    if (p_to->tot_len < p_from->tot_len) {
        return ERR_ARG;
    }
    size_t offTo = 0;
    size_t offFrom = 0;
    while (p_from != nullptr && p_to != nullptr) {
        size_t n = p_to->len - offTo;
        if (n > static_cast<size_t>(p_from->len - offFrom)) {
            n = p_from->len - offFrom;
        }
        if (n > 0) {
            std::memcpy(static_cast<uint8_t*>(p_to->payload) + offTo,
                        static_cast<const uint8_t*>(p_from->payload) + offFrom, n);
        }
        offTo += n;
        offFrom += n;
        if (offFrom >= p_from->len) {
            // A link with len equal to tot_len ends its packet. A successor after it means a queue
            // of packets, which is refused, though earlier bytes have been copied by then.
            if (p_from->len == p_from->tot_len && p_from->next != nullptr) {
                return ERR_VAL;
            }
            offFrom = 0;
            p_from = p_from->next;
        }
        if (offTo >= p_to->len) {
            if (p_to->len == p_to->tot_len && p_to->next != nullptr) {
                return ERR_VAL;
            }
            offTo = 0;
            p_to = p_to->next;
        }
    }
    // Empty links left at the end of the source carry no data and must not turn a complete copy
    // into an error.
    while (p_from != nullptr && p_from->len == 0) {
        p_from = p_from->next;
    }
    return p_from == nullptr ? ERR_OK : ERR_ARG;
}

// Returns the number of bytes copied, which is below len if the chain ends first. With links of 10
// and 20, offset 15 skips the first link and starts at byte 5 of the second.
uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, uint16_t len, uint16_t offset) {
    if (p == nullptr || dataptr == nullptr) {
        return 0;
    }
    uint16_t copied = 0;
    auto* out = static_cast<uint8_t*>(dataptr);
    for (; p != nullptr && len != 0; p = p->next) {
        if (offset != 0 && offset >= p->len) {
            offset = static_cast<uint16_t>(offset - p->len);
            continue;
        }
        uint16_t n = static_cast<uint16_t>(p->len - offset);
        if (n > len) {
            n = len;
        }
        std::memcpy(out + copied, static_cast<const uint8_t*>(p->payload) + offset, n);
        copied = static_cast<uint16_t>(copied + n);
        len = static_cast<uint16_t>(len - n);
        offset = 0;
    }
    return copied;
}

// If the range lies within one link, the result points into the pbuf itself and is valid only as
// long as that link. Otherwise the bytes are gathered in buffer, so callers must use the returned
// pointer.
void* pbuf_get_contiguous(const pbuf* p, void* buffer, size_t bufsize, uint16_t len, uint16_t offset) {
    if (p == nullptr || buffer == nullptr || bufsize < len) {
        return nullptr;
    }
    uint16_t out_offset = 0;
    const pbuf* q = pbuf_skip(const_cast<pbuf*>(p), offset, &out_offset);
    if (q == nullptr) {
        return nullptr;
    }
    if (q->len >= out_offset + len) {
        return static_cast<uint8_t*>(q->payload) + out_offset;
    }
    uint16_t n = pbuf_copy_partial(q, buffer, len, out_offset);
    return n == len ? buffer : nullptr;
}

err_t pbuf_take(pbuf* buf, const void* dataptr, uint16_t len) {
    if (buf == nullptr || (dataptr == nullptr && len != 0)) {
        return ERR_ARG;
    }
    // Tested before any byte is written, so a chain that is too short stays unchanged.
    if (buf->tot_len < len) {
        return ERR_MEM;
    }
    const auto* src = static_cast<const uint8_t*>(dataptr);
    size_t done = 0;
    for (pbuf* p = buf; done < len && p != nullptr; p = p->next) {
        size_t n = p->len;
        if (n > len - done) {
            n = len - done;
        }
        std::memcpy(p->payload, src + done, n);
        done += n;
    }
    return done == len ? ERR_OK : ERR_MEM;
}

err_t pbuf_take_at(pbuf* buf, const void* dataptr, uint16_t len, uint16_t offset) {
    uint16_t target_offset = 0;
    pbuf* q = pbuf_skip(buf, offset, &target_offset);
    // q->tot_len counts from q onwards, so it is compared with the offset inside q, not the
    // original one.
    if (q == nullptr || q->tot_len < target_offset + len) {
        return ERR_MEM;
    }
    const auto* src = static_cast<const uint8_t*>(dataptr);
    uint16_t remaining = len;
    uint16_t first = static_cast<uint16_t>(q->len - target_offset);
    if (first > remaining) {
        first = remaining;
    }
    std::memcpy(static_cast<uint8_t*>(q->payload) + target_offset, src, first);
    remaining = static_cast<uint16_t>(remaining - first);
    if (remaining > 0) {
        return pbuf_take(q->next, src + first, remaining);
    }
    return ERR_OK;
}

// Finds the link holding the byte at in_offset. With links of 10 and 20, offset 10 gives the
// second link at 0, and 30 gives null. Empty links are passed over, so a link returned here has
// len above the offset.
pbuf* pbuf_skip(pbuf* in, uint16_t in_offset, uint16_t* out_offset) {
    uint16_t offset_left = in_offset;
    pbuf* q = in;
    while (q != nullptr && q->len <= offset_left) {
        offset_left = static_cast<uint16_t>(offset_left - q->len);
        q = q->next;
    }
    if (out_offset != nullptr) {
        *out_offset = offset_left;
    }
    return q;
}

int pbuf_try_get_at(const pbuf* p, uint16_t offset) {
    uint16_t q_idx = 0;
    const pbuf* q = pbuf_skip(const_cast<pbuf*>(p), offset, &q_idx);
    if (q != nullptr && q->len > q_idx) {
        return static_cast<const uint8_t*>(q->payload)[q_idx];
    }
    return -1;
}

// Yields 0 past the end as well; pbuf_try_get_at tells the two cases apart with -1.
uint8_t pbuf_get_at(const pbuf* p, uint16_t offset) {
    int r = pbuf_try_get_at(p, offset);
    return r >= 0 ? static_cast<uint8_t>(r) : 0;
}

void pbuf_put_at(pbuf* p, uint16_t offset, uint8_t data) {
    uint16_t q_idx = 0;
    pbuf* q = pbuf_skip(p, offset, &q_idx);
    if (q != nullptr && q->len > q_idx) {
        static_cast<uint8_t*>(q->payload)[q_idx] = data;
    }
}

// Returns 0 for a match, otherwise the index of the first difference plus one: "abcd" against
// "abxd" gives 3. A chain that ends early counts as a difference. 0xFFFF means the offset lies
// past the end.
uint16_t pbuf_memcmp(const pbuf* p, uint16_t offset, const void* s2, uint16_t n) {
    uint16_t start = offset;
    const pbuf* q = p;
    while (q != nullptr && q->len <= start) {
        start = static_cast<uint16_t>(start - q->len);
        q = q->next;
    }
    if (q == nullptr) {
        return 0xFFFF;
    }
    for (uint16_t i = 0; i < n; i++) {
        int a = pbuf_try_get_at(q, static_cast<uint16_t>(start + i));
        uint8_t b = static_cast<const uint8_t*>(s2)[i];
        if (a < 0 || static_cast<uint8_t>(a) != b) {
            return static_cast<uint16_t>(i + 1 > 0xFFFE ? 0xFFFE : i + 1);
        }
    }
    return 0;
}

uint16_t pbuf_memfind(const pbuf* p, const void* mem, uint16_t mem_len, uint16_t start_offset) {
    if (p == nullptr || mem_len == 0 || p->tot_len < mem_len) {
        return 0xFFFF;
    }
    // Last position where mem still fits: 6 for 10 bytes and a pattern of 4. As mem_len is at
    // least 1, this stays below 0xFFFF, which can therefore mean not found.
    uint16_t max_cmp_start = static_cast<uint16_t>(p->tot_len - mem_len);
    for (uint32_t i = start_offset; i <= max_cmp_start; i++) {
        if (pbuf_memcmp(p, static_cast<uint16_t>(i), mem, mem_len) == 0) {
            return static_cast<uint16_t>(i);
        }
    }
    return 0xFFFF;
}

// Matches the text without its terminating zero. An empty text is reported as not found.
uint16_t pbuf_strstr(const pbuf* p, const char* substr) {
    if (substr == nullptr || substr[0] == 0 || p == nullptr || p->tot_len == 0xFFFF) {
        return 0xFFFF;
    }
    size_t n = std::strlen(substr);
    if (n >= 0xFFFF) {
        return 0xFFFF;
    }
    return pbuf_memfind(p, substr, static_cast<uint16_t>(n), 0);
}

// p must not be null, and type must bring its own storage, since the reference types start with a
// null payload. The caller's reference on p is untouched.
pbuf* pbuf_clone(pbuf_layer layer, pbuf_type type, pbuf* p) {
    pbuf* q = pbuf_alloc(layer, p->tot_len, type);
    if (q == nullptr) {
        return nullptr;
    }
    if (pbuf_copy(q, p) != ERR_OK) {
        pbuf_free(q);
        return nullptr;
    }
    return q;
}

// On success the caller's reference on p is used up and a single link returned. If memory runs
// out, p itself comes back, so the result may still be a chain.
pbuf* pbuf_coalesce(pbuf* p, pbuf_layer layer) {
    if (p->next == nullptr) {
        return p;
    }
    pbuf* q = pbuf_clone(layer, PBUF_RAM, p);
    if (q == nullptr) {
        return p;
    }
    pbuf_free(p);
    return q;
}

void pbuf_free_ooseq() {
    pbuf_free_ooseq_pending = 0;
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->ooseq != nullptr) {
            tcp_free_ooseq(pcb);
            // Stops after one connection, so one call gives up the out-of-order data of a single
            // pcb.
            return;
        }
    }
}
