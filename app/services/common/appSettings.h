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
//
// The file is created 0600 (it holds the log book's key). Beside it, the
// deployment defaults "defaults.ini", written read-only by the installation,
// give what a fresh install needs (service addresses, keys); a key the user's
// file has wins. Nothing here ever writes the defaults.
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
    // The deployment defaults beside the settings file (it may not exist).
    QString defaultsFileName() const;
    static QString defaultsPathFor(const QString& settingsPath);

    // Creates the file if missing, and its folder (0700) if missing, and
    // leaves the file 0600 whatever the umask. False when it cannot.
    static bool createPrivateFile(const QString& path);

    // Points the shared settings at another file (tests); the old one is synced first.
    void reopen(const QString& path);

  private:
    AppSettings();
    void open(const QString& path);

    mutable QMutex m_mutex;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<QSettings> m_defaults;  // none when missing or not to be trusted
};
