#pragma once

#include <string>

#include "daemon/bridge/engineClient.h"
#include "daemon/helper/helperSettings.h"

namespace zvproxy {

// The engine the daemon drives, by the settings' "engine" name: "engine" for
// the traffic engine, "fake" for the engine stand-in that changes nothing on
// the system. An empty name picks "engine" when it is built in, else "fake".
// The traffic engine is pointed at the settings' paths first (its saved
// state, divert staging, log and management directories, the resolver file).
EngineFactory makeEngineFactory(const HelperSettings& settings, std::string* chosen, std::string* error);

// Whether the traffic engine is built into this daemon.
bool trafficEngineBuiltIn();

}  // namespace zvproxy
