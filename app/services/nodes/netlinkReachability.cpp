/*
 * Turns the kernel's IPv4 routing table into a reachability status and emits it once at the start
 * and again after change notifications. startListening opens the notification source and ties its
 * descriptor to the event loop; each wake-up goes through readChanges, which rereads the whole
 * table and does not interpret the messages. No status is remembered, so the same value can be
 * emitted twice in a row.
 */
#include "services/nodes/netlinkReachability.h"

#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSocketNotifier>

#include "platform/netlink/networkChange.h"

Q_LOGGING_CATEGORY(lcReachability, "trimbly.reachability")

NetlinkReachability::NetlinkReachability(QString cellularInterface, QObject* parent)
    : NetworkReachability(parent), m_cellular(std::move(cellularInterface)) {}

// Defined here, where NetlinkChangeSource is complete: the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
NetlinkReachability::~NetlinkReachability() = default;

ReachabilityStatus NetlinkReachability::statusFromRouteTable(const QString& table,
                                                             const QString& cellularInterface) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; hexadecimal
    // fields; a default route has destination and mask 0 and is up (flag 1).
    std::optional<std::pair<int, QString>> best;
    const QStringList lines = table.split('\n', Qt::SkipEmptyParts);
    // Row 0 holds the column names, so an empty text or a header alone ends as notReachable.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList f = lines[i].split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (f.size() < 8) {
            continue;
        }
        bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
        const uint destination = f[1].toUInt(&ok1, 16);
        const uint flags = f[3].toUInt(&ok2, 16);
        const int metric = f[6].toInt(&ok3);
        const uint mask = f[7].toUInt(&ok4, 16);
        if (!ok1 || !ok2 || !ok3 || !ok4 || destination != 0 || mask != 0 || (flags & 1U) == 0) {
            continue;
        }
        // The lowest metric wins and a tie keeps the earlier row: with wwan0 at 700 and eth0 at
        // 100, eth0 is chosen and the result is reachableViaEthernetOrWiFi.
        if (!best || metric < best->first) {
            best = std::make_pair(metric, f[0]);
        }
    }
    if (!best) {
        return ReachabilityStatus::notReachable;
    }
    return best->second == cellularInterface ? ReachabilityStatus::reachableViaCellular
                                             : ReachabilityStatus::reachableViaEthernetOrWiFi;
}

ReachabilityStatus NetlinkReachability::currentStatus() const {
    QFile file(QStringLiteral("/proc/net/route"));
    if (!file.open(QIODevice::ReadOnly)) {
        return ReachabilityStatus::unknown;
    }
    return statusFromRouteTable(QString::fromLatin1(file.readAll()), m_cellular);
}

void NetlinkReachability::startListening() {
    if (m_source) {
        return;
    }
    m_source = std::make_unique<zvproxy::NetlinkChangeSource>();
    std::string error;
    if (m_source->open(&error)) {
        m_notifier = new QSocketNotifier(m_source->descriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkReachability::readChanges);
    } else {
        qCWarning(lcReachability) << "no network change notifications:" << QString::fromStdString(error);
    }
    // Emitted even when the source did not open, and before this call returns, so receivers must
    // be connected first to get the starting status.
    emit statusChanged(currentStatus());
}

void NetlinkReachability::readChanges() {
    // One look per batch of notifications: a route change comes with its
    // link and address changes.
    if (m_source->readChanges().empty()) {
        return;
    }
    emit statusChanged(currentStatus());
}
