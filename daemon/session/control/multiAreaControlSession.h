#pragma once

#include <string>

#include "daemon/session/control/controlSession.h"

namespace zvproxy {

// The control session of one acceleration area (mode 6), registered under the
// area's name. Authenticates with the main session's tunnel token; reports
// "MULTI_AREA_TRYACC_EVENT" for its connect time-out and
// "MULTI_AREA_QUALITY_EVENT" for everything else, and does not retry by
// itself once it lost its node.
class MultiAreaControlSession : public ControlSession {
  public:
    MultiAreaControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId,
                            const std::string& area);
    ~MultiAreaControlSession() override = default;

    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onAuthFailed(int32_t code, const std::string& text) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;

    const std::string& area() const { return m_area; }

  protected:
    void getAuthInfo(std::string& name, std::string& secret, uint16_t& authType, std::string& extra) override;

  private:
    std::string m_area;
};

// The main control session of a game whose processes are diverted on their
// own (mode 5): its own game id in the authentication name, the tunnel token
// as secret, "CONNECTED" and "DISCONNECTED" reports for its game.
class MultiProcessControlSession : public ControlSession {
  public:
    MultiProcessControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId);
    ~MultiProcessControlSession() override;

    void stop() override;
    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onAuthFailed(int32_t code, const std::string& text) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;
    std::string buildAuthName() override;

  protected:
    void getAuthInfo(std::string& name, std::string& secret, uint16_t& authType, std::string& extra) override;

  private:
    void reportDisconnected();
};

}  // namespace zvproxy
