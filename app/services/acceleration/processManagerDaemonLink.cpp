/*
 * Turns the signals and blocks of the helper and the manager into one-time answers for the code
 * that starts an acceleration. connectHelper parks its callback in m_connectDone, and the first
 * outcome to arrive takes it through finishConnect: a connection, a declined retry, an installer
 * that ended for good or a cancelled authorization. Callers of waitUntilOff are parked separately
 * and released when the manager traces the off state. startAcceleration belongs after a connected
 * result.
 */
#include "services/acceleration/processManagerDaemonLink.h"

#include <QPointer>
#include <QTimer>
#include <utility>

ProcessManagerDaemonLink::ProcessManagerDaemonLink(QObject* parent) : QObject(parent) {
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    AcceleratorProcessManager& manager = AcceleratorProcessManager::shared();
    connect(&helper, &PrivilegedHelperManager::retryDeclined, this, [this] {
        if (m_connectDone) {
            finishConnect(HelperResult::unavailable);
        }
    });
    connect(&helper, &PrivilegedHelperManager::installerFinished, this,
            &ProcessManagerDaemonLink::onInstallerFinished);
    connect(&manager, &AcceleratorProcessManager::statusTraced, this,
            &ProcessManagerDaemonLink::onStatusTraced);
}

// The manager's block needs removing only while a connect is pending; finishConnect has already
// cleared it otherwise.
ProcessManagerDaemonLink::~ProcessManagerDaemonLink() {
    if (m_connectDone) {
        AcceleratorProcessManager::shared().setConnectSuccessBlock({});
    }
}

void ProcessManagerDaemonLink::prepareStart(qint64 gameId) {
    AcceleratorProcessManager::shared().setAccingGameId(gameId);
}

void ProcessManagerDaemonLink::connectHelper(std::function<void(HelperResult)> done) {
    // A connect still waiting is replaced: its caller has started again.
    m_connectDone = std::move(done);
    // The new number makes the block of a replaced connect stale. The replaced callback is dropped
    // without being called.
    const quint64 run = ++m_connectRun;
    QPointer<ProcessManagerDaemonLink> self(this);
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

void ProcessManagerDaemonLink::finishConnect(HelperResult result) {
    // Taking the callback out first means a second outcome finds nothing to answer, so each
    // connect is answered at most once.
    auto done = std::exchange(m_connectDone, {});
    ++m_connectRun;
    AcceleratorProcessManager::shared().setConnectSuccessBlock({});
    // The link is the timer's context object, so destroying it before the timer fires discards the
    // answer.
    if (done) {
        // Out of the manager's own call: the caller may start anew at once.
        QTimer::singleShot(0, this, [done = std::move(done), result] { done(result); });
    }
}

bool ProcessManagerDaemonLink::installerEndsForGood(const QString& command, int exitStatus) {
    if (command != QStringLiteral("install")) {
        return false;  // the replacing route always checks again
    }
    // The flag selects which codes are final: a flagged 3 ends the connect, an unflagged 3 does
    // not, since there only 9 does.
    const auto [code, flag] = PrivilegedHelperManager::blessResultForExit(exitStatus);
    if (flag) {
        // 0 checks again, 1 tries the other route, 2 is the cancelled
        // authorization (reported as "ADMIN_FAIL"); the others stop.
        return code != 0 && code != 1 && code != 2;
    }
    return code == 9;  // the units are masked or disabled
}

// Any other installer result leaves the connect pending for a later signal or connection to
// settle.
void ProcessManagerDaemonLink::onInstallerFinished(const QString& command, int exitStatus) {
    if (m_connectDone && installerEndsForGood(command, exitStatus)) {
        finishConnect(HelperResult::unavailable);
    }
}

void ProcessManagerDaemonLink::onStatusTraced(EAcceleratorStatus status, const QString& eventName) {
    if (status != EAcceleratorStatus::off) {
        return;
    }
    // finishConnect only queues its answer, so the off waiters below run before the connect
    // callback does.
    if (m_connectDone && eventName == QStringLiteral("ADMIN_FAIL")) {
        finishConnect(HelperResult::authorizationCancelled);
    }
    // The list is emptied before the calls, so a waiter may call waitUntilOff again without
    // changing the vector being walked.
    auto waiters = std::exchange(m_offWaiters, {});
    for (auto& waiter : waiters) {
        waiter();
    }
}

// When already off, done runs inside this call; otherwise it runs later from onStatusTraced.
// Callers must cope with both.
void ProcessManagerDaemonLink::waitUntilOff(std::function<void()> done) {
    if (AcceleratorProcessManager::shared().status() == EAcceleratorStatus::off) {
        done();
        return;
    }
    m_offWaiters.push_back(std::move(done));
}

bool ProcessManagerDaemonLink::startAcceleration(const QJsonObject& accConfig,
                                                 const QJsonObject& diverConfig) {
    return AcceleratorProcessManager::shared().startAcceleration(accConfig, diverConfig);
}
