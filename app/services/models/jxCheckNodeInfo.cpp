/*
 * Converts one node between JSON and its fields; a missing key gives 0 or an empty text, and a
 * value that is not an object gives all defaults.
 */
#include "services/models/jxCheckNodeInfo.h"

#include "services/models/lenientJson.h"

using namespace LenientJson;

JXCheckNodeInfo::JXCheckNodeInfo(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    type = toInt(o.value("type"));
    ip = toText(o.value("ip"));
    delay = toInt(o.value("delay"));
}

QJsonObject JXCheckNodeInfo::toJSON() const {
    return QJsonObject{{"type", type}, {"ip", ip}, {"delay", delay}};
}
