/*
 * A child process is started and then steered over D-Bus. start() returns true only once the name
 * org.freedesktop.secrets is registered on the session bus; after that the setters and counters
 * talk to a separate control name on the same bus. The one piece of state is the QProcess, so the
 * child's life is tied to this object. Call start() before the control calls, which do not check
 * for themselves that anything is running.
 */
#pragma once

// Starts zv-secret-service on the session bus this process uses and drives
// it; for tests and benchmarks that run on a private bus.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <memory>

namespace testSecrets {

class StandIn {
  public:
    // False when it did not come up on the bus within 10 s.
    bool start(const QString& program, uint delayMs = 0, bool locked = false) {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("--delay-ms"), QString::number(delayMs)};
        if (locked) {
            args << QStringLiteral("--locked");
        }
        m_process->start(program, args);
        if (!m_process->waitForStarted(10000)) {
            return false;
        }
        // A started process may not have claimed its bus name yet, so the loop polls for the name
        // every 20 ms. These 10 s count from here, apart from the wait above.
        QDeadlineTimer deadline(10000);
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        while (bus == nullptr || !bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            // A child that exits early ends the wait at once instead of using up the deadline.
            if (deadline.hasExpired() || m_process->state() != QProcess::Running) {
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }
    ~StandIn() {
        // Null when start() was never called. The child is asked to end first and killed only
        // after 5 s; the second wait lets it finish before the QProcess is destroyed.
        if (m_process) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
    }

    void setDelay(uint ms) { control().call(QStringLiteral("SetDelay"), ms); }
    void setLocked(bool locked) { control().call(QStringLiteral("SetLocked"), locked); }
    uint itemCount() {
        // An error reply reads as 0, so 0 can also mean that the call did not get through.
        const QDBusReply<uint> reply = control().call(QStringLiteral("ItemCount"));
        return reply.isValid() ? reply.value() : 0;
    }
    uint calls() {
        const QDBusReply<uint> reply = control().call(QStringLiteral("Calls"));
        return reply.isValid() ? reply.value() : 0;
    }

  private:
    QDBusInterface control() {
        return QDBusInterface(QStringLiteral("com.vorel.Pondrake.TestSecrets"), QStringLiteral("/testbed"),
                              QStringLiteral("com.vorel.Pondrake.TestSecrets"),
                              QDBusConnection::sessionBus());
    }
    std::unique_ptr<QProcess> m_process;
};

}  // namespace testSecrets
