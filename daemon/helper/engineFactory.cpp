#include "daemon/helper/engineFactory.h"

#include "daemon/bridge/fakeEngineClient.h"
#include "daemon/helper/trafficEngine.h"

namespace zvproxy {

bool trafficEngineBuiltIn() {
    return static_cast<bool>(trafficEngineFactory());
}

EngineFactory makeEngineFactory(const std::string& name, std::string* chosen, std::string* error) {
    std::string pick = name.empty() ? (trafficEngineBuiltIn() ? "engine" : "fake") : name;
    *chosen = pick;
    if (pick == "fake") {
        return FakeEngineClient::factory();
    }
    if (pick == "engine") {
        EngineFactory factory = trafficEngineFactory();
        if (!factory) {
            *error = "the traffic engine is not built into this daemon";
        }
        return factory;
    }
    *error = "unknown engine \"" + pick + "\"";
    return {};
}

}  // namespace zvproxy
