#include "services/acceleration/acceleratorDaemonLink.h"

#include <QPointer>
#include <QTimer>
#include <utility>

AcceleratorDaemonLink::AcceleratorDaemonLink(std::weak_ptr<AcceleratorProcessManagerDelegate> page,
                                             QObject* parent)
    : QObject(parent), m_page(std::move(page)) {
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    AcceleratorProcessManager& manager = AcceleratorProcessManager::shared();
    // Statuses and traces may come on the connection's reply thread: they are
    // queued to this object's (the main) thread then.
    connect(&helper, &PrivilegedHelperManager::statusReported, this, &AcceleratorDaemonLink::onHelperStatus);
    connect(&helper, &PrivilegedHelperManager::installerFinished, this,
            &AcceleratorDaemonLink::onInstallerFinished);
    connect(&manager, &AcceleratorProcessManager::statusTraced, this, &AcceleratorDaemonLink::onStatusTraced);
}

AcceleratorDaemonLink::~AcceleratorDaemonLink() {
    if (m_connectDone) {
        AcceleratorProcessManager::shared().setConnectSuccessBlock({});
    }
}

void AcceleratorDaemonLink::prepareStart(qint64 gameId) {
    AcceleratorProcessManager& manager = AcceleratorProcessManager::shared();
    manager.setAccingGameId(gameId);
    if (auto page = m_page.lock()) {
        manager.addDelegate(page);
    }
}

void AcceleratorDaemonLink::connectHelper(std::function<void(HelperResult)> done) {
    // A connect still waiting is replaced: its caller has started again.
    m_connectDone = std::move(done);
    const quint64 run = ++m_connectRun;
    m_installerRuns = 0;
    QPointer<AcceleratorDaemonLink> self(this);
    AcceleratorProcessManager::shared().setConnectSuccessBlock([self, run] {
        if (self && self->m_connectRun == run) {
            self->finishConnect(HelperResult::connected);
        }
    });
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    // The block is in place before the check: a daemon connected already is
    // reported during the check itself.
    helper.setConnectionSuccessBlock([] { AcceleratorProcessManager::shared().helperDidConnect(); });
    helper.checkInstall();
}

void AcceleratorDaemonLink::finishConnect(HelperResult result) {
    auto done = std::exchange(m_connectDone, {});
    ++m_connectRun;
    AcceleratorProcessManager::shared().setConnectSuccessBlock({});
    if (done) {
        // Out of the manager's own call: the caller may start anew at once.
        QTimer::singleShot(0, this, [done = std::move(done), result] { done(result); });
    }
}

void AcceleratorDaemonLink::onHelperStatus(HelperStatus status) {
    if (!m_connectDone || status != HelperStatus::connectionFail) {
        return;
    }
    // The manager offers a retry right after this status. A retry runs the
    // installer before it checks again; without one the daemon is given up.
    const quint64 run = m_connectRun;
    const int runsBefore = m_installerRuns;
    QTimer::singleShot(0, this, [this, run, runsBefore] {
        if (m_connectRun == run && m_installerRuns == runsBefore) {
            finishConnect(HelperResult::unavailable);
        }
    });
}

bool AcceleratorDaemonLink::installerEndsForGood(const QString& command, int exitStatus) {
    if (command != QStringLiteral("install")) {
        return false;  // the replacing route always checks again
    }
    const auto [code, flag] = PrivilegedHelperManager::blessResultForExit(exitStatus);
    if (flag) {
        // 0 checks again, 1 tries the other route, 2 is the cancelled
        // authorization (reported as "ADMIN_FAIL"); the others stop.
        return code != 0 && code != 1 && code != 2;
    }
    return code == 9;  // the units are masked or disabled
}

void AcceleratorDaemonLink::onInstallerFinished(const QString& command, int exitStatus) {
    ++m_installerRuns;
    if (m_connectDone && installerEndsForGood(command, exitStatus)) {
        finishConnect(HelperResult::unavailable);
    }
}

void AcceleratorDaemonLink::onStatusTraced(EAcceleratorStatus status, const QString& eventName) {
    if (status != EAcceleratorStatus::off) {
        return;
    }
    if (m_connectDone && eventName == QStringLiteral("ADMIN_FAIL")) {
        finishConnect(HelperResult::authorizationCancelled);
    }
    auto waiters = std::exchange(m_offWaiters, {});
    for (auto& waiter : waiters) {
        waiter();
    }
}

void AcceleratorDaemonLink::waitUntilOff(std::function<void()> done) {
    if (AcceleratorProcessManager::shared().status() == EAcceleratorStatus::off) {
        done();
        return;
    }
    m_offWaiters.push_back(std::move(done));
}

bool AcceleratorDaemonLink::startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig) {
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    const std::shared_ptr<ProcessRemoteCallProtocol> proxy = helper.processHelper();
    if (!proxy || !helper.isConnected() || !proxy->connection()->isValid()) {
        return false;
    }
    AcceleratorProcessManager::shared().startAcceleration(accConfig, diverConfig);
    return true;
}
