#pragma once

// Copies between the stack's packet buffer chains and the engine's
// reference-counted buffers, shared by the flow endpoints and the packet path.

#include <cstddef>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/packetPieces.h"
#include "daemon/lwip/core/lwipBase.h"

namespace zvproxy {

// The most the stack can carry in one chain.
inline constexpr size_t kMaxPbufBytes = 0xFFFF;

// A new pool chain holding a copy of the buffer's bytes, or null (empty
// buffer, more than kMaxPbufBytes, no memory), with room in front for the
// headers of `layer` so that sending it adds no link of its own. The caller
// frees it.
pbuf* bufferToPbuf(const BufferPtr& buffer, pbuf_layer layer = PBUF_RAW);
pbuf* bufferToPbuf(const uint8_t* data, size_t size, pbuf_layer layer = PBUF_RAW);

// A new engine buffer holding a copy of the whole chain, or null for an empty
// chain.
BufferPtr pbufToBuffer(const pbuf* chain);
// The same copy in a buffer taken from `slot` (see slotSizedBuffer).
BufferPtr pbufToBuffer(const pbuf* chain, BufferPtr& slot);

// A new engine buffer holding a copy of the bytes.
BufferPtr bytesToBuffer(const uint8_t* data, size_t size);

// A single-link chain whose payload is the packet's own bytes, not a copy: the
// chain keeps the buffer until the stack frees it, so the caller must not write
// into the packet afterwards. Null when the packet is empty or too large for a
// chain, or no memory.
pbuf* packetPbuf(BufferPtr packet);
// The buffer under a chain made by packetPbuf, cut to the chain's bytes, when
// the chain is that one link and no one else holds it; null otherwise (the
// caller copies). The chain keeps its own reference: a chain the stack is
// given back still reads the same bytes.
BufferPtr packetOfPbuf(const pbuf* chain);

// A link over size bytes at data, which lie in buffer's storage, that holds the buffer until the stack
// frees the link; the bytes must not change while it lives. Null when the bytes are not the buffer's, size
// is 0 or there is no memory.
pbuf* lentPbuf(const BufferPtr& buffer, const uint8_t* data, uint16_t size);
// The links of an IPv4 TCP packet from the stack as pieces, without a copy: true when the first link holds
// the whole IP and TCP header and the chain has at most PacketPieces::kMax links with data; false (out
// untouched to be relied on) for anything else, which is then copied whole.
bool tcpPacketPieces(pbuf* chain, PacketPieces& out);
// lentPbuf as the stack's lend function (tcp_write_lent): owner is the BufferAllocated.
pbuf* lendBufferBytes(void* owner, const uint8_t* data, uint16_t size);

}  // namespace zvproxy
