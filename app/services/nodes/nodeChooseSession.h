#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "platform/probe/globalPing.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/nodes/nodeServiceCalls.h"
#include "services/nodes/shortestPathExchange.h"

// The node lists behind one opening of the zone and node chooser. An
// ordinary zone's nodes come from node_assign, shown at once with the delays
// the background probe measured, then probed one by one (0.1 s apart) and
// ranked again once every probe has ended. A multi-link zone's nodes come
// from the shortest-path exchange, in its order. A newer request drops what
// the older one still brings; everything arrives on the main thread.
class NodeChooseSession : public QObject {
    Q_OBJECT
  public:
    using NodeAssign = std::function<void(QObject* context, qint64 gameId, qint64 zoneId,
                                          const std::optional<QString>& nodeIp,
                                          std::function<void(const NodeAssignReply&)>)>;
    using ShortestPath = std::function<void(
        ShortestPathExchange::Completion, std::weak_ptr<ShortestPathExchange::Chooser>, const GameZoneInfo&)>;
    // Starts a node probe; results and the end come back on the main thread.
    using NodeProbe =
        std::function<void(const ZVNodeInfoModel& node, const QString& zoneFlag,
                           std::function<void(qint64 delay, const std::optional<std::string>& data)>,
                           std::function<void()> end)>;
    struct Seams {
        NodeAssign nodeAssign;
        ShortestPath shortestPath;
        NodeProbe probe;
        std::function<ZVNodeInfoModel::PingValuesMap()> pingValues;
        std::function<std::optional<ZVNodeInfoModel>(qint64 zoneId)> cachedNode;
        int probeSpacingMs = 100;
    };
    // node_assign through the service, the shared background probe's figures
    // and shortest-path exchange, and the probe framework.
    static Seams appSeams();

    explicit NodeChooseSession(Seams seams, QObject* parent = nullptr);
    ~NodeChooseSession() override;

    void requestNodes(const ZVGameInfo& game, const GameZoneInfo& zone);
    // Drops the running request's replies and probes.
    void abort();
    bool probing() const { return m_pending > 0; }

  signals:
    // The list as it stands: measured (every probe ended, ranked) or not yet.
    void nodesChanged(const QList<ZVNodeInfoModel>& nodes, bool measured);
    // The request failed: the text to show (the reply's "msg" or the load-failure text).
    void nodesFailed(const QString& toast);
    void multiLinkPaths(const JXZoneNodePathInfo& main, const QList<JXZoneNodePathInfo>& others);

  private:
    class PathChooser;
    void onNodeAssign(quint64 request, const QString& zoneFlag, const NodeAssignReply& reply);
    void probeNode(quint64 request, int index, const QString& zoneFlag);
    void probeEnded(quint64 request);

    Seams m_seams;
    quint64 m_request = 0;
    QList<ZVNodeInfoModel> m_nodes;
    int m_pending = 0;
    std::shared_ptr<PathChooser> m_pathChooser;
};
