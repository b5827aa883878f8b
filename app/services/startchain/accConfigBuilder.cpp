/*
 * Turns the game, zone, node and reply models into the JSON pieces that the start chain inserts
 * under its own keys. Nothing is kept between calls, so the pieces can be built in whatever order
 * the replies arrive. For a multi-link zone, buildLineSet has buildMultiLinkEntry describe up to
 * two nodes and keeps the lines that passed. The rules for splitting traffic take the other
 * direction: encrypted text comes in and a JSON object comes out, empty when any stage of the
 * decoding fails.
 */
#include "services/startchain/accConfigBuilder.h"

#include <QJsonDocument>
#include <QRandomGenerator>

#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/net/jsonMask.h"

namespace {

// Each value is appended as a 64-bit integer, never by way of a double, so it stays exact. An
// empty list gives an empty array, not a missing one.
QJsonArray intArray(const QList<qint64>& values) {
    QJsonArray out;
    for (qint64 v : values) {
        out.append(v);
    }
    return out;
}

// Checked and unchecked paths are both written here, so their entries share one shape. "proc"
// stays "tcp" even where UDP ports are listed.
QJsonObject pathEntry(const QString& ip, const QList<qint64>& tcp, const QList<qint64>& udp) {
    return QJsonObject{{"ip", ip}, {"tcp_port", intArray(tcp)}, {"udp_port", intArray(udp)}, {"proc", "tcp"}};
}

}  // namespace

qint64 AccConfigBuilder::makeEventId() {
    // The remainder lies in 0..999 and the added 1 moves it to 1..1000: a draw of 2999 gives 1000,
    // a draw of 3000 gives 1. Two starts may draw the same number, so it is no unique key.
    return static_cast<qint64>(QRandomGenerator::system()->generate() % 1000U) + 1;
}

QString AccConfigBuilder::splitFlowFlag(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                                        const ZVAccDetailInfo& detail) {
    // Without a zone the id is 0, the same value clientBlock sends as "serverid".
    const qint64 zoneId = zone ? zone->selectedZone().acct_id : 0;
    for (const AccDetailZone_extra_info& extra : game.zone_extra_info) {
        if (extra.acct_id == zoneId) {
            // The first entry with the zone's id decides. If its flag is empty the search ends
            // there, and the detail reply's flag is used even when a later entry repeats the id.
            if (!extra.split_flow_flag.isEmpty()) {
                return extra.split_flow_flag;
            }
            break;
        }
    }
    return detail.split_flow_flag;
}

QJsonObject AccConfigBuilder::gameInfo(const ZVGameInfo& game) {
    return QJsonObject{{"game_id", game.game_id}};
}

QJsonObject AccConfigBuilder::clientBlock(const ClientIdentity& identity,
                                          const std::optional<GameZoneInfo>& zone, qint64 eventId) {
    QJsonObject client;
    client.insert("username", identity.username);
    // An unknown password leaves the key out, whereas a missing zone below still writes its keys,
    // with 0 and an empty text.
    if (identity.password) {
        client.insert("password", *identity.password);
    }
    client.insert("sn", identity.sn);
    client.insert("eventId", eventId);
    client.insert("mode", 8);
    client.insert("client_type", 60);
    client.insert("product_line", QJsonObject{{"type", "trimbly-mac"}, {"version", identity.appVersion}});
    client.insert("serverid", zone ? zone->selectedZone().acct_id : 0);
    client.insert("select_zone_flag", zone ? zone->selectedZone().zoneFlag : QString());
    client.insert("protocol", "UDP");
    client.insert("networkReachablePort", 0);
    client.insert("vpn_mode", "TUN");
    return client;
}

QJsonObject AccConfigBuilder::serverBlock(const ZVNodeInfoModel& node) {
    return QJsonObject{{"address", node.publicip}, {"port", 9999}};
}

QJsonObject AccConfigBuilder::customProfile(const ZVAccDetailInfo& detail, const QString& splitFlowFlag) {
    // The change is made on a copy, so the parsed reply keeps its own value. A "confuse" of "3"
    // becomes 7, a numeric 3 stays 3, and a missing one is not added.
    QJsonObject gameConfig = detail.exconfig.zvproxyGameConfig;
    if (gameConfig.value("confuse").isString()) {
        gameConfig.insert("confuse", 7);
    }
    return QJsonObject{{"zvproxy_game_config", gameConfig},
                       {"zvproxy_config", QJsonObject{{"game_area", splitFlowFlag}}}};
}

