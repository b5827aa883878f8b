#pragma once

// The node probe's and the chooser's calls of the service API, one function
// each, so that the way requests are made is changed in one place. A reply
// that comes after its context object is gone is dropped.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// GET get_all_node: success and the reply's "node_list" (empty when missing).
void fetchAllNodeList(QObject* context,
                      std::function<void(bool success, const QString& nodeList)> completion);

// What node_assign answered.
struct NodeAssignReply {
    bool success = false;  // the request succeeded (status not yet looked at)
    qint64 status = 0;
    QJsonObject result;
    QString msg;  // the reply's "msg"
};

// GET mac/node_assign for a game's zone; nodeIp: the zone's cached node.
void requestNodeAssignList(QObject* context, qint64 gameId, qint64 zoneId,
                           const std::optional<QString>& nodeIp,
                           std::function<void(const NodeAssignReply&)> completion);
