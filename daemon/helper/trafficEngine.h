#pragma once

#include "daemon/bridge/engineClient.h"

namespace zvproxy {

// The traffic engine's client behind the bridge's engine interface; only
// available when the engine is built into the daemon.
EngineFactory trafficEngineFactory();

}  // namespace zvproxy
