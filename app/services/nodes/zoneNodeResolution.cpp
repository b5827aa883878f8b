/*
 * Orders relay nodes, filters paths and delay entries by area, and resolves a game's stored zone
 * and node. chooseZoneAndNode ties the last part together: it checks the sign-in, lets
 * resolveStoredChoice match the stored zone against the game's present zones, and then either
 * completes with the result or opens the chooser. It reaches the app only through the functions in
 * Ports, most of which may be empty.
 */
#include "services/nodes/zoneNodeResolution.h"

#include <QJsonDocument>
#include <algorithm>

qint64 nodeDelayKey(const ZVNodeInfoModel& node) {
    // A present gameDelay wins even when it is no measurement: gameDelay 0 with nodeDelay 30 gives
    // 0 and so ranks as 10000, while a missing gameDelay with nodeDelay 30 ranks as 30.
    const qint64 key = node.gameDelay ? *node.gameDelay : node.nodeDelay.value_or(0);
    return key < 1 ? 10000 : key;
}

void sortNodesByDelay(QList<ZVNodeInfoModel>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const ZVNodeInfoModel& a, const ZVNodeInfoModel& b) {
        return nodeDelayKey(a) < nodeDelayKey(b);
    });
}

QList<ZVNodeInfoModel> rankNodeAssignList(const QList<ZVNodeInfoModel>& nodes) {
    QList<ZVNodeInfoModel> fixed;
    QList<ZVNodeInfoModel> rest;
    for (const ZVNodeInfoModel& node : nodes) {
        (node.node_source == QLatin1String("fix") ? fixed : rest).append(node);
    }
    sortNodesByDelay(fixed);
    sortNodesByDelay(rest);
    return fixed + rest;
}

QList<QJsonObject> areaDelayEntries(const QJsonArray& entries, const std::optional<QString>& area) {
    QList<QJsonObject> out;
    if (!area) {
        return out;
    }
    for (const QJsonValue& entry : entries) {
        const QJsonValue name = entry.toObject().value("area");
        if (name.isString() && name.toString() == *area) {
            out.append(entry.toObject());
        }
    }
    return out;
}

QList<JXZoneNodePathInfo> otherAreaPaths(const QList<JXZoneNodePathInfo>& paths,
                                         const JXZoneNodePathInfo& main) {
    QList<JXZoneNodePathInfo> out;
    for (const JXZoneNodePathInfo& path : paths) {
        if (path.area != main.area && !path.nodes.isEmpty()) {
            out.append(path);
        }
    }
    return out;
}

std::optional<qint64> gameDelayFromProbeReply(const std::optional<std::string>& data, const QString& zoneFlag,
                                              qint64 nodeDelay) {
    if (zoneFlag.isEmpty() || zoneFlag == QLatin1String("default") || !data) {
        return std::nullopt;
    }
    // Malformed JSON gives an empty object, then no matches, and so no delay.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data));
    const QList<QJsonObject> matches = areaDelayEntries(doc.object().value("delay").toArray(), zoneFlag);
    if (matches.isEmpty() || !matches.first().value("delay").isDouble()) {
        return std::nullopt;
    }
    // Only the first entry of the area counts. For an entry with delay 40 and a nodeDelay of 25
    // the result is 65.
    return matches.first().value("delay").toInteger() + nodeDelay;
}

StoredChoice resolveStoredChoice(const ZVGameInfo& game, const std::optional<GameZoneInfo>& storedZone,
                                 const std::function<std::optional<ZVNodeInfoModel>(qint64)>& storedNode) {
    StoredChoice choice;
    std::optional<GameZoneInfo> selection;
    if (storedZone) {
        selection = storedZone->selectedZone();
    }
    // Starts as the stored selection, so a node can still be looked up when the game no longer
    // lists the zone; chosenZone stays empty in that case.
    choice.probeZone = selection;
    if (storedZone) {
        for (const GameZoneInfo& zone : game.zone_info) {
            if (zone.acct_id != storedZone->acct_id) {
                continue;
            }
            if (!storedZone->second_zone.isEmpty()) {
                // The stored second-level choice must still be one of the game's.
                for (const GameZoneInfo& second : zone.second_zone) {
                    if (selection && second.acct_id == selection->acct_id) {
                        choice.chosenZone = storedZone;
                        // The probe zone becomes the game's present copy, while chosenZone keeps
                        // the stored one with its second-level choice.
                        choice.probeZone = second;
                        break;
                    }
                }
            } else {
                choice.chosenZone = storedZone;
                choice.probeZone = zone;
            }
            break;
        }
    }
    // A multi-link zone gets no stored node, so chooseZoneAndNode cannot take its shortcut for
    // one.
    if (choice.probeZone && choice.probeZone->multilink != 1 && storedNode) {
        choice.node = storedNode(choice.probeZone->acct_id);
    }
    return choice;
}

void ZoneNodeResolver::chooseZoneAndNode(const Ports& ports, const ZVGameInfo& game, bool openDetailOnly,
                                         bool forceChooser, Completion completion) {
    // A missing signedIn function counts as signed out. This path ends without calling completion,
    // even after the sign-in window opens.
    if (!openDetailOnly && !(ports.signedIn && ports.signedIn())) {
        if (ports.openSignIn && !(ports.signInOpen && ports.signInOpen())) {
            ports.openSignIn();
        }
        return;
    }
    const std::optional<GameZoneInfo> stored =
        ports.storedZone ? ports.storedZone(game.game_id) : std::nullopt;
    const StoredChoice choice = resolveStoredChoice(game, stored, ports.storedNode);
    if (choice.chosenZone && choice.node && !forceChooser) {
        completion(choice.chosenZone, choice.node);
        return;
    }
    // Looking at details never opens the chooser, even with forceChooser; the caller must accept
    // an empty zone or node.
    if (openDetailOnly) {
        completion(choice.chosenZone, choice.node);
        return;
    }
    if (ports.openChooser) {
        ports.openChooser(game, std::move(completion));
    }
}
