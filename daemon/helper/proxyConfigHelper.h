#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "daemon/bridge/zvManager.h"
#include "daemon/helper/helperSettings.h"
#include "platform/xpc/connection.h"

namespace zvproxy {

// The XPC service: admits only root or the authorised client of the group,
// serves the five calls of the helper protocol through ZVManager, and decides
// when the daemon quits (no client within the launch check, or the last client
// gone).
class ProxyConfigHelper {
  public:
    ProxyConfigHelper(const HelperSettings& settings, ZVManager& manager, int listenFd);
    ~ProxyConfigHelper();

    // Resumes the listener and runs the main loop in slices until the daemon
    // is to quit; SIGTERM and SIGINT (blocked by the caller in every thread)
    // end it too.
    void runResume(const sigset_t* quitSignals);
    void connectionCheckOnLaunch();
    bool shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection);
    // Stops accepting and closes every connection.
    void stopListening();

    bool shouldQuit() const { return m_shouldQuit.load(); }
    size_t connectionCount() const;

    // The reply of getMessage:reply: for a stored archive: a text becomes
    // {"message": text}, a dictionary goes as it is, anything else is null.
    static std::string messageReply(const std::optional<std::string>& archive);
    static std::string infoDictionaryText();

  private:
    std::shared_ptr<const xpc::ExportedInterface> makeInterface();

    HelperSettings m_settings;
    ZVManager& m_manager;
    std::unique_ptr<xpc::Listener> m_listener;
    std::shared_ptr<const xpc::ExportedInterface> m_interface;
    mutable std::mutex m_mutex;
    std::set<xpc::Connection*> m_connections;
    std::atomic<bool> m_shouldQuit{false};
};

}  // namespace zvproxy
