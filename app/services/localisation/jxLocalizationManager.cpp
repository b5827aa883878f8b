/*
 * Connects the pinned language with its users: the settings menu, API requests and the sign-in
 * page. Reading goes through the cache in LanguageChoice, while saving writes straight to the
 * settings, so the two can differ until the cache is reset or the process restarts. An empty code
 * stands for automatic throughout, and each reader picks its own fallback for it.
 */
#include "services/localisation/jxLocalizationManager.h"

#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/languageChoice.h"

#include <QLocale>

namespace {

// Comes from a function, not from a global of another source file, so it does not depend on the
// order in which static objects are initialised.
const QString kLanguageKey = LanguageChoice::settingKey();
const char* const kMenuCodes[] = {"", "en", "fr", "de", "it"};

}  // namespace

QString JXLocalizationManager::currentLanguage() {
    return LanguageChoice::current();
}

void JXLocalizationManager::resetCachedLanguage() {
    LanguageChoice::reset();
}

int JXLocalizationManager::languageIndex(const QString& code) {
    // Starts at 1 because slot 0 is the empty code, which shares the result 0 with unknown codes.
    for (int i = 1; i < 5; ++i) {
        if (code == QLatin1String(kMenuCodes[i])) {
            return i;
        }
    }
    return 0;
}

void JXLocalizationManager::saveLanguage(int index) {
    // An index outside the menu, such as -1 or 5, is stored as automatic.
    const QString code = (index >= 0 && index < 5) ? QString::fromLatin1(kMenuCodes[index]) : QString();
    AppSettings::shared().setValue(kLanguageKey, code);
    AppSettings::shared().sync();
}

QString JXLocalizationManager::requestLanguage() {
    const QString current = currentLanguage();
    if (!current.isEmpty()) {
        return current;
    }
    const QStringList preferred = DQBundle::preferredLocalizations();
    return preferred.isEmpty() ? QStringLiteral("en") : preferred.first();
}

QString JXLocalizationManager::signInPageLanguage() {
    const QString current = currentLanguage();
    return current.isEmpty() ? QStringLiteral("en") : current;
}

JXSettingLanguageModel::JXSettingLanguageModel()
    : currentLanguageID(JXLocalizationManager::currentLanguage()) {
    for (const QString& code : DQBundle::localizations()) {
        if (code == QLatin1String("Base")) {
            continue;
        }
        JXLanguageBaseModel entry;
        entry.languageID = code;
        const QLocale locale(code);
        // QLocale falls back to C for a code it does not know.
        if (locale.language() == QLocale::C) {
            entry.languageLocationName = DQBundle::text("trq_setting_language_auto_title");
        } else {
            entry.languageLocationName = QLocale::languageToString(locale.language());
        }
        supportLanguageArray << entry;
    }
}