AccConfigBuilder::LineEntry AccConfigBuilder::buildMultiLinkEntry(const ZVNodeInfoModel& node,
                                                                  const JXNodePathInfo& checkedPath) {
    // The checked path comes first and carries its checked port lists; the node's other paths
    // follow with their full lists.
    QJsonArray paths{pathEntry(checkedPath.ip, checkedPath.checkedTcp, checkedPath.checkedUdp)};
    QJsonArray linkNode;
    QJsonArray linkDelay;
    qint64 gameDelay = 0;
    for (const JXNodePathInfo& p : node.path) {
        // Only the entry's path list leaves out the node's public address; the report below covers
        // every path. With A as the public address, A at 20 and B at 35, the list holds the
        // checked path and B, while the report names A and B with a game_delay of 55.
        if (p.ip != node.publicip) {
            paths.append(pathEntry(p.ip, p.tcp_port, p.udp_port));
        }
        linkNode.append(p.ip);
        linkDelay.append(p.desDelay);
        gameDelay += p.desDelay;
    }
    LineEntry line;
    // "port" is the first checked TCP port, or 0 when there is none, because first() must not be
    // called on an empty list. "delay" is the node's own gameDelay, not the sum of the path delays
    // that goes into the report.
    line.entry = QJsonObject{{"server", node.publicip},
                             {"port", checkedPath.checkedTcp.isEmpty() ? 0 : checkedPath.checkedTcp.first()},
                             {"delay", node.gameDelay.value_or(0)},
                             {"path", paths}};
    // A line needs at least one checked port of each protocol. The entry is filled in either way,
    // so the caller has to test passed before using it.
    line.passed = !checkedPath.checkedTcp.isEmpty() && !checkedPath.checkedUdp.isEmpty();
    line.report =
        QJsonObject{{"link_node", linkNode}, {"link_node_delay", linkDelay}, {"game_delay", gameDelay}};
    return line;
}

AccConfigBuilder::LineSet AccConfigBuilder::buildLineSet(
    const ZVNodeInfoModel& node, const std::optional<JXNodePathInfo>& checkedPath,
    const std::optional<ZVNodeInfoModel>& secondNode,
    const std::optional<JXNodePathInfo>& secondCheckedPath) {
    LineSet set;
    bool onePassed = false;
    if (checkedPath) {
        const LineEntry one = buildMultiLinkEntry(node, *checkedPath);
        if (one.passed) {
            onePassed = true;
            set.entries.append(one.entry);
            set.reports.append(one.report);
            // With no second node to wait for, one good line completes the set.
            if (!secondNode) {
                set.passed = true;
                set.delay = node.gameDelay.value_or(0);
                return set;
            }
        }
    }
    if (!secondNode) {
        // A single line that is missing or failed still lets this area
        // through, with no entries; the port check refuses that for the main
        // area.
        set.passed = true;
        set.delay = node.gameDelay.value_or(0);
        return set;
    }
    bool twoPassed = false;
    if (secondCheckedPath) {
        const LineEntry two = buildMultiLinkEntry(*secondNode, *secondCheckedPath);
        if (two.passed) {
            twoPassed = true;
            set.entries.append(two.entry);
            set.reports.append(two.report);
        }
    }
    // One good line of the two is enough, and entries holds just the lines that passed. Node
    // delays of 45 and 60 give a set delay of 45.
    if (onePassed || twoPassed) {
        set.passed = true;
        set.delay = std::min(node.gameDelay.value_or(0), secondNode->gameDelay.value_or(0));
        return set;
    }
    // Two nodes were given and neither passed, so the set is refused, unlike the single-node case
    // above.
    return LineSet{};
}

QJsonObject AccConfigBuilder::buildCn2Config() {
    // The settings are read on each call, so a changed value reaches the next start. The block
    // holds a password, which maskedForLog must hide before any logging.
    const AppSettings& settings = AppSettings::shared();
    const QJsonObject server{{"cn2Check", 0},
                             {"cn2DnCheck", 0},
                             {"username", settings.string("kCn2UserName")},
                             {"password", settings.string("kCn2Password")},
                             {"server_addr", settings.string("kCn2ServerAddress")},
                             {"download_server_addr", settings.string("kCn2DownloadServerAddress")},
                             {"portList", QJsonArray()},
                             {"cn2Addrs", QJsonArray()},
                             {"cn2DownloadAddrs", QJsonArray()},
                             {"bgpAddrs", QJsonArray()}};
    return QJsonObject{{"server", server}};
}

QJsonObject AccConfigBuilder::decodeDivertConfig(const QString& splitFlow) {
    // Reads the setting on the calling thread; the form that takes a key reads no settings, so a
    // worker thread can run it.
    return decodeDivertConfig(splitFlow, AppSettings::shared().string("kSplitFlowKey"));
}

QJsonObject AccConfigBuilder::decodeDivertConfig(const QString& splitFlow, const QString& key) {
    // AES-128 needs a key of 16 bytes, so the UTF-8 length is what counts: 16 characters of which
    // one takes two bytes make 17 and are refused.
    if (splitFlow.isEmpty() || key.toUtf8().size() != 16) {
        return {};
    }
    const std::optional<QString> plain = StringCCO::AES128DecryptNoPaddingKey(splitFlow, key);
    if (!plain) {
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(plain->toUtf8(), &error);
    // Valid JSON that is not an object, such as an array, is refused too. The caller cannot tell a
    // failure from rules that were an empty object.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return {};
    }
    return doc.object();
}

QJsonValue AccConfigBuilder::maskedForLog(const QJsonValue& document) {
    // "password" is the one key named here, so a new secret field in either document has to be
    // added to this list.
    return maskedJsonKeys(document, {QStringLiteral("password")});
}
