/*
 * Pings the listed nodes and hands those with a known delay to one waiting caller. startCheck()
 * leads through fetching and decoding to pingAllNodes(), which queues the type 1 nodes and a
 * barrier behind them; the barrier ends the sweep, and onSweepEnd() reports, caches, arms the next
 * round and starts the remaining nodes. Probe callbacks touch only the Sink, and queued signals
 * carry their figures to the manager's thread, where the node list is changed. Delays are matched
 * by list generation and barriers by sweep number, so outdated ones are dropped. While
 * acceleration is on, no new sweep starts.
 */
#include "services/nodes/jxMutiServerTunnelCheckManager.h"

#include <atomic>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QThread>
#include <mutex>

#include "platform/probe/globalPing.h"
#include "platform/probe/probeQueue.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/nodes/netlinkReachability.h"
#include "services/nodes/nodeServiceCalls.h"

Q_LOGGING_CATEGORY(lcNodeProbe, "trimbly.nodeprobe")

namespace {

// A missing acceleration state counts as off, so a manager built without that seam still probes.
bool accelerating(AccelerationState* state) {
    return state && state->isOn();
}

}  // namespace

QString nodeProbeStateText(NodeProbeState state) {
    switch (state) {
        case NodeProbeState::loading:
            return QStringLiteral("加载中");
        case NodeProbeState::pinging:
            return QStringLiteral("icmp中");
        case NodeProbeState::apiFailed:
            return QStringLiteral("接口失败");
        case NodeProbeState::obtained:
            return QStringLiteral("获取成功");
        case NodeProbeState::initial:
            break;
    }
    return QStringLiteral("初始状态");
}

// Where the probe thread's callbacks go: the manager while it lives. The
// lock keeps a signal from being emitted while the manager goes away.
struct JXMutiServerTunnelCheckManager::Sink {
    std::mutex mutex;
    JXMutiServerTunnelCheckManager* target = nullptr;

    // The manager's own slot is connected as queued, so emitting under the lock only posts an
    // event to it and does not hold the mutex while the result is handled.
    void measured(quint64 generation, int index, qint64 delay) {
        std::lock_guard<std::mutex> lock(mutex);
        if (target) {
            emit target->probeMeasured(generation, index, delay);
        }
    }
    void barrier(quint64 sweep) {
        std::lock_guard<std::mutex> lock(mutex);
        if (target) {
            emit target->probeBarrierReached(sweep);
        }
    }
};

namespace {
// A function-local static is initialised on first use, so the flag is ready even if it is set
// before the shared manager exists.
std::atomic<bool>& sharedSweepsAllowed() {
    static std::atomic<bool> allowed{true};
    return allowed;
}
}  // namespace

void JXMutiServerTunnelCheckManager::setSharedSweepsAllowed(bool allowed) {
    sharedSweepsAllowed().store(allowed);
}

JXMutiServerTunnelCheckManager& JXMutiServerTunnelCheckManager::shared() {
    static JXMutiServerTunnelCheckManager* instance = [] {
        Seams seams;
        seams.clock = std::make_shared<SystemProbeClock>();
        seams.acceleration = &sharedAccelerationState();
        seams.reachability =
            new NetlinkReachability(AppSettings::shared()
                                        .value(QStringLiteral("kCellularInterface"), QStringLiteral("wwan0"))
                                        .toString());
        seams.signedIn = [] { return ZVUserManager::shared().isSignedIn(); };
        seams.fetch = [](QObject* context, std::function<void(bool, const QString&)> completion) {
            // Read on each fetch, not once at creation, so the switch also works later. A
            // forbidden fetch completes at once as a failure: the state becomes apiFailed and a
            // waiter is called with false.
            if (!sharedSweepsAllowed().load()) {
                completion(false, QString());
                return;
            }
            fetchAllNodeList(context, std::move(completion));
        };
        seams.responseKey = [] { return CommonTool::responseKey(); };
        auto* manager = new JXMutiServerTunnelCheckManager(seams);
        seams.reachability->setParent(manager);
        QObject::connect(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged, manager,
                         &JXMutiServerTunnelCheckManager::logingStatusChange);
        // Listening starts last, after the constructor has connected statusChanged, so the first
        // status report already finds its slot.
        seams.reachability->startListening();
        return manager;
    }();
    return *instance;
}

