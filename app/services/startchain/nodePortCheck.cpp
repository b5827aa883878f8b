/*
 * Runs the port and ping probes of one check on a queue of at most 30 at a time and turns what
 * they find into the line entries of the start document. Each check copies the nodes' paths and
 * the areas into shared objects; one operation per port or ping address writes its result into
 * them under the mutex of its kind. A barrier queued behind the probes then posts the evaluation
 * to the main thread, where the results are read without locks. The operations and the barrier
 * share ownership of everything they touch, so none of them needs the NodePortCheck itself.
 */
#include "services/startchain/nodePortCheck.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>

#include "services/startchain/accConfigBuilder.h"

JXCheckPortOperation::JXCheckPortOperation(std::shared_ptr<JXZoneNodePathInfo> zonePath,
                                           const std::optional<QString>& ip,
                                           std::shared_ptr<JXNodePathInfo> path, qint64 port,
                                           PingType pingType)
    : path(std::move(path)), ip(ip), port(port), pingType(pingType), zonePath(std::move(zonePath)) {}

// Called from the probe's result callback, so several operations can write to the same path or
// area at once; the mutex of the probe's kind serialises them. A port counts as checked once it
// has answered, and a probe without its target or its lock records nothing.
void JXCheckPortOperation::handleResult(int64_t delayMs) {
    if (delayMs <= 0) {
        return;  // no answer
    }
    switch (pingType) {
        case PingType::udp:
            if (port > 0 && path && udpLock) {
                QMutexLocker lock(udpLock.get());
                path->checkedUdp.append(port);
            }
            break;
        case PingType::tcp:
            if (port > 0 && path && tcpLock) {
                QMutexLocker lock(tcpLock.get());
                path->checkedTcp.append(port);
            }
            break;
        case PingType::icmp:
            if (zonePath && icmpLock) {
                QMutexLocker lock(icmpLock.get());
                // Keeps the smallest answer; a value of zero or less means nothing has been stored
                // yet, so the first answer is taken whatever its size. Answers of 40, 25 and 60 ms
                // turn -1 into 40, then 25, and leave 25.
                if (delayMs < zonePath->uploadDelay || zonePath->uploadDelay <= 0) {
                    zonePath->uploadDelay = delayMs;
                }
            }
            break;
        case PingType::nodeProbe:
            break;
    }
}

// Wraps one probe as a pair of start and cancel functions that share a Running state. The mutex
// covers only that state: finish and stop are called with it released, because they can lead back
// into the queue or into this operation, and QMutex is not recursive by default.
ProbeQueue::Operation JXCheckPortOperation::make(std::shared_ptr<JXCheckPortOperation> operation,
                                                 Prober prober) {
    // The stop function of the running probe, set once it has started.
    struct Running {
        QMutex mutex;
        std::function<void()> stop;
        std::function<void()> finish;
        bool cancelled = false;
    };
    auto running = std::make_shared<Running>();
    ProbeQueue::Operation op;
    op.start = [operation, prober, running](std::function<void()> finish) {
        {
            QMutexLocker lock(&running->mutex);
            // Cancelled before its turn: no probe is started, but finish must still be called, or
            // the queue would keep waiting for this operation.
            if (running->cancelled) {
                lock.unlock();
                finish();
                return;
            }
            running->finish = finish;
        }
        // An ICMP probe goes to the area's ping address, a TCP or UDP probe to the address of the
        // node's path.
        const QString target = operation->pingType == PingType::icmp
                                   ? operation->ip.value_or(QString())
                                   : (operation->path ? operation->path->ip : QString());
        // Clamped before narrowing, so that an out-of-range number cannot wrap round to another
        // port: 70000 becomes 65535 here, where a bare cast would give 4464.
        const auto port = static_cast<uint16_t>(std::clamp<qint64>(operation->port, 0, 65535));
        std::function<void()> stop = prober(
            operation->pingType, target.toStdString(), port,
            [operation](int64_t delay) { operation->handleResult(delay); },
            [operation, finish]() {
                operation->keepRuning = false;
                finish();
            });
        QMutexLocker lock(&running->mutex);
        running->stop = std::move(stop);
    };
    op.cancel = [operation, running]() {
        // The stop function is copied out under the mutex and called after it is released. It is
        // empty when the probe has not started; the cancelled flag then makes start finish at
        // once.
        std::function<void()> stop;
        {
            QMutexLocker lock(&running->mutex);
            running->cancelled = true;
            stop = running->stop;
        }
        operation->keepRuning = false;
        if (stop) {
            stop();  // the probe ends with its stop callback, which finishes the operation
        }
    };
    return op;
}

