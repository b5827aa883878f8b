#pragma once

#include <QString>

// The network facts the game page shows beside its line figures.
class ObjTools {
  public:
    struct Paths {
        QString routeTable = QStringLiteral("/proc/net/route");
        QString sysClassNet = QStringLiteral("/sys/class/net");
    };

    // "Wired" when the interface of the IPv4 default route is an Ethernet
    // link that is not a wireless one, "Wi-Fi" in every other case (a
    // wireless link, another kind, or no default route). Never fails.
    static QString getNetTypeString();
    static QString getNetTypeString(const Paths& paths);
    // The interface of the IPv4 default route with the lowest metric, or "".
    static QString primaryInterface(const Paths& paths);
};