AccelerationState& JXMutiServerTunnelCheckManager::sharedAccelerationState() {
    static AccelerationState* state = new AccelerationState();
    return *state;
}

JXMutiServerTunnelCheckManager::JXMutiServerTunnelCheckManager(Seams seams, QObject* parent)
    : QObject(parent),
      m_seams(std::move(seams)),
      m_sink(std::make_shared<Sink>()),
      m_mainQueue(ProbeQueue::create(kMainWidth)),
      m_followUpQueue(ProbeQueue::create(kFollowUpWidth)) {
    m_sink->target = this;
    // Both connections are queued to the same receiver, and Qt delivers such events in posting
    // order. Delays posted before the barrier are therefore stored before onSweepEnd() reads the
    // list.
    connect(this, &JXMutiServerTunnelCheckManager::probeMeasured, this,
            &JXMutiServerTunnelCheckManager::onProbeMeasured, Qt::QueuedConnection);
    connect(this, &JXMutiServerTunnelCheckManager::probeBarrierReached, this,
            &JXMutiServerTunnelCheckManager::onSweepEnd, Qt::QueuedConnection);
    if (m_seams.acceleration) {
        connect(m_seams.acceleration, &AccelerationState::statusChanged, this,
                &JXMutiServerTunnelCheckManager::acceleratorStatusDidChange);
    }
    if (m_seams.reachability) {
        connect(m_seams.reachability, &NetworkReachability::statusChanged, this,
                &JXMutiServerTunnelCheckManager::networkStatusChanged);
    }
}

JXMutiServerTunnelCheckManager::~JXMutiServerTunnelCheckManager() {
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        // The target is cleared before the queues are cancelled: once this lock is released no
        // probe callback can emit on the dying manager, even if a ping is still winding down.
        m_sink->target = nullptr;
    }
    m_mainQueue->cancelAllOperations();
    m_followUpQueue->cancelAllOperations();
    stopPingTimer();
}

void JXMutiServerTunnelCheckManager::setState(NodeProbeState state) {
    // Stored before the signal, so a slot that asks for a path straight away is answered according
    // to the new state.
    m_state = state;
    qCDebug(lcNodeProbe).noquote() << "node probe state" << nodeProbeStateText(state);
    emit nodeProbeStateChanged(state);
}

QList<JXCheckNodeInfo> JXMutiServerTunnelCheckManager::measuredNodes() const {
    QList<JXCheckNodeInfo> out;
    for (const JXCheckNodeInfo& node : m_nodes) {
        if (node.delay > 0) {
            out.append(node);
        }
    }
    return out;
}

void JXMutiServerTunnelCheckManager::callWaiter(bool success) {
    // Taken before the call: the waiter may set a new one.
    Waiter waiter = std::move(m_pingNodesComplete);
    // A moved-from std::function has an unspecified value; the explicit null is what guarantees
    // that each waiter is called no more than once.
    m_pingNodesComplete = nullptr;
    if (waiter) {
        waiter(measuredNodes(), success);
    }
}

// Probes refer to nodes by index, which means nothing in another list. A probe started for index 3
// under generation 5 is ignored once the list is replaced and the generation is 6.
void JXMutiServerTunnelCheckManager::setNodes(QList<JXCheckNodeInfo> nodes) {
    m_nodes = std::move(nodes);
    ++m_listGeneration;
}

void JXMutiServerTunnelCheckManager::startCheck() {
    if (!m_seams.signedIn || !m_seams.signedIn()) {
        setState(NodeProbeState::initial);
        return;
    }
    if (!accelerating(m_seams.acceleration)) {
        fetchAllNodes();
        return;
    }
    // With acceleration on, a ping would measure the tunnel, so the list saved by the last
    // finished sweep is used instead. Without a saved list the current nodes stay.
    const QVariant cached = AppSettings::shared().value(QString::fromLatin1(kCachedAllIpDelayInfo));
    if (cached.isValid()) {
        QList<JXCheckNodeInfo> nodes;
        for (const QVariant& entry : cached.toList()) {
            nodes.append(JXCheckNodeInfo(QJsonValue::fromVariant(entry)));
        }
        setNodes(std::move(nodes));
    }
    setState(NodeProbeState::obtained);
}

