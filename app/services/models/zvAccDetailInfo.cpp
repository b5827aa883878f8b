/*
 * Turns a game's acceleration-detail reply into plain members, reading each key leniently so that
 * a missing one leaves zero or empty text. The tunnel setting alone stays unset unless the reply
 * holds a string.
 */
#include "services/models/zvAccDetailInfo.h"

#include "services/models/lenientJson.h"

using namespace LenientJson;

AccDetailExconfig::AccDetailExconfig(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    zvproxyGameConfig = toObject(o.value("zvproxy_game_config"));
    const QJsonValue vpn = o.value("compulsory_vpn");
    if (vpn.isString()) {
        compulsory_vpn = vpn.toString();
    }
}

ZVAccDetailInfo::ZVAccDetailInfo(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    exconfig = AccDetailExconfig(o.value("custom_config"));
    game_id = toInt(o.value("game_id"));
    split_flow_flag = toText(o.value("split_flow_flag"));
}
