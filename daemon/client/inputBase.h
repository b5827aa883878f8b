#pragma once

#include "daemon/common/bufferAllocatedType.h"

namespace zvproxy {

// Where IP packets enter and leave the engine.
class InputBase {
  public:
    virtual ~InputBase() = default;
    virtual bool init(bool wfp) = 0;
    virtual void stop() = 0;
    virtual void write(BufferPtr packet) = 0;
};

}  // namespace zvproxy
