#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// One relay node of the background latency probe.
class JXCheckNodeInfo {
  public:
    JXCheckNodeInfo() = default;
    explicit JXCheckNodeInfo(const QJsonValue& json);
    // Always the three keys.
    QJsonObject toJSON() const;

    qint64 type = 0;
    QString ip;
    // Milliseconds; 0 when not measured.
    qint64 delay = 0;
};
