#include "services/acceleration/accSession.h"

#include <QCoreApplication>
#include <QPointer>

#include "services/helper/helperConnection.h"
#include "services/helper/privilegedHelperManager.h"

EAcceleratorStatus ManagerAccSession::status() const {
    return AcceleratorProcessManager::shared().status();
}
qint64 ManagerAccSession::accingGameId() const {
    return AcceleratorProcessManager::shared().accingGameId();
}
bool ManagerAccSession::isStartContecting() const {
    return AcceleratorProcessManager::shared().isStartContecting();
}
bool ManagerAccSession::isStopAcc() const {
    return AcceleratorProcessManager::shared().isStopAcc();
}
bool ManagerAccSession::isAccSuccess() const {
    return AcceleratorProcessManager::shared().isAccSuccess();
}

void ManagerAccSession::addDelegate(AcceleratorProcessManagerDelegate* delegate) {
    AcceleratorProcessManager::shared().addDelegate(delegate);
    if (!hasDelegate(delegate)) {
        m_added.emplace_back(delegate);
    }
}

void ManagerAccSession::removeDelegate(AcceleratorProcessManagerDelegate* delegate) {
    AcceleratorProcessManager::shared().removeDelegate(delegate);
    std::erase_if(m_added,
                  [delegate](const WeakAcceleratorDelegate& d) { return d.get() == delegate || !d.get(); });
}

bool ManagerAccSession::hasDelegate(AcceleratorProcessManagerDelegate* delegate) const {
    for (const WeakAcceleratorDelegate& d : m_added) {
        if (d.get() == delegate) {
            return true;
        }
    }
    return false;
}

void ManagerAccSession::stopAcceleration() {
    AcceleratorProcessManager::shared().stopAcceleration();
}

bool ManagerAccSession::askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) {
    const std::shared_ptr<ProcessRemoteCallProtocol> remote =
        PrivilegedHelperManager::shared().processHelper();
    if (!remote) {
        return false;
    }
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
