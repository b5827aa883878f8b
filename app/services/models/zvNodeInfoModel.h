#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// One relay path of a node: its address and configured ports, with the
// working state the port checks and the probe fill in.
class JXNodePathInfo {
  public:
    JXNodePathInfo() = default;
    explicit JXNodePathInfo(const QJsonValue& json);
    QJsonObject toJSON() const;

    QString ip;
    QList<qint64> tcp_port;
    QList<qint64> udp_port;
    qint64 desDelay = 0;
    QList<qint64> checkedTcp;
    QList<qint64> checkedUdp;

    bool operator==(const JXNodePathInfo&) const = default;
};

// A relay node with its paths.
class ZVNodeInfoModel {
  public:
    // The node probe's latest latency per node address.
    using PingValuesMap = QHash<QString, qint64>;

    ZVNodeInfoModel() = default;
    // Both delays stay absent, even when the JSON holds "delay".
    explicit ZVNodeInfoModel(const QJsonValue& json);
    // A node inside a path reply: gameDelay from "delay", nodeDelay from the
    // probe's map (0 when unmeasured), and each path's desDelay from "des".
    static ZVNodeInfoModel makeWithDelay(const QJsonValue& json, const PingValuesMap& pingValuesMap);
    QJsonObject toJSON() const;

    qint64 id = 0;
    QString host_name;
    QString node_source;
    qint64 udping_port = 0;
    QString publicip;
    QString support_protocol;
    QString zone_type;
    std::optional<qint64> nodeDelay;
    std::optional<qint64> gameDelay;
    double addTime = 0;
    QList<JXNodePathInfo> path;
    QList<qint64> des;

    bool operator==(const ZVNodeInfoModel&) const = default;
};

// The nodes of one area, from the shortest-path reply.
class JXZoneNodePathInfo {
  public:
    JXZoneNodePathInfo() = default;
    JXZoneNodePathInfo(const QJsonValue& json, const ZVNodeInfoModel::PingValuesMap& pingValuesMap);

    QString area;
    QList<ZVNodeInfoModel> nodes;
    QStringList ping_ip_list;
    bool isMain = false;
    qint64 uploadDelay = -1;
};