// Only a sign-in starts a check; a sign-out leaves the list and the state as they are.
void JXMutiServerTunnelCheckManager::logingStatusChange() {
    if (m_seams.signedIn && m_seams.signedIn()) {
        startCheck();
    }
}

QList<JXCheckNodeInfo> JXMutiServerTunnelCheckManager::decodeNodeList(const QString& nodeList,
                                                                      const QString& responseKey) {
    // The key is made here for every reply and never kept.
    const QString key = StringCCO::md5(responseKey).left(16);
    QString plain = StringCCO::AES128DecryptWithKey(nodeList, key).value_or(QString());
    // NUL characters left behind the decrypted text would make the JSON parser reject the document
    // as having trailing garbage.
    plain.remove(QChar(0));
    const QJsonDocument doc = QJsonDocument::fromJson(plain.toUtf8());
    QList<JXCheckNodeInfo> nodes;
    // A failed decryption arrives here as empty text, so it ends like a reply that is not an
    // array: with an empty list.
    if (!doc.isArray()) {
        return nodes;
    }
    for (const QJsonValue& value : doc.array()) {
        nodes.append(JXCheckNodeInfo(value));
    }
    return nodes;
}

void JXMutiServerTunnelCheckManager::fetchAllNodes() {
    setState(NodeProbeState::loading);
    if (!m_seams.fetch) {
        setState(NodeProbeState::apiFailed);
        callWaiter(false);
        return;
    }
    // The new list must be in place before pingAllNodes(), which picks its probes by position in
    // it. The completion may also run before fetch returns, so nothing is done after this call.
    m_seams.fetch(this, [this](bool success, const QString& nodeList) {
        if (!success) {
            setState(NodeProbeState::apiFailed);
            callWaiter(false);
            return;
        }
        setNodes(decodeNodeList(nodeList, m_seams.responseKey ? m_seams.responseKey() : QString()));
        pingAllNodes();
    });
}

// Zero means that no timer is armed, so this may be called repeatedly.
void JXMutiServerTunnelCheckManager::stopPingTimer() {
    if (m_pingTimer != 0 && m_seams.clock) {
        m_seams.clock->cancel(m_pingTimer);
    }
    m_pingTimer = 0;
}

void JXMutiServerTunnelCheckManager::cancelSweep() {
    // The number raised below is compared in onSweepEnd(), so a barrier already posted by the
    // cancelled sweep cannot end the next one. Delays are matched by list generation instead.
    m_mainQueue->cancelAllOperations();
    m_followUpQueue->cancelAllOperations();
    m_sweepRunning = false;
    // Late results of the cancelled probes must not land.
    ++m_sweep;
}

void JXMutiServerTunnelCheckManager::addProbe(ProbeQueue& queue, int index, bool isTest) {
    struct Slot {
        std::mutex mutex;
        std::weak_ptr<QWGlobalPing> ping;
        bool cancelled = false;
    };
    // Shared by the start and cancel closures, which may run on different threads. It holds the
    // ping weakly, so the queue's closures do not prolong its life.
    auto slot = std::make_shared<Slot>();
    std::weak_ptr<Sink> sink = m_sink;
    // Generation and address are copied here, on the manager's thread; the closures never read
    // m_nodes, which may change while they wait.
    const quint64 generation = m_listGeneration;
    const std::string ip = m_nodes[index].ip.toStdString();
    ProbeQueue::Operation operation;
    operation.start = [slot, sink, generation, index, ip, isTest](std::function<void()> finish) {
        {
            std::lock_guard<std::mutex> lock(slot->mutex);
            // Cancelled before it began: no ping is sent, but finish still has to be called so
            // that the queue can count the operation as done.
            if (slot->cancelled) {
                finish();
                return;
            }
        }
        auto ping = QWGlobalPing::startPing(
            PingType::icmp, ip, 0, 1, 1.0, 2, isTest ? PingLossCalcuType::recent : PingLossCalcuType::total,
            std::nullopt, {},
            [sink, generation, index](int64_t delay, float, const std::optional<std::string>&) {
                if (const auto s = sink.lock()) {
                    s->measured(generation, index, delay);
                }
            },
            std::move(finish));
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->ping = ping;
        // A cancel that came between the first check and the line above found no ping to stop and
        // only set the flag, so the flag is checked again now that the ping is known.
        if (slot->cancelled) {
            ping->stop();
        }
    };
    operation.cancel = [slot] {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->cancelled = true;
        if (const auto ping = slot->ping.lock()) {
            ping->stop();
        }
    };
    queue.addOperation(std::move(operation));
}

