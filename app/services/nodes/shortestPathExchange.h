#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "services/models/jxCheckNodeInfo.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

// The shortest-path exchange of a multi-link zone: the delays this machine
// measured to the relay nodes go to the service encrypted, and the zone's
// node paths come back, one per area. The path with the smallest node delay
// is the main path; the others serve the additional areas.
class ShortestPathExchange {
  public:
    // The chooser window's side of the exchange; held weakly, it may be gone
    // when the reply comes.
    class Chooser {
      public:
        virtual ~Chooser() = default;
        virtual std::optional<ZVGameInfo> game() const = 0;
        virtual void setPaths(const JXZoneNodePathInfo& mainZonePathInfo,
                              const QList<JXZoneNodePathInfo>& multiZoneInfos) = 0;
    };

    using Completion = std::function<void(bool success, const QList<ZVNodeInfoModel>& nodes)>;

    // The reply and the completion come on the main thread; a false success
    // answers at once without a request.
    static void requestShortestPath(const QList<JXCheckNodeInfo>& measured, bool success,
                                    Completion completion, std::weak_ptr<Chooser> chooser,
                                    const GameZoneInfo& zone,
                                    const ZVNodeInfoModel::PingValuesMap& pingValuesMap);

    // md5(response key)[:16], made for every request.
    static QString requestKey();
    // The measurement list as pretty-printed JSON text.
    static QString measurementText(const QList<JXCheckNodeInfo>& measured);

    struct Paths {
        std::optional<JXZoneNodePathInfo> main;
        QList<JXZoneNodePathInfo> others;  // other areas, with at least one node
    };
    // Decrypts and decodes "area_nodes" and chooses the main path.
    static Paths decodeAreaNodes(const QString& areaNodes, const QString& key,
                                 const std::optional<ZVGameInfo>& game,
                                 const ZVNodeInfoModel::PingValuesMap& pingValuesMap);
};
