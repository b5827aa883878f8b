#pragma once

// Copies between the stack's packet buffer chains and the engine's
// reference-counted buffers, shared by the flow endpoints and the packet path.

#include <cstddef>

#include "daemon/common/bufferAllocatedType.h"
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

}  // namespace zvproxy
