#pragma once

// The data side of choosing a game's zone and relay node: what the stored
// choice resolves to, the order of a zone's nodes, and the filters over a
// node's area delays and a multi-link zone's paths.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

// A node's rank key: gameDelay when present, else nodeDelay; no measurement
// (missing, or below 1: a probe that got no answer) counts as 10000 ms.
qint64 nodeDelayKey(const ZVNodeInfoModel& node);
// Ascending by nodeDelayKey, stable.
void sortNodesByDelay(QList<ZVNodeInfoModel>& nodes);
// The chooser's order of a node_assign list: the "fix" nodes first, each
// group by sortNodesByDelay.
QList<ZVNodeInfoModel> rankNodeAssignList(const QList<ZVNodeInfoModel>& nodes);

// The entries whose "area" equals area, in order; none without an area.
QList<QJsonObject> areaDelayEntries(const QJsonArray& entries, const std::optional<QString>& area);
// The paths of other areas than the main path's that have nodes, in order.
QList<JXZoneNodePathInfo> otherAreaPaths(const QList<JXZoneNodePathInfo>& paths,
                                         const JXZoneNodePathInfo& main);
// The game delay through a node from its probe reply {"delay": [{"area",
// "delay"}]}: the zone's area entry plus the node delay; none for no zone
// flag, the flag "default", no reply data, or no matching entry.
std::optional<qint64> gameDelayFromProbeReply(const std::optional<std::string>& data, const QString& zoneFlag,
                                              qint64 nodeDelay);

// What the stored zone and node of a game resolve to.
struct StoredChoice {
    std::optional<GameZoneInfo> chosenZone;  // first-level, its second-level choice set
    std::optional<GameZoneInfo> probeZone;   // the zone whose node is stored
    std::optional<ZVNodeInfoModel> node;
};
StoredChoice resolveStoredChoice(
    const ZVGameInfo& game, const std::optional<GameZoneInfo>& storedZone,
    const std::function<std::optional<ZVNodeInfoModel>(qint64 zoneId)>& storedNode);

// Resolution of a game's zone and node before it is opened or accelerated.
class ZoneNodeResolver {
  public:
    using Completion = std::function<void(std::optional<GameZoneInfo>, std::optional<ZVNodeInfoModel>)>;
    struct Ports {
        std::function<bool()> signedIn;
        // The sign-in window: whether its session is open, and opening it.
        std::function<bool()> signInOpen;
        std::function<void()> openSignIn;
        std::function<std::optional<GameZoneInfo>(qint64 gameId)> storedZone;
        std::function<std::optional<ZVNodeInfoModel>(qint64 zoneId)> storedNode;
        // Opens the chooser; completion runs on the user's confirm only.
        std::function<void(const ZVGameInfo&, Completion)> openChooser;
    };
    static void chooseZoneAndNode(const Ports& ports, const ZVGameInfo& game, bool openDetailOnly,
                                  bool forceChooser, Completion completion);
};
