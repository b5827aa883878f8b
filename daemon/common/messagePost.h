#pragma once

#include <cstdint>
#include <memory>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/packetPath.h"
#include "daemon/common/packetPieces.h"

namespace zvproxy {

class OutputTransportBase;

// Types of onTunMessage; 5 and 6 are unassigned.
enum TunMessageType : uint32_t {
    TUN_CONNECTED = 0,      // tun information text
    PACKET_TO_INPUT = 1,    // an IP packet leaving the user-space stack
    PACKET_FROM_INPUT = 2,  // an IP packet read from the packet input
    TUN_ERROR = 3,          // tun error text
    RPC_INPUT_READY = 4,    // empty handle
    RPC_INPUT_FAILED = 7,   // empty handle
    NETWORK_TO_WIFI = 8,    // a buffer holding no data
    NETWORK_TO_CELLULAR = 9,
};

// The receiver of every poster's messages (the data plane's Intermediary).
// Posts are plain synchronous calls on the engine thread.
class IntermediaryBase {
  public:
    // The buffer handle is lent for the call; a receiver that keeps the buffer
    // takes its own reference. It may be empty.
    virtual void onTunMessage(uint32_t type, BufferPtr& buffer) = 0;
    // The two packet messages, each with a call of its own: every datagram of the data path takes one of
    // them, so a receiver that knows where packets go answers without reading a message number. A
    // receiver that does not override them gets them as the messages of their types.
    // PACKET_FROM_INPUT: an IP packet read from the packet input.
    virtual void onPacketFromInput(BufferPtr& packet) { onTunMessage(PACKET_FROM_INPUT, packet); }
    // PACKET_TO_INPUT: an IP packet leaving the user-space stack.
    virtual void onPacketToInput(BufferPtr& packet) { onTunMessage(PACKET_TO_INPUT, packet); }
    // A packet leaving the user-space stack, in pieces, written to the packet input without joining
    // them first where the input can; false, with nothing done, where it cannot (the poster then sends
    // the packet whole as PACKET_TO_INPUT).
    virtual bool onTunPacketPieces(const PacketPieces&) { return false; }
    // Gives the output transport for a new flow, or nothing when none can be
    // made. `flow` carries the destination and the flow's outTag.
    virtual std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                               uint32_t gameId) = 0;

  protected:
    // Never deleted through this interface.
    ~IntermediaryBase() = default;
};

// Base of every engine object that reports to the Intermediary.
class MessagePost {
  public:
    MessagePost() = default;
    MessagePost(const MessagePost&) = delete;
    MessagePost& operator=(const MessagePost&) = delete;

    virtual void setTarget(const std::shared_ptr<IntermediaryBase>& target);

  protected:
    // Never deleted through this base.
    ~MessagePost() = default;

    // Posting without a target (which the start-up order rules out) drops the
    // message; the result says whether it was delivered.
    bool postTunMessage(uint32_t type, BufferPtr& buffer);
    // The packet messages (see onPacketFromInput, onPacketToInput); false without a target.
    bool postPacketFromInput(BufferPtr& packet) {
        if (!m_target) {
            return false;
        }
        m_target->onPacketFromInput(packet);
        return true;
    }
    bool postPacketToInput(BufferPtr& packet) {
        if (!m_target) {
            return false;
        }
        m_target->onPacketToInput(packet);
        return true;
    }
    // See onTunPacketPieces; false without a target.
    bool postTunPacketPieces(const PacketPieces& packet);
    std::shared_ptr<OutputTransportBase> postDataMessage(const EndPointAdapter& flow,
                                                         const EndPointAdapter& peer, uint32_t gameId);

    std::shared_ptr<IntermediaryBase> m_target;
};

}  // namespace zvproxy
