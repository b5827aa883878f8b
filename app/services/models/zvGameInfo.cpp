/*
 * Reads a game, its zones and the extra facts about those zones from JSON, and writes them back as
 * JSON. The game's constructor reads the extra entries and the zone tree first, then copies flags
 * from the extras into the zones, matching on acct_id. Zones nest through second_zone, so reading
 * and writing them recurse. Working state such as the selected child or the liked mark is not part
 * of the JSON.
 */
#include "services/models/zvGameInfo.h"

#include "services/models/lenientJson.h"

using namespace LenientJson;

AccDetailZone_extra_infoServer_info::AccDetailZone_extra_infoServer_info(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    serverfirewall = toText(o.value("serverfirewall"));
    servername = toText(o.value("servername"));
}

QJsonObject AccDetailZone_extra_infoServer_info::toJSON() const {
    return QJsonObject{{"serverfirewall", serverfirewall}, {"servername", servername}};
}

AccDetailZone_extra_info::AccDetailZone_extra_info(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    acct_id = toInt(o.value("acct_id"));
    multilink = toInt(o.value("multilink"));
    ping_ip_list = toTextList(o.value("ping_ip_list"));
    server_info = AccDetailZone_extra_infoServer_info(o.value("server_info"));
    split_flow_flag = toText(o.value("split_flow_flag"));
    time_zone = toText(o.value("time_zone"));
    zone_flag = toText(o.value("zone_flag"));
}

QJsonObject AccDetailZone_extra_info::toJSON() const {
    return QJsonObject{{"acct_id", acct_id},
                       {"multilink", multilink},
                       {"ping_ip_list", fromTextList(ping_ip_list)},
                       {"server_info", server_info.toJSON()},
                       {"split_flow_flag", split_flow_flag},
                       {"time_zone", time_zone},
                       {"zone_flag", zone_flag}};
}

// Reads one zone and, through the loop below, its whole subtree. selectSecondIndex keeps its
// default of 0, so a freshly read zone that has children selects the first of them.
GameZoneInfo::GameZoneInfo(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    acct_id = toInt(o.value("acct_id"));
    first_zone_id = toInt(o.value("first_zone_id"));
    second_zone_id = toInt(o.value("second_zone_id"));
    is_hot = toInt(o.value("is_hot"));
    name = toText(o.value("name"));
    firstName = toText(o.value("firstName"));
    multilink = toInt(o.value("multilink"));
    zoneFlag = toText(o.value("zoneFlag"));
    for (const QJsonValue& child : toArray(o.value("second_zone"))) {
        GameZoneInfo zone(child);
        // Overrides whatever "firstName" the child's own JSON held. It needs name to be read
        // already, so the loop has to stay below that line.
        zone.firstName = name;
        second_zone << zone;
    }
}

// Writes the children recursively, so the constructor can rebuild the same tree. unfold and
// selectSecondIndex are left out and return to their defaults after a round trip.
QJsonObject GameZoneInfo::toJSON() const {
    QJsonArray children;
    for (const GameZoneInfo& child : second_zone) {
        children.append(child.toJSON());
    }
    return QJsonObject{{"zoneFlag", zoneFlag},
                       {"multilink", multilink},
                       {"acct_id", acct_id},
                       {"first_zone_id", first_zone_id},
                       {"second_zone_id", second_zone_id},
                       {"is_hot", is_hot},
                       {"name", name},
                       {"firstName", firstName},
                       {"second_zone", children}};
}

// Compares every member, including unfold, selectSecondIndex and the children. Two zones read from
// the same JSON therefore differ once the user's selection in one of them changes.
bool GameZoneInfo::operator==(const GameZoneInfo& other) const = default;

// Looks one level down only. With three children, index 2 gives the last one, while 3 or -1 gives
// this zone itself, as does an empty list. The reference points into second_zone and is valid only
// while that list stays unchanged.
const GameZoneInfo& GameZoneInfo::selectedZone() const {
    if (selectSecondIndex >= 0 && selectSecondIndex < second_zone.size()) {
        return second_zone[selectSecondIndex];
    }
    return *this;
}

