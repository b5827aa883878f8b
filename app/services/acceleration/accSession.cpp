/*
 * Puts the process manager's running session behind the AccSession interface. Every state read and
 * both stops are a single call on the manager, with nothing cached, so a caller gets the manager's
 * value at that moment. Events take the other way: the monitor's signals are connected straight to
 * this object's signals. The gateway question alone bypasses the manager and goes to the helper's
 * remote connection, and its answer is queued back to the main thread.
 */
#include "services/acceleration/accSession.h"

#include <QCoreApplication>
#include <QPointer>

#include "services/helper/helperConnection.h"
#include "services/helper/privilegedHelperManager.h"

ManagerAccSession::ManagerAccSession(AcceleratorProcessManager& manager, QObject* parent)
    : AccSession(parent), m_manager(manager) {
    // The manager is held by reference, so it must outlive this object.
    AccelerationMonitor& monitor = manager.monitor();
    connect(&monitor, &AccelerationMonitor::statusChanged, this, &AccSession::statusChanged);
    connect(&monitor, &AccelerationMonitor::durationChanged, this, &AccSession::durationChanged);
    connect(&monitor, &AccelerationMonitor::authorizationCancelled, this,
            &AccSession::authorizationCancelled);
    connect(&monitor, &AccelerationMonitor::uploadDataReceived, this, &AccSession::uploadDataReceived);
    connect(&monitor, &AccelerationMonitor::lineStateChanged, this, &AccSession::lineStateChanged);
}

EAcceleratorStatus ManagerAccSession::status() const {
    return m_manager.status();
}
qint64 ManagerAccSession::accingGameId() const {
    return m_manager.accingGameId();
}
bool ManagerAccSession::isStartContecting() const {
    return m_manager.isStartContecting();
}
bool ManagerAccSession::isStopAcc() const {
    return m_manager.isStopAcc();
}
bool ManagerAccSession::isAccSuccess() const {
    return m_manager.isAccSuccess();
}
AccLineState ManagerAccSession::lineState() const {
    return m_manager.lineState();
}

void ManagerAccSession::stopAcceleration() {
    m_manager.stopAcceleration();
}

void ManagerAccSession::stopAccelerationAndReport() {
    m_manager.stopAccelerationAndReport();
}

bool ManagerAccSession::askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) {
    const std::shared_ptr<ProcessRemoteCallProtocol> remote =
        PrivilegedHelperManager::shared().processHelper();
    // The false comes before reply is handed to anyone, so the caller must deal with this case
    // itself.
    if (!remote) {
        return false;
    }
    // Qt clears the QPointer when context is destroyed, so a late answer is dropped. It is tested
    // inside the queued call, on the main thread, so context should be destroyed on that thread
    // too. A null context never gets a reply, although the result is still true.
    QPointer<QObject> guard(context);
    remote->getVpnGw4Address([guard, reply](const QString& address) {
        // The reply comes on the connection's reply queue: only the address
        // crosses to the main thread.
        QMetaObject::invokeMethod(
            qApp,
            [guard, reply, address] {
                if (guard) {
                    reply(address);
                }
            },
            Qt::QueuedConnection);
    });
    return true;
}
