#pragma once

#include "daemon/client/engineParts.h"

namespace zvproxy {

// The makers the daemon runs with: the relay control session and its
// dedicated-line, area, fail-over and per-game variants, the direct-path
// session, the TUN-mode data plane (the engine's own stack), the network
// detection, the rate limiters, the divert document's readers and the local
// management socket in the default runtime directory. Installs the path-MTU
// detector and the ping lines once per process.
EngineParts defaultEngineParts();

}  // namespace zvproxy
