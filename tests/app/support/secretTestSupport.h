#pragma once

// The secret store answers later; tests that want its answer now wait for it
// here (the app itself never waits).
#include <QObject>
#include <QSignalSpy>
#include <functional>
#include <optional>

#include "services/account/zvUserManager.h"
#include "services/secrets/secretStore.h"
#include "tests/app/support/eventWait.h"

namespace secretTest {

using appTest::waitFor;

inline std::optional<QString> readSecret(const QString& key) {
    QObject context;
    bool answered = false;
    std::optional<QString> value;
    SecretStore::shared().read(key, &context, [&](const std::optional<QString>& v) {
        value = v;
        answered = true;
    });
    waitFor([&] { return answered; });
    return value;
}

// True when the secret service took it.
inline bool writeSecret(const QString& key, const QString& value) {
    QObject context;
    std::optional<bool> stored;
    SecretStore::shared().write(key, value, &context, [&](bool ok) { stored = ok; });
    waitFor([&] { return stored.has_value(); });
    return stored.value_or(false);
}

inline void removeSecret(const QString& key) {
    QObject context;
    bool done = false;
    SecretStore::shared().remove(key, &context, [&] { done = true; });
    waitFor([&] { return done; });
}

// A new launch's restore of the member, until the keyring has answered;
// whether the member is back.
inline bool restoreMember() {
    QSignalSpy finished(&ZVUserManager::shared(), &ZVUserManager::restoreFinished);
    ZVUserManager::shared().restore();
    waitFor([&] { return finished.count() > 0; });
    return !finished.isEmpty() && finished.first().value(0).toBool();
}

}  // namespace secretTest
