#pragma once

#include <cstdint>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/frame.h"

namespace zvproxy {

// Holds the engine's one frame, built on first use (tun MTU 1500, control
// payload 65535, align adjust on) and kept until the process exits.
class BufferManager {
  public:
    // The process-wide manager; safe to call from any thread.
    static BufferManager& getFrame();

    FramePtr frame;

  private:
    BufferManager();
};

// A receive buffer of the frame's capacity (context 4) whose data start is
// aligned so that the byte after it lies on the frame's alignment.
BufferPtr newFrameBuffer(const Frame& frame);
BufferPtr newFrameBuffer(const FramePtr& frame);
BufferPtr newFrameBuffer(const BufferManager& manager);

// A buffer with exactly size bytes of room after the frame's head room
// (context 6, alignment computed without the storage address), no data.
BufferPtr newSizedBuffer(const Frame& frame, uint32_t size);
BufferPtr newSizedBuffer(const FramePtr& frame, uint32_t size);
BufferPtr newSizedBuffer(const BufferManager& manager, uint32_t size);

// A buffer laid out as newSizedBuffer lays it out (at least size bytes of room), taken from `slot` when the
// slot holds the only reference to its buffer and that has the room, else a new one left in the slot. For
// a path that hands each buffer on and is done with it before the next comes: its steady state allocates
// nothing, while a buffer someone still holds is never touched. Buffers above kSlotBufferMost are made
// for the call alone. The slot belongs to one thread.
inline constexpr uint32_t kSlotBufferRoom = 2048;
inline constexpr uint32_t kSlotBufferMost = 16384;
BufferPtr slotSizedBuffer(BufferPtr& slot, uint32_t size);

}  // namespace zvproxy
