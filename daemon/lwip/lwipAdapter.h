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
// buffer, more than kMaxPbufBytes, no memory). The caller frees it.
pbuf* bufferToPbuf(const BufferPtr& buffer);
pbuf* bufferToPbuf(const uint8_t* data, size_t size);

// A new engine buffer holding a copy of the whole chain, or null for an empty
// chain.
BufferPtr pbufToBuffer(const pbuf* chain);

// A new engine buffer holding a copy of the bytes.
BufferPtr bytesToBuffer(const uint8_t* data, size_t size);

}  // namespace zvproxy