GameZoneInfo& GameZoneInfo::selectedZone() {
    if (selectSecondIndex >= 0 && selectSecondIndex < second_zone.size()) {
        return second_zone[selectSecondIndex];
    }
    return *this;
}

namespace {
// The first match wins when several entries share an acct_id. The pointer leads into the given
// list, so it must not be kept beyond a change of that list.
const AccDetailZone_extra_info* firstExtraFor(const QList<AccDetailZone_extra_info>& extras, qint64 acctId) {
    for (const AccDetailZone_extra_info& extra : extras) {
        if (extra.acct_id == acctId) {
            return &extra;
        }
    }
    return nullptr;
}

// Without a matching entry the zone keeps the values from its own JSON. With one, both values are
// overwritten, even by an empty flag or a 0.
void mergeExtra(GameZoneInfo& zone, const QList<AccDetailZone_extra_info>& extras) {
    if (const AccDetailZone_extra_info* extra = firstExtraFor(extras, zone.acct_id)) {
        zone.zoneFlag = extra->zone_flag;
        zone.multilink = extra->multilink;
    }
}
}  // namespace

ZVGameInfo::ZVGameInfo(const QJsonValue& json) {
    const QJsonObject o = toObject(json);
    game_id = toInt(o.value("id"));
    game_image_url = toText(o.value("game_image_url"));
    name = toText(o.value("name"));
    need_risk_control_limit = toInt(o.value("need_risk_control_limit"));
    online_time = toText(o.value("online_time"));
    plat_type = toText(o.value("plat_type"));
    support_exclusive = toInt(o.value("support_exclusive"));
    support_flag = toText(o.value("support_flag"));
    for (const QJsonValue& extra : toArray(o.value("zone_extra_info"))) {
        zone_extra_info << AccDetailZone_extra_info(extra);
    }
    for (const QJsonValue& zone : toArray(o.value("zone_info"))) {
        zone_info << GameZoneInfo(zone);
    }
    logo_image_url = toText(o.value("logo_image_url"));
    background_image_url = toText(o.value("background_image_url"));
    app_name = toText(o.value("app_name"));
    // Runs only after both lists are complete, because the match needs all extra entries. The
    // loops take references, since copies would lose the merged values.
    for (GameZoneInfo& zone : zone_info) {
        if (zone.second_zone.isEmpty()) {
            mergeExtra(zone, zone_extra_info);
        } else {
            // The parent keeps its own zoneFlag and multilink here; the merge goes to its direct
            // children, the zones selectedZone() can return.
            for (GameZoneInfo& child : zone.second_zone) {
                mergeExtra(child, zone_extra_info);
            }
        }
    }
}

// The merged zone flags are written along with the extras, so reading the text again repeats the
// merge with the same entries. imageMainColor, liked and dbSortIndex are not written and have to
// be set anew after reading.
QJsonObject ZVGameInfo::toJSON() const {
    QJsonArray extras;
    for (const AccDetailZone_extra_info& extra : zone_extra_info) {
        extras.append(extra.toJSON());
    }
    QJsonArray zones;
    for (const GameZoneInfo& zone : zone_info) {
        zones.append(zone.toJSON());
    }
    return QJsonObject{{"id", game_id},
                       {"game_image_url", game_image_url},
                       {"name", name},
                       {"need_risk_control_limit", need_risk_control_limit},
                       {"online_time", online_time},
                       {"plat_type", plat_type},
                       {"support_exclusive", support_exclusive},
                       {"support_flag", support_flag},
                       {"logo_image_url", logo_image_url},
                       {"background_image_url", background_image_url},
                       {"zone_extra_info", extras},
                       {"zone_info", zones},
                       {"app_name", app_name}};
}
