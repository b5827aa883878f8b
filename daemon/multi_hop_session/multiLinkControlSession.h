#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/multi_hop_session/hopControlSession.h"

namespace zvproxy {

// A child control session of multi-link acceleration: one more entry node of
// its owner's path table, logged in with the owner's connect id so that the
// node joins it to the owner's login. It carries no flows of its own; the
// owner uses every connected child as one more link of its UDP and ICMP
// flows. Reports its logins and failures as try-acceleration records,
// hands its path-MTU results to the owner and reconnects by itself after
// every failure but a refused login or a forced logout.
class MultiLinkControlSession : public HopControlSession {
  public:
    MultiLinkControlSession(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId, uint32_t mode,
                            const std::string& area);
    ~MultiLinkControlSession() override;

    // The first connection to the entry node, on the first of ports.
    void startLink(const std::string& address, const std::vector<uint16_t>& ports,
                   const std::string& ownerConnectId);
    void setMtuCallback(std::function<void(uint16_t)> callback) { m_mtuCallback = std::move(callback); }
    const std::string& ownerConnectId() const { return m_ownerConnectId; }

    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onAuthFailed(uint32_t code, const std::string& message) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;
    void scheduleRelogin() override;
    void onMtuResult(uint16_t mtu) override;

    static constexpr const char* kEventName = "MULTI_LINK_AREA_TRYACC_EVENT";

  protected:
    void composeConnectInfo() override;
    void composeShuntIdentifier() override;
    void composeAuthToken() override;
    void record(uint32_t code, const std::string& eventName);

  private:
    std::string m_ownerConnectId;
    std::function<void(uint16_t)> m_mtuCallback;
};

}  // namespace zvproxy