// One mutex per probe kind serves all paths and areas. They are shared pointers because each
// operation keeps the one it needs.
NodePortCheck::NodePortCheck()
    : m_queue(ProbeQueue::create(30)),
      m_udpLock(std::make_shared<QMutex>()),
      m_tcpLock(std::make_shared<QMutex>()),
      m_icmpLock(std::make_shared<QMutex>()),
      m_prober(frameworkProber()) {}

NodePortCheck::~NodePortCheck() {
    m_queue->cancelAllOperations();
}

JXCheckPortOperation::Prober NodePortCheck::frameworkProber() {
    return [](PingType type, const std::string& ip, uint16_t port, std::function<void(int64_t)> result,
              std::function<void()> stop) -> std::function<void()> {
        // The probe's other two result values are dropped; only the delay matters to the checks.
        const std::shared_ptr<QWGlobalPing> probe = QWGlobalPing::startPing(
            type, ip, port, 1, 1.0, 2, PingLossCalcuType::recent, std::nullopt, {},
            [result](int64_t delay, float, const std::optional<std::string>&) { result(delay); }, stop);
        // The returned stop function holds the probe weakly, so keeping it does not prolong the
        // probe's life; once the probe is gone, calling it does nothing.
        std::weak_ptr<QWGlobalPing> weak = probe;
        return [weak]() {
            if (const auto p = weak.lock()) {
                p->stop();
            }
        };
    };
}

void NodePortCheck::cancel() {
    m_queue->cancelAllOperations();
}

// Queues a probe for each port of the path whose ip equals the node's public address and returns
// the copy the probes write to. Only the first such path is used. Without one nothing is queued
// and the result is null, which evaluatePortChecks passes on as a missing path.
std::shared_ptr<JXNodePathInfo> NodePortCheck::queuePortChecks(const ZVNodeInfoModel& node) {
    for (const JXNodePathInfo& candidate : node.path) {
        if (candidate.ip != node.publicip) {
            continue;
        }
        auto path = std::make_shared<JXNodePathInfo>(candidate);
        // The checked lists start empty, so that after the barrier they hold only ports that
        // answered in this check.
        path->checkedTcp.clear();
        path->checkedUdp.clear();
        for (qint64 port : path->tcp_port) {
            auto op =
                std::make_shared<JXCheckPortOperation>(nullptr, std::nullopt, path, port, PingType::tcp);
            op->tcpLock = m_tcpLock;
            m_queue->addOperation(JXCheckPortOperation::make(op, m_prober));
        }
        for (qint64 port : path->udp_port) {
            auto op =
                std::make_shared<JXCheckPortOperation>(nullptr, std::nullopt, path, port, PingType::udp);
            op->udpLock = m_udpLock;
            m_queue->addOperation(JXCheckPortOperation::make(op, m_prober));
        }
        return path;
    }
    return nullptr;
}

void NodePortCheck::queueAreaPingChecks(const QList<std::shared_ptr<JXZoneNodePathInfo>>& areas) {
    for (const auto& area : areas) {
        // Stays -1 when no address of the area answers; handleResult takes any value of zero or
        // less as not measured.
        area->uploadDelay = -1;
        for (const QString& address : area->ping_ip_list) {
            auto op = std::make_shared<JXCheckPortOperation>(area, address, nullptr, 0, PingType::icmp);
            op->icmpLock = m_icmpLock;
            m_queue->addOperation(JXCheckPortOperation::make(op, m_prober));
        }
    }
}

