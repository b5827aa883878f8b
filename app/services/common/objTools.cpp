/*
 * Names the kind of network link by reading kernel files: the route table gives the interface,
 * then that interface's folder shows whether it is wireless and which link type it has. A step
 * that finds nothing ends in "Wi-Fi".
 */
#include "services/common/objTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <limits>

QString ObjTools::getNetTypeString() {
    return getNetTypeString(Paths());
}

QString ObjTools::primaryInterface(const Paths& paths) {
    QFile file(paths.routeTable);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    QString best;
    qint64 bestMetric = std::numeric_limits<qint64>::max();
    file.readLine();  // the header
    while (!file.atEnd()) {
        // Collapses tabs and padding to single spaces, so the column numbers below hold.
        const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(' ');
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (fields.size() < 8 || fields.at(1) != QStringLiteral("00000000") ||
            fields.at(7) != QStringLiteral("00000000")) {
            continue;
        }
        bool ok = false;
        const qint64 metric = fields.at(6).toLongLong(&ok);
        // Strictly less, so of two routes with equal metrics the first listed stays; with metrics
        // 600 and 100, the second wins.
        if (ok && metric < bestMetric) {
            bestMetric = metric;
            best = fields.at(0);
        }
    }
    return best;
}

QString ObjTools::getNetTypeString(const Paths& paths) {
    const QString wired = QStringLiteral("Wired");
    const QString wifi = QStringLiteral("Wi-Fi");
    const QString name = primaryInterface(paths);
    // The name becomes part of a path below, so one that could lead out of the folder is refused.
    if (name.isEmpty() || name.contains('/') || name.startsWith('.')) {
        return wifi;
    }
    const QDir dir(paths.sysClassNet + '/' + name);
    if (QFileInfo::exists(dir.filePath(QStringLiteral("wireless"))) ||
        QFileInfo::exists(dir.filePath(QStringLiteral("phy80211")))) {
        return wifi;
    }
    QFile type(dir.filePath(QStringLiteral("type")));
    if (!type.open(QIODevice::ReadOnly)) {
        return wifi;
    }
    // ARPHRD_ETHER
    return type.readAll().trimmed() == "1" ? wired : wifi;
}
