#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/rc.h"

namespace zvproxy {

// One row of buffer geometry: how much head room, data room and tail room a
// buffer made for this use gets, and which byte must be aligned.
struct FrameContext {
    uint64_t headroom = 0;
    uint64_t payload = 0;
    uint64_t tailroom = 0;
    uint64_t alignAdjust = 0;  // bytes of prefix before the byte that must be aligned
    uint64_t alignBlock = 1;   // a power of two
    uint32_t bufferFlags = 0;
    uint64_t adjustedHeadroom = 0;
    uint64_t adjustedCapacity = 0;

    FrameContext() = default;
    FrameContext(uint64_t headroom, uint64_t payload, uint64_t tailroom, uint64_t alignAdjust,
                 uint64_t alignBlock, uint32_t bufferFlags);

    // The head room for storage at address storage: the smallest value not
    // below headroom that puts storage + value + alignAdjust on an alignBlock
    // boundary.
    uint64_t actualHeadroom(const void* storage) const;

    // Readies a reused buffer for this context: storage of at least
    // adjustedCapacity, offset at the aligned head room, no data.
    void prepare(BufferAllocated& buffer) const;
    // A new buffer prepared for this context.
    BufferPtr alloc() const;
};

// The 18 geometry rows that the engine's buffers are made from. The count is
// plain: a frame is built once, then only read.
class Frame : public RC<thread_unsafe_refcount> {
  public:
    static constexpr size_t kContexts = 18;
    static constexpr uint32_t kAllContexts = (1u << kContexts) - 1;

    Frame() = default;
    ~Frame() override = default;

    // Out-of-range indices throw std::out_of_range.
    FrameContext& operator[](size_t index);
    const FrameContext& operator[](size_t index) const;
    size_t size() const { return kContexts; }

    // Raises the adjustedCapacity of every context whose bit is set in mask to
    // the largest adjustedCapacity among them, so a buffer made for one of
    // them can be reused for any other without reallocation.
    void equalizeCapacity(uint32_t mask);

  private:
    std::array<FrameContext, kContexts> m_contexts{};
};

using FramePtr = RCPtr<Frame>;

// Uses of the contexts that the engine relies on.
inline constexpr size_t kFrameNewBufferContext = 4;  // newFrameBuffer()
inline constexpr size_t kFrameReadContext = 6;       // reused receive buffers, newSizedBuffer()
inline constexpr size_t kFrameControlContext = 8;    // payload capped by the control payload

// Builds the engine's geometry: payload max(2048, tunMtu + 512), 512 bytes of
// head and tail room, 16-byte alignment; contexts 4 and 5 align the byte after
// a 1- and 3-byte prefix when alignAdjustOn; context 16 holds four payloads,
// context 17 nothing; every capacity is then equalised.
FramePtr frameInit(bool alignAdjustOn, uint64_t tunMtu, uint64_t controlPayload);

}  // namespace zvproxy
