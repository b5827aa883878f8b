#pragma once

#include "daemon/helper/engineFactory.h"

namespace zvproxy {

// The daemon's whole life: settings, the restore of what a killed run left,
// the listener, the run loop, and the engine stopped before the end. Answers
// the process's exit status. extraEngines: engines a test build of the daemon
// offers by name besides the traffic engine.
int helperMain(int argc, char** argv, const EngineChoices& extraEngines = {});

}  // namespace zvproxy
