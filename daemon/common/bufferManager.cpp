/*
 * Builds empty packet buffers laid out by a Frame: storage is made first, then the head room is
 * opened in front of the data. The FramePtr and BufferManager overloads forward to the Frame ones,
 * while slotSizedBuffer takes its layout from the process-wide manager and reuses one buffer
 * across calls.
 */
#include "daemon/common/bufferManager.h"

#include <algorithm>

namespace zvproxy {

namespace {
constexpr uint64_t kEngineTunMtu = 1500;
constexpr uint64_t kEngineControlPayload = 65535;
}  // namespace

BufferManager::BufferManager() : frame(frameInit(true, kEngineTunMtu, kEngineControlPayload)) {}

BufferManager& BufferManager::getFrame() {
    static BufferManager manager;
    return manager;
}

BufferPtr newFrameBuffer(const Frame& frame) {
    const FrameContext& context = frame[kFrameNewBufferContext];
    BufferPtr buffer(new BufferAllocated());
    buffer->init(context.adjustedCapacity, context.bufferFlags);
    // The head room depends on the storage address, so init() must run first.
    buffer->set_headroom(context.actualHeadroom(buffer->c_data_raw()));
    return buffer;
}

BufferPtr newFrameBuffer(const FramePtr& frame) {
    return newFrameBuffer(*frame);
}

BufferPtr newFrameBuffer(const BufferManager& manager) {
    return newFrameBuffer(*manager.frame);
}

BufferPtr newSizedBuffer(const Frame& frame, uint32_t size) {
    const FrameContext& context = frame[kFrameReadContext];
    uint64_t headroom = context.actualHeadroom(nullptr);
    BufferPtr buffer(new BufferAllocated());
    buffer->init(headroom + size, 0);
    buffer->set_headroom(headroom);
    return buffer;
}

BufferPtr slotSizedBuffer(BufferPtr& slot, uint32_t size) {
    const Frame& frame = *BufferManager::getFrame().frame;
    if (size > kSlotBufferMost) {
        return newSizedBuffer(frame, size);
    }
    const uint64_t headroom = frame[kFrameReadContext].actualHeadroom(nullptr);
    // A count above 1 means an earlier caller still holds the buffer; it keeps it and the slot
    // gets another.
    if (!slot || slot->use_count() != 1 || slot->capacity() < headroom + size) {
        slot.reset(new BufferAllocated());
        // A request for 100 still gets kSlotBufferRoom, so later ones up to 2048 fit without
        // reallocating.
        slot->init(headroom + std::max(size, kSlotBufferRoom), 0);
    } else {
        // Passing the current capacity keeps the storage and only resets offset, size and flags.
        slot->init(slot->capacity(), 0);
    }
    slot->set_headroom(headroom);
    return slot;
}

BufferPtr newSizedBuffer(const FramePtr& frame, uint32_t size) {
    return newSizedBuffer(*frame, size);
}

BufferPtr newSizedBuffer(const BufferManager& manager, uint32_t size) {
    return newSizedBuffer(*manager.frame, size);
}

}  // namespace zvproxy
