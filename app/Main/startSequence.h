// The start steps as the app runs them against its services, and the clock
// synchronisation of the launch set-up.
#pragma once

#include <functional>

#include "Main/appDelegate.h"

namespace trimbly {

// Sets CommonTool's timeDiff from the service clock; completion runs exactly
// once, at the reply or 2 s after the request, whichever comes first. A reply
// without a numeric timestamp leaves timeDiff as it was.
void syncServerTime(std::function<void()> completion);

// The steps over the shared services: the record store at path, the version
// check, the launch set-up (client configuration, clock with the member
// refresh, the normal log lines' clean-up), the acceleration's state and stop.
StartSteps serviceStartSteps(const QString& recordStorePath);

}  // namespace trimbly
