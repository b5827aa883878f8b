#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/bridge/delayedQueue.h"
#include "daemon/bridge/objTools.h"
#include "daemon/bridge/zvVPNAdapter.h"
#include "platform/notify/messageChannel.h"

namespace zvproxy {

inline constexpr const char* kAccStatusChangeMessageNotification = "kAccStatusChangeMessageNotification";
inline constexpr const char* kAccLogMessageNotification = "kAccLogMessageNotification";
inline constexpr const char* kAccConfigParamsNotification = "kAccConfigParamsNotification";
inline constexpr const char* kAccPingResultNotification = "kAccPingResultNotification";
inline constexpr const char* kAccUploadDataNotification = "kAccUploadDataNotification";

// Reachability of the network while connected; the status numbers are 0 none,
// 1 cellular, 2 Wi-Fi or wired.
class NetworkWatch {
  public:
    virtual ~NetworkWatch() = default;
    virtual void start(std::function<void(int status)> changed) = 0;
    virtual void stop() = 0;
};

// The keeper of the acceleration state and the writer of every message the
// daemon sends to the app. Entered from the connection queues, the engine
// thread and the delayed queue; one mutex guards its state, and no engine call
// is made while it is held (the engine reports back on the same thread).
class ZVManager : public AdapterListener {
  public:
    struct Parts {
        MessageChannel* channel = nullptr;
        EngineAdapter* adapter = nullptr;
        NetworkQueries* network = nullptr;
        DelayedQueue* mainQueue = nullptr;
        NetworkWatch* watch = nullptr;  // may be null
        std::chrono::milliseconds logDelay{500};
    };

    explicit ZVManager(Parts parts);

    // From the connection queues.
    void connectWithConfig(const std::string& startJson, const std::string& cn2Json);
    void disconnect();
    // The stored message as JSON text, or nothing.
    std::optional<std::string> getMessageObj(const std::string& identifier);
    std::string getVpnGw4Address();

    // From the engine side.
    void clientEvent(int status, const std::string& name, int64_t code, const std::string& message) override;
    void clientLogMessage(const std::string& line) override;
    void clientAccParamsMessage(const std::string& text) override;
    void clientPingData(const std::string& text) override;
    void clientReceivedUploadData(int64_t code, const std::string& msg, const std::string& ip,
                                  const std::string& area, bool isTry) override;
    void clientEngineEnded() override;

    // Before the process ends: a running engine is stopped (its stop reverts
    // every system change) and awaited. False when it did not end in time.
    bool stopEngineBeforeQuit(std::chrono::milliseconds timeout);

    int accStatus() const;
    std::string eventName() const;
    // The divert document completed with "local"; nothing without one.
    std::optional<std::string> getCn2ConfigDict();

    void clearMessage();
    void postStatusChange(const std::string* name, int64_t code, const std::string* message);
    void postVPNLogMessage(const std::string& text);

  private:
    // The uplink's address and the system's DNS servers as they are before
    // the engine changes anything.
    struct LocalNetwork {
        std::string address;
        std::vector<std::string> dnsServers;
    };
    LocalNetwork queryLocalNetwork();
    // A stop request that no run will answer with "IDLE" (none runs, or the
    // run ended without one) ends in "off" at once. Called with m_mutex held.
    void finishStopWithoutEngine();

    void writeText(const char* identifier, const std::string& text);
    void startListenNetworkChange();
    void stopListenNetworkChange();
    void networkStatusChanged(int status);

    Parts m_parts;
    mutable std::mutex m_mutex;
    int m_accStatus = 2;
    std::string m_eventName;
    std::optional<std::string> m_accConfig;
    std::optional<std::string> m_cn2Config;
    std::optional<LocalNetwork> m_localNetwork;
    bool m_watching = false;
};

}  // namespace zvproxy
