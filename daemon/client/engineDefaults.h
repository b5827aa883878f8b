#pragma once

#include "daemon/client/engineParts.h"

namespace zvproxy {

// The makers the daemon runs with: the relay control session and the
// direct-path session. The data plane maker stays empty until the stack is
// wired in. Installs the MTU detector maker once per process.
EngineParts defaultEngineParts();

}  // namespace zvproxy
