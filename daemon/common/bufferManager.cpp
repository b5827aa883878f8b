#include "daemon/common/bufferManager.h"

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

BufferPtr newSizedBuffer(const FramePtr& frame, uint32_t size) {
    return newSizedBuffer(*frame, size);
}

BufferPtr newSizedBuffer(const BufferManager& manager, uint32_t size) {
    return newSizedBuffer(*manager.frame, size);
}

}  // namespace zvproxy
