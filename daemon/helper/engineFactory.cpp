/*
 * Turns the settings' engine name into a factory for the daemon's engine client, or into an empty
 * factory with the reason in *error. Extras are looked up first, then the refusing client, then
 * the traffic engine, whose paths are configured before its factory is handed out. helperMain
 * tests the returned factory and ends the process when it is empty.
 */
#include "daemon/helper/engineFactory.h"

#include "daemon/helper/trafficEngine.h"

namespace zvproxy {

bool trafficEngineBuiltIn() {
    return static_cast<bool>(trafficEngineFactory());
}

bool NoEngineClient::start(const std::string&, const ProtectCallback&) {
    if (m_log) {
        m_log(std::string("start refused: ") + kRefusal + "\n");
    }
    // The event goes out before start returns, so the callback runs inside the caller's own call.
    if (m_callback) {
        EngineEvent event;
        event.eventName = "ZVPROXY_FAILED";
        event.text = kRefusal;
        m_callback(event);
    }
    return false;
}

EngineFactory makeEngineFactory(const HelperSettings& settings, const EngineChoices& extra,
                                std::string* chosen, std::string* error) {
    const std::string& name = settings.engine;
    std::string pick = name.empty() ? (trafficEngineBuiltIn() ? "engine" : "none") : name;
    *chosen = pick;
    // Extras win over the built-in names, so an entry called "none" replaces the refusing client;
    // an entry that holds an empty factory falls through to the checks below.
    if (auto found = extra.find(pick); found != extra.end() && found->second) {
        return found->second;
    }
    if (pick == "none") {
        return [](const EngineClient::EventCallback& callback) -> std::unique_ptr<EngineClient> {
            return std::make_unique<NoEngineClient>(callback);
        };
    }
    if (pick == "engine") {
        if (!trafficEngineBuiltIn()) {
            *error = "the traffic engine is not built into this daemon";
            return {};
        }
        const TrafficEnginePaths paths{settings.stateDir,      settings.divertDir,    settings.logDir,
                                       settings.managementDir, settings.resolverPath, settings.flushDnsCache,
                                       settings.group};
        std::string why;
        if (!configureTrafficEngine(paths, &why)) {
            *error = "the traffic engine cannot use its paths: " + why;
            return {};
        }
        return trafficEngineFactory(settings.managementDir);
    }
    *error = "unknown engine \"" + pick + "\"";
    return {};
}

}  // namespace zvproxy
