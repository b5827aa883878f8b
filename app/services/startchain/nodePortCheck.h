#pragma once

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/probe/globalPing.h"
#include "platform/probe/probeQueue.h"
#include "services/models/zvNodeInfoModel.h"

// One probe of the port checks: a TCP or UDP port of a node's own path, or an
// ICMP echo to an area's ping address. It starts its probe and finishes when
// the probe's stop callback comes, or at once when cancelled.
class JXCheckPortOperation {
  public:
    // Starts one probe and returns what stops it; the result comes before the
    // stop, exactly once each.
    using Prober = std::function<std::function<void()>(PingType type, const std::string& ip, uint16_t port,
                                                       std::function<void(int64_t delayMs)> result,
                                                       std::function<void()> stop)>;

    JXCheckPortOperation(std::shared_ptr<JXZoneNodePathInfo> zonePath, const std::optional<QString>& ip,
                         std::shared_ptr<JXNodePathInfo> path, qint64 port, PingType pingType);

    std::shared_ptr<JXNodePathInfo> path;
    std::optional<QString> ip;
    qint64 port = 0;
    PingType pingType = PingType::icmp;
    std::atomic<bool> keepRuning{true};
    std::shared_ptr<QMutex> udpLock;
    std::shared_ptr<QMutex> tcpLock;
    std::shared_ptr<QMutex> icmpLock;
    std::shared_ptr<JXZoneNodePathInfo> zonePath;

    // The queue operation that runs this probe through the prober.
    static ProbeQueue::Operation make(std::shared_ptr<JXCheckPortOperation> operation, Prober prober);

    // Records one result under the lock of its kind.
    void handleResult(int64_t delayMs);
};

// The port checks of a multi-link zone before its start: every TCP and UDP
// port of each line's own path and every ping address of every area, at most
// 30 probes at a time; the lines that answer become the start document's
// line entries. The outcome is handed to the main thread.
class NodePortCheck {
  public:
    // One area's lines and what their probes found.
    struct Record {
        ZVNodeInfoModel node;
        std::shared_ptr<JXNodePathInfo> checkedPath;
        std::optional<ZVNodeInfoModel> secondNode;
        std::shared_ptr<JXNodePathInfo> secondCheckedPath;
        bool isMain = false;
        QString area;
    };

    struct Outcome {
        bool passed = false;
        QJsonArray multiLinks;         // the main area's line entries
        QJsonArray multiZoneLinkInfo;  // {multiLink, area} per additional area that passed
        QJsonArray mainReports;
        qint64 lowestDelay = 0;
        QMap<QString, qint64> delayMap;
        QMap<QString, QJsonArray> reportMap;
        // The areas with their smallest ICMP delay (-1: none answered), main first.
        QList<JXZoneNodePathInfo> areas;
    };

    NodePortCheck();
    ~NodePortCheck();

    void setProber(JXCheckPortOperation::Prober prober) { m_prober = std::move(prober); }

    // Cancels what is left of an earlier check, queues the probes and calls
    // done on the main thread (through context) once all have ended; nothing
    // when context is gone by then.
    void checkNodePorts(const ZVNodeInfoModel& node, const std::optional<ZVNodeInfoModel>& secondNode,
                        const std::optional<JXZoneNodePathInfo>& mainZonePath,
                        const QList<JXZoneNodePathInfo>& multiZonePaths, QObject* context,
                        std::function<void(const Outcome&)> done);
    void cancel();

    // The decision over the records (main first).
    static Outcome evaluatePortChecks(const QList<Record>& records);

    // The framework's one-shot probe.
    static JXCheckPortOperation::Prober frameworkProber();

  private:
    std::shared_ptr<JXNodePathInfo> queuePortChecks(const ZVNodeInfoModel& node);
    void queueAreaPingChecks(const QList<std::shared_ptr<JXZoneNodePathInfo>>& areas);

    std::shared_ptr<ProbeQueue> m_queue;
    std::shared_ptr<QMutex> m_udpLock;
    std::shared_ptr<QMutex> m_tcpLock;
    std::shared_ptr<QMutex> m_icmpLock;
    JXCheckPortOperation::Prober m_prober;
};
