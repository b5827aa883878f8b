#pragma once

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/packetPieces.h"

namespace zvproxy {

// The two ends of the packet path once the Intermediary has bound it (Intermediary::bindPacketPath): the
// data plane's entry, which the packet input hands each packet it reads to, and the device writer, which
// the data plane hands each packet leaving its stack to. Each is the receiver that does the next piece of
// work, called directly; until the path is bound, and for inputs and data planes that offer neither, the
// packets travel as the messages PACKET_FROM_INPUT and PACKET_TO_INPUT through the Intermediary.
class PacketEntry {
  public:
    // One IP packet read from the packet input; the callee takes its own reference if it keeps it.
    virtual void inputPacket(BufferPtr& packet) = 0;

  protected:
    ~PacketEntry() = default;
};

class PacketWriter {
  public:
    // Writes one IP packet to the device; false when it was not written (the device is stopped or the
    // write failed, which the writer reports itself).
    virtual bool writePacket(BufferAllocated& packet) = 0;
    // A packet in pieces in one gathering write, where the device can; false, with nothing done, where it
    // cannot (the caller then writes the packet whole).
    virtual bool writePacketPieces(const PacketPieces&) { return false; }

  protected:
    ~PacketWriter() = default;
};

}  // namespace zvproxy
