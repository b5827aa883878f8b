// The main window's, the settings window's and the update windows' texts: the
// "Main" string table, in the language the app runs in.
#pragma once

#include <QString>

#include "services/localisation/dqBundle.h"

namespace trimbly {

inline QString mainText(const QString& key) {
    return DQBundle::localizedStringForKey(key, {}, QStringLiteral("Main"));
}

}  // namespace trimbly
