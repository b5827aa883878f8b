/*
 * Routes what the posters report to the input, the data plane and the session managers. Interface
 * state goes to the manager of the configured game, while a network switch reaches the data plane
 * first and then every registered manager. A new flow is offered to its own game's manager, and
 * TCP and UDP flows can fall back to the configured game's. The direct packet path is bound once
 * both ends are set, and has to be unbound before they are released.
 */
#include "daemon/client/intermediary.h"

#include "daemon/client/inputManager.h"
#include "daemon/client/pseudoAccelerationCheck.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/network/networkDetection.h"
#include "daemon/session/control/controlSessionManager.h"

namespace zvproxy {

void Intermediary::setDataProcessDelegator(const std::shared_ptr<DataProcessDelegator>& delegator) {
    m_delegator = delegator;
}
void Intermediary::setInputManager(const std::shared_ptr<InputManager>& inputManager) {
    m_inputManager = inputManager;
}
void Intermediary::setLocalControlSession(const std::shared_ptr<ControlBase>& session) {
    m_localSession = session;
}
void Intermediary::setNetworkDetectionManager(const std::shared_ptr<NetworkDetectionBase>& detection) {
    m_networkDetection = detection;
}
void Intermediary::setPseudoAccelerationCheck(const std::shared_ptr<PseudoAccelerationCheck>& check) {
    m_pseudoCheck = check;
}

void Intermediary::addControlSessionManager(const std::shared_ptr<ControlSessionManager>& manager,
                                            uint32_t gameId) {
    // A second manager for the same game replaces the first, which is released here without being
    // stopped.
    m_managers[gameId] = manager;
}

void Intermediary::removeControlSessionManager(uint32_t gameId) {
    auto it = m_managers.find(gameId);
    if (it != m_managers.end()) {
        // The key stays in the map with a null manager instead of being erased, so code that walks
        // the map has to check each entry.
        it->second.reset();
    }
}

std::shared_ptr<ControlSessionManager> Intermediary::manager(uint32_t gameId) const {
    auto it = m_managers.find(gameId);
    // Null means either that the game was never added or that its manager was removed; callers
    // treat both alike.
    return it == m_managers.end() ? nullptr : it->second;
}

void Intermediary::bindPacketPath() {
    // Binding needs both ends. With one missing nothing is bound, and this has to be called again
    // once both are set.
    if (!m_delegator || !m_inputManager) {
        return;
    }
    m_inputManager->bindPacketEntry(m_delegator);
    // The writer is empty for an input that offers none, and the data plane's packets then keep
    // coming as PACKET_TO_INPUT messages.
    m_delegator->bindPacketWriter(m_inputManager->packetWriter());
}

void Intermediary::clear() {
    // Unbound first, so that a packet still arriving finds no receiver, as a message would.
    if (m_inputManager) {
        m_inputManager->bindPacketEntry(nullptr);
    }
    if (m_delegator) {
        m_delegator->bindPacketWriter(nullptr);
    }
    m_delegator.reset();
    m_inputManager.reset();
    m_localSession.reset();
    m_pseudoCheck.reset();
    // The member is emptied before stop runs, so a call that comes back here during the stop no
    // longer finds the detection. The local keeps the object alive until stop returns.
    if (auto detection = std::move(m_networkDetection)) {
        m_networkDetection.reset();
        detection->stop();
    }
    // The managers are only released here; stopping their sessions is left to their owner.
    m_managers.clear();
}

void Intermediary::onTunMessage(uint32_t type, BufferPtr& buffer) {
    switch (type) {
        case TUN_CONNECTED:
        case RPC_INPUT_READY:
            // The game id is read from the settings for each message, so the event follows the
            // currently configured game. Without a manager for it the event is dropped.
            if (auto configured = manager(ClientConfigure::instance()->gameId)) {
                configured->tunConnected(buffer);
            }
            break;
        case TUN_ERROR:
        case RPC_INPUT_FAILED:
            if (auto configured = manager(ClientConfigure::instance()->gameId)) {
                configured->tunError(buffer);
            }
            break;
        case PACKET_TO_INPUT:
            onPacketToInput(buffer);
            break;
        case PACKET_FROM_INPUT:
            onPacketFromInput(buffer);
            break;
        case NETWORK_TO_WIFI:
        case NETWORK_TO_CELLULAR: {
            const bool cellular = type == NETWORK_TO_CELLULAR;
            // The data plane is switched before the sessions hear of the change, so it is already
            // on the new network if they react at once.
            if (m_delegator) {
                m_delegator->switchBasicFlow(cellular);
            }
            // A manager may reach back into this map; walk a copy.
            auto managers = m_managers;
            for (auto& [id, entry] : managers) {
                // Removed games leave null entries. A manager removed during this walk is still
                // held by the copy and still gets its call.
                if (entry) {
                    entry->networkChanged(cellular ? 1 : 0);
                }
            }
            break;
        }
        default:
            PLOG_ERROR("unknow tun message type:%d", static_cast<int>(type));
            break;
    }
}

void Intermediary::onPacketToInput(BufferPtr& packet) {
    if (m_inputManager) {
        m_inputManager->writePacket(packet);
    }
}

bool Intermediary::onTunPacketPieces(const PacketPieces& packet) {
    // False tells the caller that nothing was written, so it can send the packet whole instead.
    return m_inputManager && m_inputManager->writePacketPieces(packet);
}

std::shared_ptr<OutputTransportBase> Intermediary::onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                                 uint32_t gameId) {
    PLOG_DEBUG("transport protocol:%d, address:%s, type:%s, gameId:%d, processId:%u",
               static_cast<int>(flow.getTransportProtocol()), flow.toString().c_str(), flow.getType().c_str(),
               static_cast<int>(gameId), flow.getProcessId());
    // The first new flow ends the check's hold here, even if no session ends up serving that flow;
    // hasPseudoCheck is false afterwards.
    m_pseudoCheck.reset();
    const uint32_t configured = ClientConfigure::instance()->gameId;
    // The cases are IP protocol numbers: 17 is UDP, 6 is TCP and 1 is ICMP. For a UDP flow of game
    // 7 with game 3 configured, manager 7 is asked first, and manager 3 only if 7 has none. A null
    // transport from manager 7 is returned as it is, without trying 3.
    switch (flow.getTransportProtocol()) {
        case 17:
            if (auto own = manager(gameId)) {
                return own->createUdpSession(flow, peer);
            }
            if (auto fallback = manager(configured)) {
                return fallback->createUdpSession(flow, peer);
            }
            return nullptr;
        case 6:
            if (auto own = manager(gameId)) {
                return own->createTcpSession(flow, peer);
            }
            if (auto fallback = manager(configured)) {
                return fallback->createTcpSession(flow, peer);
            }
            return nullptr;
        // ICMP has no fallback: a flow whose game has no manager gets null, even when the
        // configured game has one.
        case 1:
            if (auto own = manager(gameId)) {
                return own->createIcmpSession(flow, peer);
            }
            return nullptr;
        default:
            PLOG_ERROR("unknow data message network protocol:%d",
                       static_cast<int>(flow.getNetworkProtocol()));
            return nullptr;
    }
}

}  // namespace zvproxy
