#pragma once

#include <QString>

// The language the member pinned (setting kUserCurrentSetLanguage, empty for
// the system's), read once and kept for the run: both the text lookup and the
// localisation manager need it, and neither needs the other for it. Any thread.
class LanguageChoice {
  public:
    static QString current();
    // Reads the setting again on the next call.
    static void reset();
    static QString settingKey();
};
