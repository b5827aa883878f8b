/*
 * Loads the nodes of a zone, ranks them and reports them by signal. requestNodes either hands a
 * multi-link zone to the shortest-path exchange or asks for an assignment list, which onNodeAssign
 * publishes before it schedules one probeNode per entry; probeEnded counts them down and publishes
 * the final ranking. Replies and probe callbacks carry the value m_request had when their request
 * began and do nothing once abort has raised it. That counter, m_nodes and m_pending have no lock,
 * so they must be touched on the session's thread alone.
 */
#include "services/nodes/nodeChooseSession.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <mutex>

#include "services/localisation/dqBundle.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "services/nodes/zoneNodeResolution.h"
#include "services/store/dataBaseManager.h"

// Stands in for the session at the exchange and passes the chosen paths on as multiLinkPaths. The
// session keeps the strong reference and hands out a weak one; abort also clears m_owner, so a
// chooser still held elsewhere falls silent.
class NodeChooseSession::PathChooser : public ShortestPathExchange::Chooser {
  public:
    PathChooser(NodeChooseSession* owner, ZVGameInfo game) : m_owner(owner), m_game(std::move(game)) {}
    std::optional<ZVGameInfo> game() const override { return m_game; }
    void setPaths(const JXZoneNodePathInfo& main, const QList<JXZoneNodePathInfo>& others) override {
        if (m_owner) {
            emit m_owner->multiLinkPaths(main, others);
        }
    }
    QPointer<NodeChooseSession> m_owner;
    ZVGameInfo m_game;
};

namespace {

// Runs tasks from the probe thread on the main thread while the owner lives.
struct MainThreadPost {
    std::mutex mutex;
    QObject* target = nullptr;
    // The lock spans the check and the post, so the target cannot be cleared and deleted in
    // between. The queued call keeps the task from running here, where finish, which takes the
    // same mutex, would deadlock.
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex);
        if (target) {
            QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
        }
    }
};

}  // namespace

NodeChooseSession::Seams NodeChooseSession::appSeams() {
    Seams seams;
    seams.nodeAssign = requestNodeAssignList;
    seams.shortestPath = [](ShortestPathExchange::Completion completion,
                            std::weak_ptr<ShortestPathExchange::Chooser> chooser, const GameZoneInfo& zone) {
        JXMutiServerTunnelCheckManager::requestShortestPathAfterProbe(std::move(completion),
                                                                      std::move(chooser), zone);
    };
    seams.pingValues = [] { return JXMutiServerTunnelCheckManager::shared().pingValuesMap(); };
    seams.cachedNode = DataBaseManager::cachedNode;
    seams.probe = [](const ZVNodeInfoModel& node, const QString& zoneFlag,
                     std::function<void(qint64, const std::optional<std::string>&)> result,
                     std::function<void()> end) {
        // The probe's port is unsigned: a node without a usable one ends unmeasured.
        if (node.udping_port < 0 || node.udping_port > 65535) {
            // Both callbacks run before this call returns, and the end is still reported, so the
            // caller's count goes down for this node too.
            result(-1, std::nullopt);
            end();
            return;
        }
        auto poster = std::make_shared<MainThreadPost>();
        auto* anchor = new QObject();
        poster->target = anchor;
        // Runs as a task on the anchor, behind the results queued before it. Clearing the target
        // under the lock makes later posts do nothing, which is what allows the anchor to be
        // deleted.
        auto finish = [poster, anchor, end] {
            {
                std::lock_guard<std::mutex> lock(poster->mutex);
                poster->target = nullptr;
            }
            anchor->deleteLater();
            end();
        };
        QWGlobalPing::startPing(
            PingType::nodeProbe, node.publicip.toStdString(), static_cast<uint16_t>(node.udping_port), 1, 0.1,
            4, PingLossCalcuType::recent, std::vector<std::string>{zoneFlag.toStdString()}, {},
            [poster, result](int64_t delay, float, const std::optional<std::string>& data) {
                poster->post([result, delay, data] { result(delay, data); });
            },
            [poster, finish] { poster->post(finish); });
    };
    return seams;
}

NodeChooseSession::NodeChooseSession(Seams seams, QObject* parent)
    : QObject(parent), m_seams(std::move(seams)) {}

NodeChooseSession::~NodeChooseSession() {
    abort();
}

void NodeChooseSession::abort() {
    // Replies and probes already on their way are not cancelled; the raised number makes them fail
    // their comparison and be ignored.
    ++m_request;
    m_pending = 0;
    if (m_pathChooser) {
        m_pathChooser->m_owner = nullptr;
        m_pathChooser.reset();
    }
}

