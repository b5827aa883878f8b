#pragma once

#include "daemon/client/engineParts.h"

namespace zvproxy {

// The makers the daemon runs with: the relay control session, the direct-path
// session, the TUN-mode data plane (the engine's own stack) and the rate
// limiters. Installs the MTU detector maker once per process.
EngineParts defaultEngineParts();

}  // namespace zvproxy
