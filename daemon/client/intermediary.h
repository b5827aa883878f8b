#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "daemon/common/messagePost.h"
#include "daemon/lwip/dataProcessDelegator.h"

namespace zvproxy {

class ControlSessionManager;
class InputManager;
class NetworkDetectionBase;
class PseudoAccelerationCheck;
class ControlBase;

// The hub every poster reports to: packets between the input and the data
// plane, interface state to the game's sessions, network switches to all, and
// the output transport of each new flow. Engine thread only.
class Intermediary : public IntermediaryBase {
  public:
    Intermediary() = default;
    ~Intermediary() = default;

    void setDataProcessDelegator(const std::shared_ptr<DataProcessDelegator>& delegator);
    void setInputManager(const std::shared_ptr<InputManager>& inputManager);
    void setLocalControlSession(const std::shared_ptr<ControlBase>& session);
    void setNetworkDetectionManager(const std::shared_ptr<NetworkDetectionBase>& detection);
    void setPseudoAccelerationCheck(const std::shared_ptr<PseudoAccelerationCheck>& check);
    void addControlSessionManager(const std::shared_ptr<ControlSessionManager>& manager, uint32_t gameId);
    void removeControlSessionManager(uint32_t gameId);
    void clear();
    // Binds the packet path once the input and the data plane are up: the input hands the packets it
    // reads to the data plane's entry, and the data plane writes its packets to the input's device
    // writer, each directly, where the two offer them; the packet messages stay the way of every other
    // input and data plane. clear undoes it.
    void bindPacketPath();

    void onTunMessage(uint32_t type, BufferPtr& buffer) override;
    // Packets read from the input go to the data delegator, packets leaving the stack to the input.
    void onPacketFromInput(BufferPtr& packet) final {
        if (m_delegator) {
            m_delegator->inputPacket(packet);
        }
    }
    void onPacketToInput(BufferPtr& packet) final;
    bool onTunPacketPieces(const PacketPieces& packet) override;
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter flow, EndPointAdapter peer,
                                                       uint32_t gameId) override;

    bool hasPseudoCheck() const { return m_pseudoCheck != nullptr; }

  private:
    std::shared_ptr<ControlSessionManager> manager(uint32_t gameId) const;

    std::shared_ptr<DataProcessDelegator> m_delegator;
    std::shared_ptr<InputManager> m_inputManager;
    std::shared_ptr<ControlBase> m_localSession;
    std::map<uint32_t, std::shared_ptr<ControlSessionManager>> m_managers;
    std::shared_ptr<NetworkDetectionBase> m_networkDetection;
    std::shared_ptr<PseudoAccelerationCheck> m_pseudoCheck;
};

}  // namespace zvproxy
