#include "services/common/appSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {
Q_LOGGING_CATEGORY(lcSettings, "trimbly.settings")

QString defaultPath() {
    const QByteArray env = qgetenv("PONDRAKE_APP_SETTINGS");
    if (!env.isEmpty()) {
        return QString::fromLocal8Bit(env);
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/Trimbly.ini";
}

// The deployment defaults are read only when nobody but their owner, who is
// this user or root, can change them: they name the service and the CA the
// app trusts for it.
bool trustworthyDefaults(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return false;  // no defaults: nothing to say
    }
    if ((info.st_uid != ::getuid() && info.st_uid != 0) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        qCWarning(lcSettings).noquote() << "ignoring the defaults file" << path << ": others can change it";
        return false;
    }
    return true;
}
}  // namespace

bool AppSettings::createPrivateFile(const QString& path) {
    const QFileInfo file(path);
    if (!QDir(file.absolutePath()).exists()) {
        // The folders we make are ours alone (mkdir takes the mode, less the umask).
        if (!QDir().mkpath(file.absolutePath())) {
            return false;
        }
        ::chmod(QFile::encodeName(file.absolutePath()).constData(), 0700);
    }
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Also a file an older version left readable by others, whatever the umask.
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

QString AppSettings::defaultsPathFor(const QString& settingsPath) {
    return QFileInfo(settingsPath).absolutePath() + QStringLiteral("/defaults.ini");
}

AppSettings& AppSettings::shared() {
    static AppSettings instance;
    return instance;
}

AppSettings::AppSettings() {
    open(defaultPath());
}

void AppSettings::open(const QString& path) {
    // Created private before the first secret reaches it; QSettings keeps the
    // mode of the file it replaces.
    if (!createPrivateFile(path)) {
        qCWarning(lcSettings).noquote() << "cannot create the settings file" << path;
    }
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    const QString defaults = defaultsPathFor(path);
    m_defaults.reset();
    if (trustworthyDefaults(defaults)) {
        m_defaults = std::make_unique<QSettings>(defaults, QSettings::IniFormat);
    }
}

QVariant AppSettings::value(const QString& key, const QVariant& fallback) const {
    QMutexLocker lock(&m_mutex);
    if (m_settings->contains(key)) {
        return m_settings->value(key);
    }
    if (m_defaults && m_defaults->contains(key)) {
        return m_defaults->value(key);
    }
    return fallback;
}

QString AppSettings::string(const QString& key, const QString& fallback) const {
    return value(key, fallback).toString();
}

void AppSettings::setValue(const QString& key, const QVariant& value) {
    QMutexLocker lock(&m_mutex);
    m_settings->setValue(key, value);
}

void AppSettings::remove(const QString& key) {
    QMutexLocker lock(&m_mutex);
    m_settings->remove(key);
}

bool AppSettings::contains(const QString& key) const {
    QMutexLocker lock(&m_mutex);
    return m_settings->contains(key) || (m_defaults && m_defaults->contains(key));
}

void AppSettings::sync() {
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
}

QString AppSettings::fileName() const {
    QMutexLocker lock(&m_mutex);
    return m_settings->fileName();
}

QString AppSettings::defaultsFileName() const {
    QMutexLocker lock(&m_mutex);
    return defaultsPathFor(m_settings->fileName());
}

void AppSettings::reopen(const QString& path) {
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
    open(path);
}
