#include "daemon/lwip/lwipAdapter.h"

#include <cstring>
#include <new>

#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"
#include "daemon/lwip/core/ip.h"

namespace zvproxy {

pbuf* bufferToPbuf(const BufferPtr& buffer, pbuf_layer layer) {
    if (!buffer) {
        PLOG_ERROR("allocate pbuffer failed buffer size is zero");
        return nullptr;
    }
    return bufferToPbuf(buffer->c_data(), buffer->size(), layer);
}

pbuf* bufferToPbuf(const uint8_t* data, size_t size, pbuf_layer layer) {
    if (size == 0 || data == nullptr) {
        PLOG_ERROR("allocate pbuffer failed buffer size is zero");
        return nullptr;
    }
    if (size > kMaxPbufBytes) {
        // The stack counts in 16 bits: a larger buffer would be cut short.
        PLOG_ERROR("buffer of %zu bytes does not fit a pbuffer, dropped", size);
        return nullptr;
    }
    const auto length = static_cast<uint16_t>(size);
    pbuf* chain = pbuf_alloc(layer, length, PBUF_POOL);
    if (chain == nullptr) {
        PLOG_ERROR("pbuf_alloc size:%u failed ", static_cast<unsigned>(length));
        return nullptr;
    }
    if (pbuf_take(chain, data, length) != ERR_OK) {
        PLOG_ERROR("write data to pbuffer size:%u failed", static_cast<unsigned>(length));
        pbuf_free(chain);
        return nullptr;
    }
    return chain;
}

namespace {

BufferPtr copyChain(const pbuf* chain, BufferPtr buffer) {
    if (!buffer) {
        PLOG_ERROR("allocate buffer failed length:%u", static_cast<unsigned>(chain->len));
        return BufferPtr();
    }
    const uint16_t copied = pbuf_copy_partial(chain, buffer->write_alloc(chain->tot_len), chain->tot_len, 0);
    if (copied != chain->tot_len) {
        // A chain shorter than its own total: keep only what is really there.
        buffer->set_size(copied);
    }
    return buffer;
}

}  // namespace

BufferPtr pbufToBuffer(const pbuf* chain) {
    if (chain == nullptr || chain->tot_len == 0) {
        PLOG_ERROR("allocate buffer failed pbuffer length is zero");
        return BufferPtr();
    }
    return copyChain(chain, newSizedBuffer(BufferManager::getFrame(), chain->tot_len));
}

BufferPtr pbufToBuffer(const pbuf* chain, BufferPtr& slot) {
    if (chain == nullptr || chain->tot_len == 0) {
        PLOG_ERROR("allocate buffer failed pbuffer length is zero");
        return BufferPtr();
    }
    return copyChain(chain, slotSizedBuffer(slot, chain->tot_len));
}

BufferPtr bytesToBuffer(const uint8_t* data, size_t size) {
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(size));
    if (size != 0) {
        std::memcpy(buffer->write_alloc(size), data, size);
    }
    return buffer;
}

namespace {

// A packet lent to the stack: the stack sees the link, the buffer lives as
// long as the link.
struct PacketLink : pbuf_custom {
    BufferPtr packet;
};

void freePacketLink(pbuf* p) {
    delete static_cast<PacketLink*>(reinterpret_cast<pbuf_custom*>(p));
}

// Its own free function, so that packetOfPbuf never takes a lent slice for a whole device packet.
void freeLentLink(pbuf* p) {
    delete static_cast<PacketLink*>(reinterpret_cast<pbuf_custom*>(p));
}

}  // namespace

pbuf* packetPbuf(BufferPtr packet) {
    if (!packet || packet->empty() || packet->size() > kMaxPbufBytes) {
        return nullptr;
    }
    auto* link = new (std::nothrow) PacketLink();
    if (link == nullptr) {
        return nullptr;
    }
    link->custom_free_function = &freePacketLink;
    const auto length = static_cast<uint16_t>(packet->size());
    // Contiguous, so a header put back in front stays within the packet.
    pbuf* p = pbuf_alloced_custom(PBUF_RAW, length, PBUF_RAM, link, packet->data(), length);
    if (p == nullptr) {
        delete link;
        return nullptr;
    }
    link->packet = std::move(packet);
    return p;
}

BufferPtr packetOfPbuf(const pbuf* chain) {
    if (chain == nullptr || chain->next != nullptr || chain->ref != 1 || chain->len == 0 ||
        (chain->flags & PBUF_FLAG_IS_CUSTOM) == 0) {
        return BufferPtr();
    }
    const auto* custom = reinterpret_cast<const pbuf_custom*>(chain);
    if (custom->custom_free_function != &freePacketLink) {
        return BufferPtr();
    }
    BufferPtr packet = static_cast<const PacketLink*>(custom)->packet;
    if (!packet) {
        return BufferPtr();
    }
    // The stack only ever takes bytes off the front of what it was given, so
    // its payload lies at or after the buffer's current start.
    const auto* payload = static_cast<const uint8_t*>(chain->payload);
    const uint8_t* start = packet->c_data();
    if (payload < start || static_cast<size_t>(payload - start) + chain->len > packet->size()) {
        return BufferPtr();
    }
    packet->advance(static_cast<size_t>(payload - start));
    packet->set_size(chain->len);
    return packet;
}

pbuf* lentPbuf(const BufferPtr& buffer, const uint8_t* data, uint16_t size) {
    if (!buffer || size == 0 || data < buffer->c_data_raw() ||
        data + size > buffer->c_data_raw() + buffer->capacity()) {
        return nullptr;
    }
    auto* link = new (std::nothrow) PacketLink();
    if (link == nullptr) {
        return nullptr;
    }
    link->custom_free_function = &freeLentLink;
    // Only ever the tail of a chain: no header goes in front of it.
    pbuf* p = pbuf_alloced_custom(PBUF_RAW, size, PBUF_REF, link, const_cast<uint8_t*>(data), size);
    if (p == nullptr) {
        delete link;
        return nullptr;
    }
    link->packet = buffer;
    return p;
}

pbuf* lendBufferBytes(void* owner, const uint8_t* data, uint16_t size) {
    return lentPbuf(BufferPtr(static_cast<BufferAllocated*>(owner)), data, size);
}

bool tcpPacketPieces(pbuf* chain, PacketPieces& out) {
    if (chain == nullptr || chain->len < 20) {
        return false;
    }
    auto* head = static_cast<uint8_t*>(chain->payload);
    const size_t ihl = (head[0] & 0x0Fu) * 4u;
    if ((head[0] >> 4) != 4 || head[9] != IP_PROTO_TCP || ihl < 20 || chain->len < ihl + 20 ||
        chain->len < ihl + (head[ihl + 12] >> 4) * 4u) {
        return false;
    }
    out.count = 0;
    out.total = 0;
    for (pbuf* q = chain; q != nullptr; q = q->next) {
        if (q->len == 0) {
            continue;
        }
        if (out.count == PacketPieces::kMax) {
            return false;
        }
        out.pieces[out.count++] = std::span<uint8_t>(static_cast<uint8_t*>(q->payload), q->len);
        out.total += q->len;
    }
    return out.total == chain->tot_len;
}

}  // namespace zvproxy
