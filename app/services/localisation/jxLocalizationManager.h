#pragma once

#include <QList>
#include <QString>

// The language the member pinned for the app: kept under the setting
// "kUserCurrentSetLanguage" (empty for automatic), read once per process, so a
// new choice takes effect at the next start.
class JXLocalizationManager {
  public:
    // The current language code, empty for automatic; cached on the first read.
    static QString currentLanguage();
    // Menu index of a code: "en" 1, "fr" 2, "de" 3, "it" 4, anything else 0.
    static int languageIndex(const QString& code);
    // Stores the code of a menu index (0 automatic) and syncs the settings at
    // once; the running process keeps its language.
    static void saveLanguage(int index);

    // "Client-Language" of every API request: the current language, else the
    // bundle's first preferred localisation, else "en".
    static QString requestLanguage();
    // Language of the sign-in page: the current language, else "en".
    static QString signInPageLanguage();

    // Forgets the cached language, as a new start of the app would (tests).
    static void resetCachedLanguage();
};

// One language the settings window offers.
class JXLanguageBaseModel {
  public:
    QString languageID;
    QString languageLocationName;
};

// The language list of the settings window, made anew each time it shows.
class JXSettingLanguageModel {
  public:
    // currentLanguageID = the current language; one entry per localisation of
    // the bundle, in the bundle's order, "Base" excepted.
    JXSettingLanguageModel();

    QString currentLanguageID;
    QList<JXLanguageBaseModel> supportLanguageArray;
};