void NodePortCheck::checkNodePorts(const ZVNodeInfoModel& node,
                                   const std::optional<ZVNodeInfoModel>& secondNode,
                                   const std::optional<JXZoneNodePathInfo>& mainZonePath,
                                   const QList<JXZoneNodePathInfo>& multiZonePaths, QObject* context,
                                   std::function<void(const Outcome&)> done) {
    // The queue is shared by successive checks, so what is left of the previous one is cancelled
    // before new probes are added.
    m_queue->cancelAllOperations();

    auto records = std::make_shared<QList<Record>>();
    Record main;
    main.node = node;
    main.checkedPath = queuePortChecks(node);
    main.secondNode = secondNode;
    if (secondNode) {
        main.secondCheckedPath = queuePortChecks(*secondNode);
    }
    main.isMain = true;
    records->append(main);
    for (const JXZoneNodePathInfo& zonePath : multiZonePaths) {
        // An area without nodes has no line to test and gets no record, but its addresses are
        // still pinged below and it still appears in the outcome's areas.
        if (zonePath.nodes.isEmpty()) {
            continue;
        }
        Record record;
        record.node = zonePath.nodes.first();
        record.checkedPath = queuePortChecks(record.node);
        // A record holds at most two lines: of three nodes, the third is not probed.
        if (zonePath.nodes.size() >= 2) {
            record.secondNode = zonePath.nodes.at(1);
            record.secondCheckedPath = queuePortChecks(*record.secondNode);
        }
        record.area = zonePath.area;
        records->append(record);
    }

    // The areas are copied because the probes write uploadDelay into them; the caller's lists stay
    // unchanged. The main area goes first, an order the outcome keeps.
    QList<std::shared_ptr<JXZoneNodePathInfo>> areas;
    if (mainZonePath) {
        areas.append(std::make_shared<JXZoneNodePathInfo>(*mainZonePath));
    }
    for (const JXZoneNodePathInfo& zonePath : multiZonePaths) {
        areas.append(std::make_shared<JXZoneNodePathInfo>(zonePath));
    }
    queueAreaPingChecks(areas);

    QPointer<QObject> guard(context);
    // Must be added after all the probes above, since it waits for those queued before it.
    m_queue->addBarrier([records, areas, guard, done]() {
        // Every probe has ended: nothing writes the records any more. The
        // context is only looked at on the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [records, areas, guard, done]() {
                if (!guard) {
                    return;
                }
                Outcome outcome = evaluatePortChecks(*records);
                for (const auto& area : areas) {
                    outcome.areas.append(*area);
                }
                done(outcome);
            },
            Qt::QueuedConnection);
    });
}

// Builds the line set of every record and sorts it by role. Only the main area decides whether the
// check passes; an additional area that fails is left out of the maps and of multiZoneLinkInfo
// without failing the check. With a passing main area and one of two further areas passing, passed
// is true and multiZoneLinkInfo has one entry.
NodePortCheck::Outcome NodePortCheck::evaluatePortChecks(const QList<Record>& records) {
    Outcome outcome;
    bool mainPassed = false;
    for (const Record& record : records) {
        const std::optional<JXNodePathInfo> checked =
            record.checkedPath ? std::optional<JXNodePathInfo>(*record.checkedPath) : std::nullopt;
        const std::optional<JXNodePathInfo> secondChecked =
            record.secondCheckedPath ? std::optional<JXNodePathInfo>(*record.secondCheckedPath)
                                     : std::nullopt;
        const AccConfigBuilder::LineSet set =
            AccConfigBuilder::buildLineSet(record.node, checked, record.secondNode, secondChecked);
        if (record.isMain) {
            // The main area must bring a line that answered: a single line
            // that failed, or a node without its own path, is no usable line.
            if (set.passed && !set.entries.isEmpty()) {
                outcome.multiLinks = set.entries;
                outcome.mainReports = set.reports;
                outcome.lowestDelay = set.delay;
                mainPassed = true;
            }
        } else if (set.passed) {
            outcome.delayMap.insert(record.area, set.delay);
            outcome.reportMap.insert(record.area, set.reports);
            outcome.multiZoneLinkInfo.append(QJsonObject{{"multiLink", set.entries}, {"area", record.area}});
        }
    }
    outcome.passed = mainPassed;
    return outcome;
}
