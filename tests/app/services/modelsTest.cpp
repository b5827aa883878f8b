/*
 * Checks how server JSON becomes model objects and how these are written back. Values pass through
 * lenient conversions, so a wrong kind or a missing key gives a default instead of an error. On
 * top of that the models do some work of their own: a game merges the extra zone data into its
 * zones, a zone resolves its selected child, and a node takes measured delays when it is built for
 * that. The round-trip tests show which fields live in memory only: toJSON leaves them out, so
 * they have to be put back before two objects can compare equal.
 */
#include "services/models/jxCheckNodeInfo.h"
#include "services/models/lenientJson.h"
#include "services/models/zvAccDetailInfo.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

// Text that doesn't parse gives an empty object, so a typo in a test's JSON shows up as default
// values, not as a parse error.
QJsonObject obj(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Sets compare without regard to order, and a mismatch shows up for a missing key as well as for
// an extra one.
QSet<QString> keysOf(const QJsonObject& o) {
    const QStringList keys = o.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

QSet<QString> keySet(std::initializer_list<const char*> keys) {
    QSet<QString> set;
    for (const char* k : keys) {
        set.insert(QString::fromLatin1(k));
    }
    return set;
}

}  // namespace

TEST(LenientJson, ConvertsOrFallsBack) {
    struct Case {
        const char* json;  // {"v": ...}, or {} for a missing key
        qint64 integer;
        // nullptr skips the text check, for a number whose exact spelling doesn't matter.
        const char* text;
    };
    // Fractions are cut, not rounded: 12.9 gives 12. Spaces around a number are ignored for the
    // integer but kept in the text. 9007199254740993 is 2^53 + 1, which a double can't hold, so it
    // fails if the value ever passes through one. 1e300 doesn't fit a qint64 and gives 0.
    const Case cases[] = {
        {R"({"v": 42})", 42, "42"},
        {R"({"v": -7})", -7, "-7"},
        {R"({"v": 12.9})", 12, "12.9"},
        {R"({"v": "123"})", 123, "123"},
        {R"({"v": " 8 "})", 8, " 8 "},
        {R"({"v": "4.5"})", 4, "4.5"},
        {R"({"v": "abc"})", 0, "abc"},
        {R"({"v": true})", 1, "true"},
        {R"({"v": false})", 0, "false"},
        {R"({"v": null})", 0, ""},
        {R"({"v": [1]})", 0, ""},
        {R"({"v": {"a": 1}})", 0, ""},
        {R"({})", 0, ""},
        {R"({"v": 9007199254740993})", 9007199254740993, "9007199254740993"},
        {R"({"v": 1e300})", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const QJsonValue v = obj(c.json).value("v");
        EXPECT_EQ(LenientJson::toInt(v), c.integer);
        if (c.text) {
            EXPECT_EQ(LenientJson::toText(v), QString(c.text));
        }
    }
    // Elements keep their places: null and "x" become 0 instead of being dropped, so five elements
    // in are five out. A string is no list, even with commas in it.
    EXPECT_EQ(LenientJson::toIntList(obj(R"({"v": [1, "2", true, null, "x"]})").value("v")),
              (QList<qint64>{1, 2, 1, 0, 0}));
    EXPECT_TRUE(LenientJson::toIntList(obj(R"({"v": "1,2"})").value("v")).isEmpty());
    EXPECT_TRUE(LenientJson::parse("not json").isNull());
}

// Every model built from values of the wrong kind, or from nothing, reads as
// its defaults instead of failing.
TEST(Models, ReadAnythingWithoutFailing) {
    // Null, a number, a text and an array stand where an object belongs. The last input is an
    // object with known keys, but their values are of the wrong kind, such as a text for "path"
    // and a number for "second_zone".
    const QJsonValue inputs[] = {QJsonValue(), QJsonValue(3), QJsonValue("text"), QJsonArray{1, 2},
                                 obj(R"({"id": null, "path": "x", "zone_info": {}, "second_zone": 5,
                                        "nodes": {"a": 1}, "des": [null], "custom_config": []})")};
    for (const QJsonValue& in : inputs) {
        const ZVGameInfo game(in);
        EXPECT_EQ(game.game_id, 0);
        EXPECT_TRUE(game.zone_info.isEmpty());
        const ZVNodeInfoModel node(in);
        EXPECT_TRUE(node.path.isEmpty());
        // Without a measurement the delay is absent, which differs from a delay of 0.
        EXPECT_FALSE(node.nodeDelay.has_value());
        const GameZoneInfo zone(in);
        EXPECT_TRUE(zone.second_zone.isEmpty());
        EXPECT_EQ(zone.name, QString());
        const JXZoneNodePathInfo area(in, {});
        EXPECT_TRUE(area.nodes.isEmpty());
        // The default here is -1, unlike the check node's delay, which starts at 0.
        EXPECT_EQ(area.uploadDelay, -1);
        EXPECT_FALSE(area.isMain);
        const JXCheckNodeInfo check(in);
        EXPECT_EQ(check.type, 0);
        EXPECT_EQ(check.ip, QString());
        EXPECT_EQ(check.delay, 0);
        const ZVAccDetailInfo detail(in);
        EXPECT_TRUE(detail.exconfig.zvproxyGameConfig.isEmpty());
        EXPECT_FALSE(detail.exconfig.compulsory_vpn.has_value());
    }
}

TEST(Models, ToJsonWritesExactlyTheDocumentedKeys) {
    // Nested just deep enough to have one object of each zone kind to write.
    const ZVGameInfo game(obj(R"({"id": 1, "zone_info": [{"acct_id": 2, "second_zone": [{"acct_id": 3}]}],
                                  "zone_extra_info": [{"acct_id": 3}]})"));
    // The "delay" given here is missing from the node's expected keys, as delays aren't written.
    const ZVNodeInfoModel node(obj(R"({"id": 1, "path": [{"ip": "10.0.0.1"}], "delay": 5})"));
    struct Case {
        const char* name;
        QJsonObject json;
        QSet<QString> keys;
    };
    // The sets are exact, so a key added to a toJSON has to be added here too. Zones of both
    // levels write the same nine keys. The game's liked flag and sort index aren't among its keys.
    const Case cases[] = {
        {"game", game.toJSON(),
         keySet({"id", "game_image_url", "name", "need_risk_control_limit", "online_time", "plat_type",
                 "support_exclusive", "support_flag", "logo_image_url", "background_image_url",
                 "zone_extra_info", "zone_info", "app_name"})},
        {"zone", game.zone_info[0].toJSON(),
         keySet({"zoneFlag", "multilink", "acct_id", "first_zone_id", "second_zone_id", "is_hot", "name",
                 "firstName", "second_zone"})},
        {"second-level zone", game.zone_info[0].second_zone[0].toJSON(),
         keySet({"zoneFlag", "multilink", "acct_id", "first_zone_id", "second_zone_id", "is_hot", "name",
                 "firstName", "second_zone"})},
        {"extra", game.zone_extra_info[0].toJSON(),
         keySet({"acct_id", "multilink", "ping_ip_list", "server_info", "split_flow_flag", "time_zone",
                 "zone_flag"})},
        {"server info", game.zone_extra_info[0].server_info.toJSON(),
         keySet({"serverfirewall", "servername"})},
        {"node", node.toJSON(),
         keySet({"id", "host_name", "node_source", "udping_port", "publicip", "support_protocol", "zone_type",
                 "path", "des"})},
        {"path", node.path[0].toJSON(), keySet({"ip", "tcp_port", "udp_port"})},
        {"check node", JXCheckNodeInfo(QJsonObject{}).toJSON(), keySet({"type", "ip", "delay"})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysOf(c.json), c.keys) << c.name;
    }
    // A zone without children still writes an empty array; values keep their JSON kinds.
    const QJsonObject leaf = game.zone_info[0].second_zone[0].toJSON();
    EXPECT_TRUE(leaf.value("second_zone").isArray());
    EXPECT_TRUE(leaf.value("second_zone").toArray().isEmpty());
    EXPECT_TRUE(leaf.value("acct_id").isDouble());
    EXPECT_TRUE(leaf.value("name").isString());
    // Fields that the input lacked are written with their defaults, not left out.
    EXPECT_EQ(JXCheckNodeInfo(QJsonObject{{"ip", "1.2.3.4"}}).toJSON(),
              (QJsonObject{{"type", 0}, {"ip", "1.2.3.4"}, {"delay", 0}}));
}

TEST(Models, GameReadsIdNotGameIdAndMergesZoneExtras) {
    const ZVGameInfo onlyGameId(obj(R"({"game_id": 77})"));
    EXPECT_EQ(onlyGameId.game_id, 0);

    // Each zone_extra_info entry is matched to a zone by acct_id and replaces its zoneFlag and
    // multilink. Zone 10 has two entries, zone 20 has children, 21 is a child with an entry, 22 a
    // child without one, and 30 has neither children nor an entry.
    const ZVGameInfo game(obj(R"({
        "id": "501", "name": "Lumen", "app_name": "com.example.lumen",
        "zone_extra_info": [
            {"acct_id": 10, "zone_flag": "eu", "multilink": 1, "ping_ip_list": ["1.1.1.1", 2],
             "server_info": {"servername": "s1", "serverfirewall": 0}},
            {"acct_id": 10, "zone_flag": "second", "multilink": 0},
            {"acct_id": 20, "zone_flag": "parent", "multilink": 1},
            {"acct_id": 21, "zone_flag": "asia", "multilink": "1"}
        ],
        "zone_info": [
            {"acct_id": 10, "name": "Europe", "zoneFlag": "own", "multilink": 0},
            {"acct_id": 20, "name": "Asia", "zoneFlag": "keep", "multilink": 0, "firstName": "ignored",
             "second_zone": [{"acct_id": 21, "name": "Tokyo", "firstName": "X", "second_zone_id": 5},
                             {"acct_id": 22, "name": "Osaka", "zoneFlag": "mine", "multilink": 3}]},
            {"acct_id": 30, "name": "None", "zoneFlag": "solo", "multilink": 2}
        ]})"));
    // The id arrived as the text "501".
    EXPECT_EQ(game.game_id, 501);
    ASSERT_EQ(game.zone_info.size(), 3);
    // The first of two entries with the same acct_id wins.
    EXPECT_EQ(game.zone_info[0].zoneFlag, QString("eu"));
    EXPECT_EQ(game.zone_info[0].multilink, 1);
    // A zone with second-level zones keeps its own values; its children take theirs.
    const GameZoneInfo& asia = game.zone_info[1];
    EXPECT_EQ(asia.zoneFlag, QString("keep"));
    EXPECT_EQ(asia.multilink, 0);
    ASSERT_EQ(asia.second_zone.size(), 2);
    EXPECT_EQ(asia.second_zone[0].zoneFlag, QString("asia"));
    EXPECT_EQ(asia.second_zone[0].multilink, 1);
    // A child's firstName is its parent's name, replacing the "X" that the server sent. The
    // parent's own firstName stays as it came.
    EXPECT_EQ(asia.second_zone[0].firstName, QString("Asia"));
    EXPECT_EQ(asia.second_zone[1].zoneFlag, QString("mine"));
    EXPECT_EQ(asia.second_zone[1].multilink, 3);
    EXPECT_EQ(asia.firstName, QString("ignored"));
    // No matching entry: the zone's own values.
    EXPECT_EQ(game.zone_info[2].zoneFlag, QString("solo"));
    EXPECT_EQ(game.zone_info[2].multilink, 2);

    const AccDetailZone_extra_info& extra = game.zone_extra_info[0];
    // The list holds texts, so the number 2 becomes "2".
    EXPECT_EQ(extra.ping_ip_list, (QStringList{"1.1.1.1", "2"}));
    EXPECT_EQ(extra.server_info.servername, QString("s1"));
    EXPECT_EQ(extra.server_info.serverfirewall, QString("0"));
    EXPECT_EQ(game.zone_extra_info[1].server_info, AccDetailZone_extra_infoServer_info());

    // A stored game read again is the same game.
    ZVGameInfo liked = game;
    // Set to values other than the defaults, so that losing them on the way through JSON can be
    // seen.
    liked.liked = true;
    liked.dbSortIndex = 9;
    ZVGameInfo again(liked.toJSON());
    EXPECT_FALSE(again.liked);
    EXPECT_EQ(again.dbSortIndex, 0);
    // With both put back, the comparison covers everything else. Reading the game again also
    // merges the extras a second time, which has to leave the merged zones unchanged.
    again.liked = true;
    again.dbSortIndex = 9;
    EXPECT_EQ(again, liked);
}

TEST(Models, SelectedZone) {
    GameZoneInfo zone(obj(R"({"acct_id": 1, "second_zone": [{"acct_id": 2}, {"acct_id": 3}]})"));
    // Pairs of selected index and expected acct_id. There are two children, so 0 and 1 pick them;
    // 2, -1 and 100 are out of range and give the zone itself.
    const std::pair<qint64, qint64> cases[] = {{0, 2}, {1, 3}, {2, 1}, {-1, 1}, {100, 1}};
    for (const auto& [index, acct] : cases) {
        zone.selectSecondIndex = index;
        EXPECT_EQ(zone.selectedZone().acct_id, acct) << index;
    }
    const GameZoneInfo leaf(obj(R"({"acct_id": 9})"));
    // Compares addresses: a zone without children returns a reference to itself, not a copy, so
    // the result is valid no longer than the zone.
    EXPECT_EQ(&leaf.selectedZone(), &leaf);
}

TEST(Models, NodeDelays) {
    // Three path entries but two "des" values, so the last entry has no delay of its own.
    const QJsonObject json = obj(R"({"id": 3, "publicip": "203.0.113.7", "delay": "31", "des": [11, 12],
                                    "path": [{"ip": "a", "tcp_port": [80, "443"]}, {"ip": "b"}, {"ip": "c"}]})");
    const ZVNodeInfoModel plain(json);
    // The plain constructor ignores "delay" and doesn't hand the "des" values to the path,
    // although both are in the JSON.
    EXPECT_FALSE(plain.nodeDelay.has_value());
    EXPECT_FALSE(plain.gameDelay.has_value());
    EXPECT_EQ(plain.path[0].desDelay, 0);
    EXPECT_EQ(plain.path[0].tcp_port, (QList<qint64>{80, 443}));

    // nodeDelay is looked up in the map by the node's publicip, giving 48. gameDelay comes from
    // "delay", where the text "31" gives 31. The "des" values go to the path entries by position:
    // 11, 12, then 0 for the entry without one.
    const ZVNodeInfoModel measured = ZVNodeInfoModel::makeWithDelay(json, {{"203.0.113.7", 48}});
    EXPECT_EQ(measured.nodeDelay, 48);
    EXPECT_EQ(measured.gameDelay, 31);
    EXPECT_EQ(measured.path[0].desDelay, 11);
    EXPECT_EQ(measured.path[1].desDelay, 12);
    EXPECT_EQ(measured.path[2].desDelay, 0);

    // The map knows a different address, so this node counts as unmeasured.
    const JXZoneNodePathInfo area(obj(R"({"area": "eu", "nodes": [{"publicip": "198.51.100.1"}]})"),
                                  {{"203.0.113.7", 48}});
    EXPECT_EQ(area.area, QString("eu"));
    ASSERT_EQ(area.nodes.size(), 1);
    // Unmeasured: present and 0, not absent.
    EXPECT_EQ(area.nodes[0].nodeDelay, std::optional<qint64>(0));
    EXPECT_EQ(area.nodes[0].gameDelay, std::optional<qint64>(0));

    // The round trip drops the delays and addTime, keeps the rest.
    ZVNodeInfoModel stored(measured.toJSON());
    EXPECT_FALSE(stored.nodeDelay.has_value());
    // Puts the delays back, so that the comparison shows whether anything else was lost.
    stored.nodeDelay = measured.nodeDelay;
    stored.gameDelay = measured.gameDelay;
    for (qsizetype i = 0; i < stored.path.size(); ++i) {
        stored.path[i].desDelay = measured.path[i].desDelay;
    }
    EXPECT_EQ(stored, measured);
}

TEST(Models, AccelerationDetail) {
    struct Case {
        const char* json;
        bool hasConfig;
        std::optional<QString> vpn;
    };
    // The config counts only when it is an object; a list or a text reads as empty. compulsory_vpn
    // depends on it: the third and the last case give a value, but without a usable config it
    // stays absent.
    const Case cases[] = {
        {R"({"game_id": 5})", false, std::nullopt},
        {R"({"custom_config": {"zvproxy_game_config": [1, 2]}})", false, std::nullopt},
        {R"({"custom_config": {"zvproxy_game_config": "text", "compulsory_vpn": 1}})", false, std::nullopt},
        {R"({"custom_config": {"zvproxy_game_config": {"k": {"n": [1]}}, "compulsory_vpn": "1"}})", true,
         QString("1")},
        {R"({"custom_config": {"compulsory_vpn": true}})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const ZVAccDetailInfo detail(obj(c.json));
        EXPECT_EQ(!detail.exconfig.zvproxyGameConfig.isEmpty(), c.hasConfig);
        EXPECT_EQ(detail.exconfig.compulsory_vpn, c.vpn);
    }
    const ZVAccDetailInfo detail(obj(R"({"game_id": "88", "split_flow_flag": 2,
        "custom_config": {"zvproxy_game_config": {"k": {"n": [1, "a"]}}}})"));
    EXPECT_EQ(detail.game_id, 88);
    EXPECT_EQ(detail.split_flow_flag, QString("2"));
    // The config is kept as it came, with its nesting and the kinds of its values: 1 stays a
    // number and "a" a text.
    EXPECT_EQ(detail.exconfig.zvproxyGameConfig, obj(R"({"k": {"n": [1, "a"]}})"));
}
