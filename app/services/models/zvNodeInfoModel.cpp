/*
 * Reads relay nodes and their paths from JSON and writes their configured part back. An area's
 * constructor builds each of its nodes through makeWithDelay(), which joins the reply with the
 * latencies already measured. Delays and checked ports are working state and do not go into the
 * JSON.
 */
#include "services/models/zvNodeInfoModel.h"

#include "services/models/lenientJson.h"

using namespace LenientJson;

JXNodePathInfo::JXNodePathInfo(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    ip = toText(o.value("ip"));
    tcp_port = toIntList(o.value("tcp_port"));
    udp_port = toIntList(o.value("udp_port"));
}

QJsonObject JXNodePathInfo::toJSON() const {
    return QJsonObject{{"ip", ip}, {"tcp_port", fromIntList(tcp_port)}, {"udp_port", fromIntList(udp_port)}};
}

ZVNodeInfoModel::ZVNodeInfoModel(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    id = toInt(o.value("id"));
    host_name = toText(o.value("host_name"));
    node_source = toText(o.value("node_source"));
    udping_port = toInt(o.value("udping_port"));
    publicip = toText(o.value("publicip"));
    support_protocol = toText(o.value("support_protocol"));
    zone_type = toText(o.value("zone_type"));
    // Each array element gives one path in the reply's order, which lets makeWithDelay() pair path
    // and des by index.
    for (const QJsonValue& p : toArray(o.value("path"))) {
        path << JXNodePathInfo(p);
    }
    des = toIntList(o.value("des"));
}

ZVNodeInfoModel ZVNodeInfoModel::makeWithDelay(const QJsonValue& json, const PingValuesMap& pingValuesMap) {
    ZVNodeInfoModel node(json);
    // A missing "delay" gives 0 here, not an absent value; only the plain constructor leaves the
    // delays absent.
    node.gameDelay = toInt(toObject(json).value("delay"));
    node.nodeDelay = pingValuesMap.value(node.publicip, 0);
    // Stops at the shorter list: with three paths and two delays, the third path keeps a desDelay
    // of 0.
    for (qsizetype i = 0; i < node.path.size() && i < node.des.size(); ++i) {
        node.path[i].desDelay = node.des[i];
    }
    return node;
}

QJsonObject ZVNodeInfoModel::toJSON() const {
    QJsonArray paths;
    for (const JXNodePathInfo& p : path) {
        paths.append(p.toJSON());
    }
    return QJsonObject{{"id", id},
                       {"host_name", host_name},
                       {"node_source", node_source},
                       {"udping_port", udping_port},
                       {"publicip", publicip},
                       {"support_protocol", support_protocol},
                       {"zone_type", zone_type},
                       {"path", paths},
                       {"des", fromIntList(des)}};
}

// Fills area and nodes only; ping_ip_list, isMain and uploadDelay keep their defaults for the
// caller to set.
JXZoneNodePathInfo::JXZoneNodePathInfo(const QJsonValue& json,
                                       const ZVNodeInfoModel::PingValuesMap& pingValuesMap) {
    const QJsonObject o = toObject(json);
    area = toText(o.value("area"));
    for (const QJsonValue& n : toArray(o.value("nodes"))) {
        nodes << ZVNodeInfoModel::makeWithDelay(n, pingValuesMap);
    }
}
