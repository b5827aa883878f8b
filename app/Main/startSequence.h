// The start steps as the app runs them against its services.
#pragma once

#include <QString>
#include <memory>

#include "Main/appDelegate.h"
#include "services/appServices.h"

namespace trimbly {

// The steps over the app's services: making them (the record store first,
// at recordStorePath) into *services, the version check, the launch set-up
// (client configuration, clock with the member refresh), the look, the
// acceleration's state and stop, the store's tear-down.
StartSteps serviceStartSteps(std::shared_ptr<AppServices> services, const QString& recordStorePath);

}  // namespace trimbly
