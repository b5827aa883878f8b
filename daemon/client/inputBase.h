#pragma once

#include <memory>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/messagePost.h"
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
    // Where the packets this input reads go once the packet path is bound: straight to the data plane's
    // entry, or, with an empty entry, posted as PACKET_FROM_INPUT again. An input that posts its packets
    // as messages only ignores it.
    virtual void bindPacketEntry(const std::shared_ptr<PacketEntry>&) {}
    // The device writer the data plane may write this input's packets to directly; empty where there is
    // none (the packets then come as PACKET_TO_INPUT through InputManager::writePacket and write).
    virtual std::shared_ptr<PacketWriter> packetWriter() const { return nullptr; }
};

}  // namespace zvproxy
