/*
 * Runs one-shot timers on QTimer and holds the acceleration state for readers on other threads.
 * schedule and cancel share a table from handle to timer, made on first use; firing or cancelling
 * takes the entry out. setStatus passes its values to apply on the object's own thread, and the
 * getters read atomics.
 */
#include "services/nodes/nodeProbeSeams.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QTimer>

struct SystemProbeClock::Timers {
    quint64 next = 1;
    QHash<quint64, QPointer<QTimer>> live;
};

double SystemProbeClock::nowSeconds() const {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

quint64 SystemProbeClock::schedule(int ms, QObject* context, std::function<void()> task) {
    if (!m_timers) {
        m_timers = std::make_shared<Timers>();
    }
    const quint64 handle = m_timers->next++;
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    // Held weakly, so a timer that outlives the clock still runs its task and only skips the
    // table.
    std::weak_ptr<Timers> timers = m_timers;
    QObject::connect(timer, &QTimer::timeout, context, [timer, handle, timers, task = std::move(task)] {
        if (const auto t = timers.lock()) {
            t->live.remove(handle);
        }
        timer->deleteLater();
        task();
    });
    m_timers->live.insert(handle, timer);
    timer->start(ms);
    return handle;
}

void SystemProbeClock::cancel(quint64 handle) {
    if (!m_timers) {
        return;
    }
    // Null for a handle that is unknown, fired or cancelled, and for a timer deleted with its
    // context.
    if (QPointer<QTimer> timer = m_timers->live.take(handle)) {
        timer->stop();
        timer->deleteLater();
    }
}

AccelerationState::AccelerationState(QObject* parent) : QObject(parent) {}

EAcceleratorStatus AccelerationState::status() const {
    return m_status.load();
}

qint64 AccelerationState::accingGameId() const {
    return m_gameId.load();
}

void AccelerationState::setStatus(EAcceleratorStatus status, qint64 accingGameId) {
    // The acceleration's reports come on its connection's thread.
    QMetaObject::invokeMethod(
        this, [this, status, accingGameId] { apply(status, accingGameId); }, Qt::AutoConnection);
}

void AccelerationState::apply(EAcceleratorStatus status, qint64 gameId) {
    // The id goes first, so a reader that sees the new status does not find the previous game's
    // id.
    m_gameId = gameId;
    m_status = status;
    emit statusChanged(status);
}
