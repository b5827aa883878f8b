/*
 * Works out buffer sizes and alignment and prepares buffers to match. frameInit fills the table of
 * contexts, and equalizeCapacity then gives them one common capacity; after that, prepare or alloc
 * on a context sizes a buffer and offsets its data to the aligned position.
 */
#include "daemon/common/frame.h"

#include <algorithm>
#include <stdexcept>

namespace zvproxy {

// The extra alignBlock in the capacity covers the padding of up to alignBlock - 1 bytes that
// actualHeadroom may add: 512 + 2048 + 512 + 16 = 3088.
FrameContext::FrameContext(uint64_t headroom, uint64_t payload, uint64_t tailroom, uint64_t alignAdjust,
                           uint64_t alignBlock, uint32_t bufferFlags)
    : headroom(headroom),
      payload(payload),
      tailroom(tailroom),
      alignAdjust(alignAdjust),
      alignBlock(alignBlock),
      bufferFlags(bufferFlags),
      adjustedHeadroom(headroom + alignBlock),
      adjustedCapacity(headroom + payload + tailroom + alignBlock) {}

// With headroom 512, alignAdjust 1, alignBlock 16 and storage at 4104, the sum 4617 is 9 past a
// multiple of 16, so 7 is added and the result is 519. The mask works only for a power of two.
uint64_t FrameContext::actualHeadroom(const void* storage) const {
    uint64_t address = reinterpret_cast<uintptr_t>(storage);
    // Unsigned negation: the distance up to the next multiple of alignBlock.
    return headroom + ((alignBlock - 1) & (0 - (address + headroom + alignAdjust)));
}

void FrameContext::prepare(BufferAllocated& buffer) const {
    // The storage must be in place first, since the head room depends on its address.
    buffer.reset(adjustedCapacity, bufferFlags);
    buffer.set_headroom(actualHeadroom(buffer.c_data_raw()));
}

BufferPtr FrameContext::alloc() const {
    BufferPtr buffer(new BufferAllocated());
    prepare(*buffer);
    return buffer;
}

FrameContext& Frame::operator[](size_t index) {
    return m_contexts.at(index);
}

const FrameContext& Frame::operator[](size_t index) const {
    return m_contexts.at(index);
}

void Frame::equalizeCapacity(uint32_t mask) {
    uint64_t largest = 0;
    for (size_t i = 0; i < kContexts; ++i) {
        if ((mask & (1u << i)) != 0) {
            largest = std::max(largest, m_contexts[i].adjustedCapacity);
        }
    }
    for (size_t i = 0; i < kContexts; ++i) {
        if ((mask & (1u << i)) != 0) {
            m_contexts[i].adjustedCapacity = largest;
        }
    }
}

FramePtr frameInit(bool alignAdjustOn, uint64_t tunMtu, uint64_t controlPayload) {
    constexpr uint64_t kRoom = 512;
    constexpr uint64_t kMinPayload = 2048;
    constexpr uint64_t kAlign = 16;
    // Clamped so that an absurd MTU cannot wrap the sums below into a small payload.
    uint64_t wanted = std::min<uint64_t>(tunMtu, UINT64_MAX / 16) + kRoom;
    // An MTU of 1500 asks for 2012 and gets 2048; one of 9000 gets 9512.
    uint64_t payload = std::max(wanted, kMinPayload);

    FramePtr frame(new Frame());
    Frame& f = *frame;
    for (size_t i = 0; i < Frame::kContexts; ++i) {
        f[i] = FrameContext(kRoom, payload, kRoom, 0, kAlign, 0);
    }
    if (alignAdjustOn) {
        f[5] = FrameContext(kRoom, payload, kRoom, 3, kAlign, 0);
        f[4] = FrameContext(kRoom, payload, kRoom, 1, kAlign, 0);
    }
    f[kFrameControlContext] = FrameContext(kRoom, std::min(payload, controlPayload), kRoom, 0, kAlign, 0);
    f[16] = FrameContext(0, payload * 4, kRoom, 0, kAlign, 0);
    f[17] = FrameContext(0, 0, 0, 0, kAlign, 0);
    // Must come last, because assigning a row sets its capacity anew. With a payload of 2048,
    // context 16 is the largest at 8192 + 512 + 16 = 8720, and every context ends up with that.
    f.equalizeCapacity(Frame::kAllContexts);
    return frame;
}

}  // namespace zvproxy
