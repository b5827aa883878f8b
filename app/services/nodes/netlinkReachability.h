#pragma once

#include <QString>
#include <memory>

#include "services/nodes/nodeProbeSeams.h"

class QSocketNotifier;
namespace zvproxy {
class NetlinkChangeSource;
}

// Reachability from the kernel's routing state: reachable while the main
// table has an IPv4 default route, over cellular when that route leaves
// through the cellular interface. The kernel's link, address and route
// notifications (rtnetlink) say when to look again; nothing polls.
class NetlinkReachability : public NetworkReachability {
    Q_OBJECT
  public:
    // cellularInterface: the name of the cellular link ("wwan0" unless set).
    explicit NetlinkReachability(QString cellularInterface = QStringLiteral("wwan0"),
                                 QObject* parent = nullptr);
    ~NetlinkReachability() override;
    void startListening() override;

    // The status that a /proc/net/route text describes.
    static ReachabilityStatus statusFromRouteTable(const QString& table, const QString& cellularInterface);

  private:
    void readChanges();
    ReachabilityStatus currentStatus() const;

    QString m_cellular;
    std::unique_ptr<zvproxy::NetlinkChangeSource> m_source;
    QSocketNotifier* m_notifier = nullptr;
};
