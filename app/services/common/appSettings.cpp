#include "services/common/appSettings.h"

#include <QMutexLocker>
#include <QStandardPaths>

namespace {
QString defaultPath() {
    const QByteArray env = qgetenv("PONDRAKE_APP_SETTINGS");
    if (!env.isEmpty()) {
        return QString::fromLocal8Bit(env);
    }
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/Trimbly.ini";
}
}  // namespace

AppSettings& AppSettings::shared() {
    static AppSettings instance;
    return instance;
}

AppSettings::AppSettings() : m_settings(std::make_unique<QSettings>(defaultPath(), QSettings::IniFormat)) {}

QVariant AppSettings::value(const QString& key, const QVariant& fallback) const {
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key, fallback);
}

QString AppSettings::string(const QString& key, const QString& fallback) const {
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key, fallback).toString();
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
    return m_settings->contains(key);
}

void AppSettings::sync() {
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
}

QString AppSettings::fileName() const {
    QMutexLocker lock(&m_mutex);
    return m_settings->fileName();
}

void AppSettings::reopen(const QString& path) {
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}
