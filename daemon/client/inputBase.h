#pragma once

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/packetPieces.h"

namespace zvproxy {

// Where IP packets enter and leave the engine.
class InputBase {
  public:
    virtual ~InputBase() = default;
    virtual bool init(bool wfp) = 0;
    virtual void stop() = 0;
    virtual void write(BufferPtr packet) = 0;
    // A packet written from its pieces, where this input can; false, with nothing done, where it cannot
    // (the caller then writes the packet whole).
    virtual bool writePieces(const PacketPieces&) { return false; }
};

}  // namespace zvproxy
