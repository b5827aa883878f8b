#include "daemon/helper/engineFactory.h"

#include "daemon/bridge/fakeEngineClient.h"
#include "daemon/helper/trafficEngine.h"

namespace zvproxy {

bool trafficEngineBuiltIn() {
    return static_cast<bool>(trafficEngineFactory());
}

EngineFactory makeEngineFactory(const HelperSettings& settings, std::string* chosen, std::string* error) {
    const std::string& name = settings.engine;
    std::string pick = name.empty() ? (trafficEngineBuiltIn() ? "engine" : "fake") : name;
    *chosen = pick;
    if (pick == "fake") {
        return FakeEngineClient::factory();
    }
    if (pick == "engine") {
        if (!trafficEngineBuiltIn()) {
            *error = "the traffic engine is not built into this daemon";
            return {};
        }
        const TrafficEnginePaths paths{settings.stateDir,      settings.divertDir,    settings.logDir,
                                       settings.managementDir, settings.resolverPath, settings.flushDnsCache};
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
