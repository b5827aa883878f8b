#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "services/models/jxCheckNodeInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/nodes/nodeProbeSeams.h"
#include "services/nodes/shortestPathExchange.h"

class ProbeQueue;

enum class NodeProbeState : quint8 { loading = 0, pinging = 1, apiFailed = 2, obtained = 3, initial = 4 };
QString nodeProbeStateText(NodeProbeState state);

// The background latency probe of every relay node: fetches the node list,
// probes each node with one ICMP echo, 40 at a time, then the other kinds 5
// at a time, and keeps what it measured (pingValuesMap, and a settings copy
// that stands in while an acceleration runs). Sweeps run after launch and
// sign-in, 600 s after the previous one, on a network change and 1 s after an
// acceleration ends; none while one runs.
//
// Its state lives on the main thread: the probes run on the probe
// framework's thread and hand every result over as a queued signal.
class JXMutiServerTunnelCheckManager : public QObject {
    Q_OBJECT
  public:
    using NodeListFetch = std::function<void(QObject* context, std::function<void(bool, const QString&)>)>;
    struct Seams {
        std::shared_ptr<ProbeClock> clock;
        AccelerationState* acceleration = nullptr;
        NetworkReachability* reachability = nullptr;
        std::function<bool()> signedIn;
        NodeListFetch fetch;
        std::function<QString()> responseKey;
    };

    static constexpr int kMainWidth = 40;
    static constexpr int kFollowUpWidth = 5;
    static constexpr double kRecheckSeconds = 600.0;
    static constexpr char kCachedAllIpDelayInfo[] = "kCachedAllIpDelayInfo";

    // The app's probe: system clock, the kernel's reachability, the signed-in
    // member and the service.
    static JXMutiServerTunnelCheckManager& shared();
    // Whether the shared instance may fetch the node list and probe it (on by
    // default). The app's tests turn it off: the test service's nodes have
    // addresses that exist only inside the test networks, and a sweep from
    // outside them would send its echoes out of the machine.
    static void setSharedSweepsAllowed(bool allowed);
    // The acceleration state the shared probe follows; the acceleration
    // side feeds it.
    static AccelerationState& sharedAccelerationState();

    explicit JXMutiServerTunnelCheckManager(Seams seams, QObject* parent = nullptr);
    ~JXMutiServerTunnelCheckManager() override;

    void startCheck();
    void logingStatusChange();
    void fetchAllNodes();
    void pingAllNodes();
    void recheckPing();
    void networkStatusChanged(ReachabilityStatus status);
    void acceleratorStatusDidChange(EAcceleratorStatus status);

    // Calls waiter with the measured nodes once the probe allows (at once
    // when it has its figures; after the running fetch or sweep; never in
    // the initial state). Only the latest waiter is answered.
    using Waiter = std::function<void(const QList<JXCheckNodeInfo>& measured, bool success)>;
    void requestShortestPathAfterProbe(Waiter waiter);
    // The chooser's shortest-path request through the shared probe.
    static void requestShortestPathAfterProbe(ShortestPathExchange::Completion completion,
                                              std::weak_ptr<ShortestPathExchange::Chooser> chooser,
                                              const GameZoneInfo& zone);

    const QList<JXCheckNodeInfo>& nodes() const { return m_nodes; }
    const ZVNodeInfoModel::PingValuesMap& pingValuesMap() const { return m_pingValuesMap; }
    NodeProbeState nodeProbeState() const { return m_state; }
    double recentPingTime() const { return m_recentPingTime; }
    bool hasPingTimer() const { return m_pingTimer != 0; }
    QList<JXCheckNodeInfo> measuredNodes() const;

    // The node list under md5(key)[:16]: one entry per array element, none
    // when the text does not decrypt or is no JSON array.
    static QList<JXCheckNodeInfo> decodeNodeList(const QString& nodeList, const QString& responseKey);

  signals:
    void nodeProbeStateChanged(NodeProbeState state);
    void sweepStarted(int mainCount, int followUpCount);
    void sweepEnded(double seconds);
    // From the probe thread to the main thread (queued).
    void probeMeasured(quint64 generation, int index, qint64 delay);
    void probeBarrierReached(quint64 sweep);

  private:
    struct Sink;
    void setState(NodeProbeState state);
    void callWaiter(bool success);
    void stopPingTimer();
    void addProbe(ProbeQueue& queue, int index, bool isTest);
    void onProbeMeasured(quint64 generation, int index, qint64 delay);
    void onSweepEnd(quint64 sweep);
    void cancelSweep();
    void writeCache() const;
    void setNodes(QList<JXCheckNodeInfo> nodes);

    Seams m_seams;
    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<ProbeQueue> m_mainQueue;
    std::shared_ptr<ProbeQueue> m_followUpQueue;
    QList<JXCheckNodeInfo> m_nodes;
    quint64 m_listGeneration = 0;
    quint64 m_sweep = 0;
    bool m_sweepRunning = false;
    double m_sweepStart = 0;
    QList<int> m_followUps;
    double m_recentPingTime = 0;
    Waiter m_pingNodesComplete;
    quint64 m_pingTimer = 0;
    std::optional<ReachabilityStatus> m_netStatus;
    ZVNodeInfoModel::PingValuesMap m_pingValuesMap;
    NodeProbeState m_state = NodeProbeState::initial;
};
