#include "daemon/common/messagePost.h"

#include "daemon/common/outputTransportBase.h"

namespace zvproxy {

void MessagePost::setTarget(const std::shared_ptr<IntermediaryBase>& target) {
    // Copy-assignment takes the new reference before dropping the old one, so
    // handing in the target already held keeps it alive.
    m_target = target;
}

bool MessagePost::postTunMessage(uint32_t type, BufferPtr& buffer) {
    if (!m_target) {
        return false;
    }
    m_target->onTunMessage(type, buffer);
    return true;
}

bool MessagePost::postTunPacketPieces(const PacketPieces& packet) {
    return m_target && m_target->onTunPacketPieces(packet);
}

std::shared_ptr<OutputTransportBase> MessagePost::postDataMessage(const EndPointAdapter& flow,
                                                                  const EndPointAdapter& peer,
                                                                  uint32_t gameId) {
    if (!m_target) {
        return nullptr;
    }
    return m_target->onDataMessage(flow, peer, gameId);
}

}  // namespace zvproxy
