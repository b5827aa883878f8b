#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "daemon/bridge/engineClient.h"

namespace zvproxy {

// What the engine-side half of the bridge reports to the shell.
class ZVVPNClientDelegate {
  public:
    virtual ~ZVVPNClientDelegate() = default;
    virtual void clientEventName(const std::string& name, int64_t code, const std::string& message) = 0;
    virtual void clientErrorName(const std::string&, bool, const std::string&) {}
    virtual void clientLogMessage(const std::string& line) = 0;
    virtual void clientMutiTunnelData(const std::string&) {}
    virtual void clientPingData(const std::string& text) = 0;
    virtual void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                          const std::string& area, bool isTry) = 0;
    virtual void tick() {}
    virtual void resetSettings() = 0;
};

// Holds one engine client for its own lifetime, guards its calls with the
// initialised flag and routes its events to the delegate.
class ZVProxyClient {
  public:
    ZVProxyClient(ZVVPNClientDelegate* delegate, const EngineFactory& factory);
    ~ZVProxyClient();
    ZVProxyClient(const ZVProxyClient&) = delete;
    ZVProxyClient& operator=(const ZVProxyClient&) = delete;

    void initial();
    bool start(const std::string& config);
    void stop();
    bool pause();
    bool resume(const std::string& localAddress);
    bool startDivert(const std::string& config);
    EngineConnectInfo getConnectInfo();
    void deInitial();
    bool initialised() const;

    void onUploadEvent(EngineEvent& event);
    void onLogMessage(const std::string& line);

  private:
    std::unique_ptr<EngineClient> m_client;
    ZVVPNClientDelegate* m_delegate;
    mutable std::mutex m_mutex;
    bool m_initialised = false;
};

}  // namespace zvproxy
