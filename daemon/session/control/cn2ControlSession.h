#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "daemon/session/control/controlSession.h"

namespace zvproxy {

// The control session of a dedicated line (modes 10 and 13, outTag "cn2") or
// of its download line (modes 11 and 14, outTag "cn2_download"). Moves to the
// next address of the line's server list at every new connection; while a
// download line is up it keeps the settings' cn2-download flag set.
class Cn2ControlSession : public ControlSession {
  public:
    Cn2ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId, uint32_t mode);
    ~Cn2ControlSession() override = default;

    void start(const std::string& host, uint16_t port) override;
    void start(const std::string& host, const std::vector<uint16_t>& ports) override;
    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onReconnectFailed() override;
    void onReconnectSuccess() override;
    void onAuthFailed(int32_t code, const std::string& text) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;
    void requestReauthentication() override;
    void fillFlowOption(OptionInfo& options, EndPointAdapter& destination,
                        const EndPointAdapter& source) override;

    const std::vector<std::string>& serverList() const { return m_serverList; }

  protected:
    void getAuthInfo(std::string& name, std::string& secret, uint16_t& authType, std::string& extra) override;
    void nextServerAddress() override;

  private:
    bool isDownloadLine() const { return m_mode == 11 || m_mode == 14; }
    bool reportsEvents() const { return m_mode == 10 || m_mode == 11; }
    std::string eventType() const { return isDownloadLine() ? "cn2Download" : "cn2"; }
    void markDownloadLine(bool up);
    void startAt(const std::string& host, uint16_t port);

    std::vector<std::string> m_serverList;
    uint32_t m_serverIndex = 0;
    std::atomic<bool> m_reported{false};
    bool m_firstConnect = true;
};

// The fail-over control session of one fail-over entry (mode 15): its own
// address and port lists; every time-out moves it to the next address.
class HaProxyControlSession : public ControlSession {
  public:
    HaProxyControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId,
                          const std::string& area, uint32_t mode);
    ~HaProxyControlSession() override = default;

    using ControlSession::start;
    void start(const std::vector<std::string>& servers, const std::vector<uint16_t>& ports);
    void onAuthSuccess() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void onForceOffline() override;
    void onAuthFailed(int32_t code, const std::string& text) override;
    void reportEvent(uint32_t code, const std::string& eventName) override;
    void requestReauthentication() override;

    const std::string& area() const { return m_area; }

  protected:
    void getAuthInfo(std::string& name, std::string& secret, uint16_t& authType, std::string& extra) override;

  private:
    std::string m_area;
    uint32_t m_serverIndex = 0;
    std::vector<std::string> m_serverList;
};

}  // namespace zvproxy
