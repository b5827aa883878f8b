/*
 * Turns a JSON reply about an app version into an AppVersionInfo, lays out its update log and
 * compares dotted version texts. The small readers give an empty text, 0 or false for a missing or
 * unsuitable value, so fromJson never fails and its caller cannot tell a missing key from an empty
 * one.
 */
#include "services/update/appVersionInfo.h"

#include <QStringList>

namespace {

QString text(const QJsonObject& reply, const char* key) {
    const QJsonValue value = reply.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

qint64 number(const QJsonObject& reply, const char* key) {
    const QJsonValue value = reply.value(QLatin1String(key));
    if (value.isDouble()) {
        // A number with a fraction gives 0, as does a text that is not a whole number: "42" gives
        // 42, "4.5" gives 0.
        return value.toInteger();
    }
    // Some replies carry their numbers as texts.
    bool ok = false;
    const qint64 parsed = value.toString().toLongLong(&ok);
    return ok ? parsed : 0;
}

bool flag(const QJsonObject& reply, const char* key) {
    const QJsonValue value = reply.value(QLatin1String(key));
    if (value.isBool()) {
        return value.toBool();
    }
    return value.isDouble() && value.toDouble() != 0;
}

// A part that is not purely a number counts as 0, so "3-beta" compares as 0.
qint64 part(const QString& text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

AppVersionInfo AppVersionInfo::fromJson(const QJsonObject& reply) {
    AppVersionInfo info;
    info.id = number(reply, "id");
    info.app_version = text(reply, "app_version");
    info.install_file_link = text(reply, "install_file_link");
    info.ios_file_link = text(reply, "ios_file_link");
    info.is_online = flag(reply, "is_online");
    info.update_log = text(reply, "update_log");
    info.target_size = text(reply, "target_size");
    info.md5_key = text(reply, "md5_key");
    info.remind_update = flag(reply, "remind_update");
    info.constraint = flag(reply, "constraint");
    info.app_update_date = text(reply, "app_update_date");
    return info;
}

QString AppVersionInfo::formattedUpdateLog() const {
    if (update_log.isEmpty()) {
        return {};
    }
    QStringList lines = update_log.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // Blank lines get the dot too.
        line = QStringLiteral("\u00B7 ") + line;
    }
    return lines.join(QLatin1Char('\n'));
}

// Parts compare as numbers from the left, and the first difference decides: 1.10.0 is newer than
// 1.9.9 because 10 > 9.
bool isNewerVersion(const QString& offered, const QString& installed) {
    const QStringList a = offered.split(QLatin1Char('.'));
    const QStringList b = installed.split(QLatin1Char('.'));
    if (a.size() < 3 || b.size() < 3) {
        return true;
    }
    const qsizetype shared = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < shared; ++i) {
        const qint64 x = part(a[i]);
        const qint64 y = part(b[i]);
        if (x != y) {
            return x > y;
        }
    }
    return a.size() > b.size();
}
