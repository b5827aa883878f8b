#pragma once

#include <map>
#include <string>

#include "daemon/bridge/engineClient.h"
#include "daemon/helper/helperSettings.h"

namespace zvproxy {

// Engines by name that a build of the daemon offers besides the traffic
// engine (a test daemon's stand-in); the product offers none.
using EngineChoices = std::map<std::string, EngineFactory>;

// The engine the daemon drives, by the settings' "engine" name: "engine" for
// the traffic engine, or one of `extra`. An empty name picks "engine" when it
// is built in, else "none": a daemon that serves its socket but refuses every
// acceleration. The traffic engine is pointed at the settings' paths first
// (its saved state, divert staging, log and management directories, the
// resolver file).
EngineFactory makeEngineFactory(const HelperSettings& settings, const EngineChoices& extra,
                                std::string* chosen, std::string* error);

// Whether the traffic engine is built into this daemon.
bool trafficEngineBuiltIn();

// The engine of a daemon without one: every start is refused with
// "ZVPROXY_FAILED" and a log line, and nothing of the system is touched.
class NoEngineClient : public EngineClient {
  public:
    explicit NoEngineClient(EventCallback callback) : m_callback(std::move(callback)) {}
    bool start(const std::string& config, const ProtectCallback& protect) override;
    void stop() override {}
    void initial(const LogCallback& log) override { m_log = log; }
    bool pause() override { return false; }
    bool resume(const std::string&) override { return false; }
    bool startDivert(const std::string&) override { return false; }
    void deInitial() override {}
    EngineConnectInfo getConnectInfo() override { return {}; }

    static constexpr const char* kRefusal = "no traffic engine in this daemon";

  private:
    EventCallback m_callback;
    LogCallback m_log;
};

}  // namespace zvproxy
