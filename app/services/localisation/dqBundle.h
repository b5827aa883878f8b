#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The app's text lookup. Every user-visible text is a localisation key looked
// up in the main bundle's string tables: one folder per language named after
// its code with the suffix ".lproj" ("en.lproj", "fr.lproj", ...), each table a
// JSON object from key to text in "<table>.json" ("Localizable" by default).
// When the member pinned a language (JXLocalizationManager) and the bundle has
// its folder, that folder answers; otherwise the system's preferred language
// among the bundle's folders does. Lookups may come from any thread.
class DQBundle {
  public:
    // The localised text of key; a missing key gives value, or the key itself
    // when value is empty.
    static QString localizedStringForKey(const QString& key, const QString& value = {},
                                         const QString& table = {});
    // Shorthand for localizedStringForKey(key).
    static QString text(const QString& key) { return localizedStringForKey(key); }

    // The folder of the chosen language, or none (no choice, or no such folder).
    static std::optional<QString> dq_mainBundle();

    // The bundle's language codes (folder names without ".lproj"), in name order.
    static QStringList localizations();
    // The bundle's languages in the order of the system's preferred languages;
    // the development language ("en") when none of them matches and the bundle
    // has it.
    static QStringList preferredLocalizations();

    // The main bundle's folder: the app's built-in resource unless set (tests).
    static QString mainBundlePath();
    static void setMainBundlePath(const QString& path);
    // The system's preferred languages (BCP 47 codes): the locale's UI languages
    // unless set (tests).
    static void setSystemLanguages(const std::optional<QStringList>& languages);
};