void JXMutiServerTunnelCheckManager::pingAllNodes() {
    // With nothing to measure, or with acceleration on, the round ends at once and the waiter gets
    // whatever delays the nodes already have.
    if (m_nodes.isEmpty() || accelerating(m_seams.acceleration)) {
        setState(NodeProbeState::obtained);
        callWaiter(true);
        return;
    }
    stopPingTimer();
    setState(NodeProbeState::pinging);
    QList<int> main;
    m_followUps.clear();
    // Indices are sorted, not nodes: types 1, 2, 1 give main {0, 2} and follow-ups {1}. The
    // follow-ups wait in m_followUps until the sweep ends.
    for (int i = 0; i < m_nodes.size(); ++i) {
        (m_nodes[i].type == 1 ? main : m_followUps).append(i);
    }
    m_pingValuesMap.clear();
    cancelSweep();
    m_sweepRunning = true;
    m_sweepStart = m_seams.clock ? m_seams.clock->nowSeconds() : 0;
    emit sweepStarted(static_cast<int>(main.size()), static_cast<int>(m_followUps.size()));
    for (int index : main) {
        addProbe(*m_mainQueue, index, false);
    }
    std::weak_ptr<Sink> sink = m_sink;
    // Must be read after cancelSweep(), which raises the number. An earlier copy would not match
    // in onSweepEnd(), and the sweep would stay in the pinging state.
    const quint64 sweep = m_sweep;
    m_mainQueue->addBarrier([sink, sweep] {
        if (const auto s = sink.lock()) {
            s->barrier(sweep);
        }
    });
}

// Serves both queues. A follow-up's delay arrives after the sweep has ended, so it is in the node
// list at once but reaches the ping value map and the cache only when a later sweep ends.
void JXMutiServerTunnelCheckManager::onProbeMeasured(quint64 generation, int index, qint64 delay) {
    // No answer (below 1) leaves the figure the node had.
    if (generation != m_listGeneration || index < 0 || index >= m_nodes.size() || delay < 1) {
        return;
    }
    m_nodes[index].delay = delay;
}

void JXMutiServerTunnelCheckManager::onSweepEnd(quint64 sweep) {
    if (sweep != m_sweep || !m_sweepRunning) {
        return;
    }
    m_sweepRunning = false;
    const double now = m_seams.clock ? m_seams.clock->nowSeconds() : 0;
    qCDebug(lcNodeProbe) << "node sweep took" << (now - m_sweepStart) << "s";
    // The state changes before the waiter runs, so a waiter that asks again is answered directly
    // instead of being stored for a sweep that is already over.
    setState(NodeProbeState::obtained);
    m_recentPingTime = now;
    callWaiter(true);
    stopPingTimer();
    if (m_seams.clock) {
        // The schedule takes milliseconds, hence the factor 1000. The round repeats because each
        // finished sweep arms the next; the id is zeroed first, as a timer that has fired needs no
        // cancelling.
        m_pingTimer = m_seams.clock->schedule(static_cast<int>(kRecheckSeconds * 1000), this, [this] {
            m_pingTimer = 0;
            pingAllNodes();
        });
    }
    for (const JXCheckNodeInfo& node : std::as_const(m_nodes)) {
        if (node.delay > 0) {
            m_pingValuesMap.insert(node.ip, node.delay);
        }
    }
    writeCache();
    emit sweepEnded(now - m_sweepStart);
    // Started last, and without a barrier, so slow follow-up nodes never hold back the sweep's
    // result.
    for (int index : std::as_const(m_followUps)) {
        addProbe(*m_followUpQueue, index, true);
    }
}

// The whole list is saved, nodes without a delay included, because startCheck() rebuilds the
// complete node list from it.
void JXMutiServerTunnelCheckManager::writeCache() const {
    QVariantList entries;
    entries.reserve(m_nodes.size());
    for (const JXCheckNodeInfo& node : m_nodes) {
        entries.append(node.toJSON().toVariantMap());
    }
    AppSettings::shared().setValue(QString::fromLatin1(kCachedAllIpDelayInfo), entries);
}

