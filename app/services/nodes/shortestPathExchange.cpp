/*
 * Sends the measured relay delays to the service encrypted and turns the encrypted reply into one
 * main path and the paths of other areas. requestShortestPath makes one key, encrypts
 * measurementText with it and hands the same key to decodeAreaNodes when the reply comes. The
 * chooser supplies the game and receives the paths, but is only held weakly, so the exchange also
 * completes without it.
 */
#include "services/nodes/shortestPathExchange.h"

#include "services/nodes/zoneNodeResolution.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"

QString ShortestPathExchange::requestKey() {
    return StringCCO::md5(CommonTool::responseKey()).left(16);
}

QString ShortestPathExchange::measurementText(const QList<JXCheckNodeInfo>& measured) {
    QJsonArray list;
    for (const JXCheckNodeInfo& target : measured) {
        list.append(QJsonObject{{"ip", target.ip}, {"delay", target.delay}});
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Indented));
}

ShortestPathExchange::Paths ShortestPathExchange::decodeAreaNodes(
    const QString& areaNodes, const QString& key, const std::optional<ZVGameInfo>& game,
    const ZVNodeInfoModel::PingValuesMap& pingValuesMap) {
    // A failed decryption becomes empty text, which parses to no array and so ends as a Paths
    // without a main path.
    QString plain = StringCCO::AES128DecryptWithKey(areaNodes, key).value_or(QString());
    // NUL characters left after the closing bracket would make the JSON parser reject the whole
    // text.
    plain.remove(QChar(u'\0'));
    const QJsonDocument doc = QJsonDocument::fromJson(plain.toUtf8());
    const QJsonArray list = doc.isArray() ? doc.array() : QJsonArray();

    QMap<QString, QStringList> pingLists;
    if (game) {
        for (const AccDetailZone_extra_info& extra : game->zone_extra_info) {
            // If two entries share a zone_flag, the later one's list replaces the earlier. Without
            // a game the map stays empty and each path gets an empty ping list.
            pingLists.insert(extra.zone_flag, extra.ping_ip_list);
        }
    }
    QList<JXZoneNodePathInfo> paths;
    for (const QJsonValue& value : list) {
        JXZoneNodePathInfo path(value, pingValuesMap);
        path.ping_ip_list = pingLists.value(path.area);
        paths.append(path);
    }
    Paths out;
    if (paths.isEmpty()) {
        return out;
    }
    auto valueOf = [](const JXZoneNodePathInfo& path) {
        if (path.nodes.isEmpty()) {
            return qint64(0);
        }
        qint64 smallest = path.nodes.first().gameDelay.value_or(0);
        for (const ZVNodeInfoModel& node : path.nodes) {
            smallest = std::min(smallest, node.gameDelay.value_or(0));
        }
        return smallest;
    };
    qsizetype chosen = 0;
    for (qsizetype i = 1; i < paths.size(); ++i) {
        // The strict comparison keeps the earlier path on a tie: values 40, 25, 25 choose index 1.
        if (valueOf(paths[i]) < valueOf(paths[chosen])) {
            chosen = i;
        }
    }
    // Marked before the copy, so that out.main carries the flag too. otherAreaPaths then drops
    // every path of the same area, not just this one.
    paths[chosen].isMain = true;
    out.main = paths[chosen];
    out.others = otherAreaPaths(paths, *out.main);
    return out;
}

void ShortestPathExchange::requestShortestPath(const QList<JXCheckNodeInfo>& measured, bool success,
                                               Completion completion, std::weak_ptr<Chooser> chooser,
                                               const GameZoneInfo& zone,
                                               const ZVNodeInfoModel::PingValuesMap& pingValuesMap) {
    if (!success) {
        completion(false, {});
        return;
    }
    const QString key = requestKey();
    const std::optional<QString> cipher = StringCCO::AES128EncryptWithKey(measurementText(measured), key);
    std::optional<ZVGameInfo> game;
    if (const auto c = chooser.lock()) {
        game = c->game();
    }
    const QJsonObject body{{"game_id", game ? game->game_id : 0},
                           {"zone_id", zone.acct_id},
                           {"crypto_method", "AES-ECB"},
                           {"crypto_delay_info", cipher.value_or(QString())}};
    // No context object is passed here, so the callback must not assume the chooser still exists;
    // it captures the key so that the reply is decoded with the one used for this request.
    NetworkManager::apiRequest(
        HttpMethod::Post, CommonTool::apiBaseAddress() + "/api/common_bll/v1/get_shortest_path", body, {},
        ParameterEncoding::JsonBody, [completion, chooser, key, pingValuesMap](const ApiResponse& response) {
            if (!response.success) {
                completion(false, {});
                return;
            }
            std::optional<ZVGameInfo> game;
            // Kept locked to the end of the callback, so the chooser cannot go away between game()
            // and setPaths.
            const std::shared_ptr<Chooser> c = chooser.lock();
            if (c) {
                game = c->game();
            }
            const Paths paths = decodeAreaNodes(response.result.toObject().value("area_nodes").toString(),
                                                key, game, pingValuesMap);
            // A reply without usable paths still counts as success, with no nodes, and leaves the
            // chooser's paths untouched.
            if (!paths.main) {
                completion(true, {});
                return;
            }
            if (c) {
                c->setPaths(*paths.main, paths.others);
            }
            completion(true, paths.main->nodes);
        });
}