void NodeChooseSession::requestNodes(const ZVGameInfo& game, const GameZoneInfo& zone) {
    abort();
    const quint64 request = m_request;
    m_nodes.clear();
    if (zone.multilink == 1) {
        m_pathChooser = std::make_shared<PathChooser>(this, game);
        QPointer<NodeChooseSession> self(this);
        if (m_seams.shortestPath) {
            m_seams.shortestPath(
                [self, request](bool success, const QList<ZVNodeInfoModel>& nodes) {
                    // The exchange may answer on the probe's thread.
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, request, success, nodes] {
                            // The application object is the context, so this runs even after the
                            // session is gone; hence the pointer is tested here, on the main
                            // thread, and not where the exchange answers.
                            if (!self || self->m_request != request) {
                                return;
                            }
                            if (!success) {
                                emit self->nodesFailed(DQBundle::text("kw_data_load_fail_tip"));
                            }
                            emit self->nodesChanged(nodes, true);
                        },
                        Qt::QueuedConnection);
                },
                m_pathChooser, zone);
        }
        return;
    }
    const QString zoneFlag = zone.zoneFlag;
    std::optional<QString> nodeIp;
    if (m_seams.cachedNode) {
        if (const auto cached = m_seams.cachedNode(zone.acct_id)) {
            nodeIp = cached->publicip;
        }
    }
    m_seams.nodeAssign(
        this, game.game_id, zone.acct_id, nodeIp,
        [this, request, zoneFlag](const NodeAssignReply& reply) { onNodeAssign(request, zoneFlag, reply); });
}

void NodeChooseSession::onNodeAssign(quint64 request, const QString& zoneFlag, const NodeAssignReply& reply) {
    if (request != m_request) {
        return;
    }
    if (!reply.success || reply.status < 0) {
        emit nodesFailed(reply.success ? reply.msg : DQBundle::text("kw_data_load_fail_tip"));
        emit nodesChanged({}, true);
        return;
    }
    const ZVNodeInfoModel::PingValuesMap cached =
        m_seams.pingValues ? m_seams.pingValues() : ZVNodeInfoModel::PingValuesMap();
    for (const QJsonValue& value : reply.result.value("nodes").toArray()) {
        ZVNodeInfoModel node(value);
        // Delays are matched by public IP; a node missing from the map keeps the delay its model
        // was built with.
        if (const auto it = cached.constFind(node.publicip); it != cached.constEnd()) {
            node.nodeDelay = it.value();
        }
        m_nodes.append(node);
    }
    if (m_nodes.isEmpty()) {
        emit nodesChanged({}, true);
        return;
    }
    // What the background probe measured, at once; the chooser's own probes refine it.
    emit nodesChanged(rankNodeAssignList(m_nodes), false);
    // Set to the full count before the first probe starts: counting up as they start could reach
    // zero while later ones still wait. With 3 nodes and the default spacing they start after
    // about 0, 100 and 200 ms, and the final list follows the third end.
    m_pending = static_cast<int>(m_nodes.size());
    for (int i = 0; i < m_nodes.size(); ++i) {
        QTimer::singleShot(i * m_seams.probeSpacingMs, this,
                           [this, request, i, zoneFlag] { probeNode(request, i, zoneFlag); });
    }
}

void NodeChooseSession::probeNode(quint64 request, int index, const QString& zoneFlag) {
    if (request != m_request || index >= m_nodes.size() || !m_seams.probe) {
        return;
    }
    QPointer<NodeChooseSession> self(this);
    m_seams.probe(
        m_nodes[index], zoneFlag,
        [self, request, index, zoneFlag](qint64 delay, const std::optional<std::string>& data) {
            if (!self || self->m_request != request) {
                return;
            }
            // The index is the position in the reply, so m_nodes must keep its order and length
            // while probes run.
            ZVNodeInfoModel& node = self->m_nodes[index];
            node.nodeDelay = delay;
            node.gameDelay = gameDelayFromProbeReply(data, zoneFlag, delay);
        },
        [self, request] {
            if (self) {
                self->probeEnded(request);
            }
        });
}

void NodeChooseSession::probeEnded(quint64 request) {
    if (request != m_request || m_pending <= 0) {
        return;
    }
    // Ends are counted, not results, so a probe that ends without a result does not hold back the
    // final list.
    if (--m_pending == 0) {
        emit nodesChanged(rankNodeAssignList(m_nodes), true);
    }
}
