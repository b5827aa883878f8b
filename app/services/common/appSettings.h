#pragma once

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

// The app's settings (what UserDefaults holds on other systems): one INI file.
// Its path is PONDRAKE_APP_SETTINGS when set (tests point it at a temporary
// file), else the user's configuration folder. Keys keep their documented
// names (kUserCurrentSetLanguage, ...); service addresses, cipher keys and the
// channel are settings too, never constants in the code. Safe to use from any
// thread (the log book reads its key from whichever thread writes a line).
class AppSettings {
  public:
    static AppSettings& shared();

    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    QString string(const QString& key, const QString& fallback = {}) const;
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);
    bool contains(const QString& key) const;
    void sync();
    QString fileName() const;

    // Points the shared settings at another file (tests); the old one is synced first.
    void reopen(const QString& path);

  private:
    AppSettings();
    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
};
