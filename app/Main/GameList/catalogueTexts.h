#pragma once

#include "services/localisation/dqBundle.h"

// The catalogue screens' texts live in their own string table.
inline QString catalogueText(const QString& key) {
    return DQBundle::localizedStringForKey(key, {}, QStringLiteral("Catalogue"));
}