void JXMutiServerTunnelCheckManager::recheckPing() {
    const double now = m_seams.clock ? m_seams.clock->nowSeconds() : 0;
    // Measured from the end of the last finished sweep, and strictly: one that ended exactly
    // kRecheckSeconds ago is not repeated.
    if (now - m_recentPingTime > kRecheckSeconds) {
        pingAllNodes();
    }
}

// Sweeps when a usable network appears or changes kind. For example, Wi-Fi reported twice sweeps
// once, a move to cellular sweeps again, losing the network is only recorded, and cellular coming
// back sweeps once more because the stored status was unreachable.
void JXMutiServerTunnelCheckManager::networkStatusChanged(ReachabilityStatus status) {
    const auto reachable = [](ReachabilityStatus s) {
        return s == ReachabilityStatus::reachableViaEthernetOrWiFi ||
               s == ReachabilityStatus::reachableViaCellular;
    };
    if (!m_netStatus) {
        m_netStatus = status;
        if (!reachable(status)) {
            return;
        }
    } else if (!reachable(status)) {
        m_netStatus = status;
        return;
    } else {
        if (reachable(*m_netStatus) && *m_netStatus == status) {
            return;
        }
        m_netStatus = status;
    }
    if (!accelerating(m_seams.acceleration)) {
        pingAllNodes();
    } else if (m_seams.clock) {
        // pingAllNodes() checks acceleration again when the 3 seconds are over: if it is still on,
        // no probe is sent and the known delays are reported.
        m_seams.clock->schedule(3000, this, [this] { pingAllNodes(); });
    }
}

void JXMutiServerTunnelCheckManager::acceleratorStatusDidChange(EAcceleratorStatus status) {
    if (status == EAcceleratorStatus::on) {
        // Probes sent now would run through the tunnel: the sweep under way
        // ends here as if skipped, and the timer waits for the end.
        if (m_sweepRunning || m_followUpQueue->runningCount() + m_followUpQueue->pendingCount() > 0) {
            // Copied first because cancelSweep() clears the flag. Only an interrupted main sweep
            // has a state and a waiter to settle; follow-ups run after both were dealt with.
            const bool wasRunning = m_sweepRunning;
            cancelSweep();
            if (wasRunning) {
                setState(NodeProbeState::obtained);
                callWaiter(true);
            }
        }
        stopPingTimer();
        return;
    }
    if (status == EAcceleratorStatus::off && m_seams.clock) {
        // One second after acceleration ends, recheckPing() sweeps only if the last result is old
        // enough, so brief switching on and off does not probe every time.
        m_seams.clock->schedule(1000, this, [this] { recheckPing(); });
    }
}

void JXMutiServerTunnelCheckManager::requestShortestPathAfterProbe(Waiter waiter) {
    switch (m_state) {
        case NodeProbeState::apiFailed:
            // Stored before startCheck(), since a fetch may fail at once and callWaiter() would
            // then find nobody to tell.
            m_pingNodesComplete = std::move(waiter);
            startCheck();
            return;
        case NodeProbeState::obtained:
            waiter(measuredNodes(), true);
            return;
        case NodeProbeState::loading:
        case NodeProbeState::pinging:
            // There is room for one waiter: a newer request replaces one still waiting, which is
            // then not called.
            m_pingNodesComplete = std::move(waiter);
            return;
        case NodeProbeState::initial:
            return;
    }
}

void JXMutiServerTunnelCheckManager::requestShortestPathAfterProbe(
    ShortestPathExchange::Completion completion, std::weak_ptr<ShortestPathExchange::Chooser> chooser,
    const GameZoneInfo& zone) {
    JXMutiServerTunnelCheckManager& probe = shared();
    probe.requestShortestPathAfterProbe(
        [completion, chooser, zone, &probe](const QList<JXCheckNodeInfo>& measured, bool success) {
            // The reference to the manager stays valid however late this runs, because the shared
            // instance is never deleted. The chooser is held weakly, so waiting for a sweep does
            // not keep it alive.
            ShortestPathExchange::requestShortestPath(measured, success, completion, chooser, zone,
                                                      probe.pingValuesMap());
        });
}
