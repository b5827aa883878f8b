/*
 * Reads the pinned language from the settings on first use and answers from memory afterwards; one
 * mutex guards both the reading and the reset.
 */
#include "services/localisation/languageChoice.h"

#include <QMutex>
#include <QMutexLocker>
#include <optional>

#include "services/common/appSettings.h"

namespace {
struct LanguageCache {
    QMutex mutex;
    std::optional<QString> language;
};

LanguageCache& cache() {
    static LanguageCache c;
    return c;
}
}  // namespace

QString LanguageChoice::settingKey() {
    return QStringLiteral("kUserCurrentSetLanguage");
}

QString LanguageChoice::current() {
    LanguageCache& c = cache();
    QMutexLocker lock(&c.mutex);
    // An unset optional means not read yet. An empty string is a finished reading, so automatic is
    // cached as well.
    if (!c.language) {
        c.language = AppSettings::shared().string(settingKey());
    }
    return *c.language;
}

void LanguageChoice::reset() {
    LanguageCache& c = cache();
    QMutexLocker lock(&c.mutex);
    c.language.reset();
}
