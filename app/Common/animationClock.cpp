/*
 * Provides two time sources behind one interface: one runs on Qt timers and a process-wide elapsed
 * timer, the other on a counter moved by hand. Delays and frames are separate paths: delays are
 * kept by id until they fire or are cancelled, while frames depend on a count of subscribers. Both
 * clocks take a delay out of their tables before running its callback, so the callback may
 * schedule or cancel others.
 */
#include "Common/animationClock.h"

#include <QElapsedTimer>
#include <QTimerEvent>

namespace trimbly {

namespace {
const QElapsedTimer& monotonic() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
}  // namespace

AnimationClock::AnimationClock(QObject* parent) : QObject(parent) {}

AnimationClock::~AnimationClock() = default;

double AnimationClock::now() const {
    return static_cast<double>(monotonic().nsecsElapsed()) / 1e9;
}

void AnimationClock::subscribeFrames() {
    // Only the step from 0 to 1 starts the ticking; a second subscriber just raises the count.
    if (++m_subscribers == 1) {
        framesWanted(true);
    }
}

void AnimationClock::unsubscribeFrames() {
    // A release without a subscription is ignored, so the count cannot go below zero.
    if (m_subscribers == 0) {
        return;
    }
    if (--m_subscribers == 0) {
        framesWanted(false);
    }
}

void AnimationClock::framesWanted(bool wanted) {
    // Zero marks a stopped frame timer, as startTimer gives nonzero ids on success. Asking for the
    // current state again changes nothing.
    if (wanted && m_frameTimer == 0) {
        m_frameTimer = startTimer(kFrameIntervalMs, Qt::PreciseTimer);
    } else if (!wanted && m_frameTimer != 0) {
        killTimer(m_frameTimer);
        m_frameTimer = 0;
    }
}

int AnimationClock::after(int ms, QObject* context, Callback callback) {
    const int qtId = startTimer(ms < 0 ? 0 : ms, Qt::PreciseTimer);
    const int id = m_nextId++;
    // Callers get the clock's own id because Qt may reuse a timer id once that timer is killed. A
    // stale id therefore cannot cancel a newer delay.
    m_qtTimers[id] = qtId;
    m_pending[qtId] = Pending{context, std::move(callback)};
    return id;
}

void AnimationClock::cancel(int id) {
    auto it = m_qtTimers.find(id);
    if (it == m_qtTimers.end()) {
        // An id that has already fired or been cancelled is no longer in the map, so cancelling it
        // does nothing.
        return;
    }
    killTimer(it->second);
    m_pending.erase(it->second);
    m_qtTimers.erase(it);
}

void AnimationClock::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_frameTimer) {
        emit frame(now());
        return;
    }
    auto it = m_pending.find(event->timerId());
    // QObject timers repeat, so the timer is killed on its first event to make the delay run once.
    killTimer(event->timerId());
    if (it == m_pending.end()) {
        return;
    }
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    for (auto t = m_qtTimers.begin(); t != m_qtTimers.end(); ++t) {
        if (t->second == event->timerId()) {
            m_qtTimers.erase(t);
            break;
        }
    }
    if (pending.context && pending.callback) {
        pending.callback();
    }
}

ManualAnimationClock::ManualAnimationClock(double start, QObject* parent)
    : AnimationClock(parent), m_nowUs(static_cast<qint64>(start * 1e6)), m_nextFrameUs(m_nowUs) {}

int ManualAnimationClock::after(int ms, QObject* context, Callback callback) {
    const int id = m_nextId++;
    const qint64 at = m_nowUs + qint64(ms < 0 ? 0 : ms) * 1000;
    m_due[id] = Due{at, context, std::move(callback)};
    m_order.emplace(at, id);
    return id;
}

void ManualAnimationClock::cancel(int id) {
    auto it = m_due.find(id);
    if (it == m_due.end()) {
        return;
    }
    // Several delays can share one due time, so the range is searched for this id and the others
    // stay queued.
    auto range = m_order.equal_range(it->second.atUs);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second == id) {
            m_order.erase(o);
            break;
        }
    }
    m_due.erase(it);
}

// Jumps from event to event up to the end time. With a subscriber on a fresh clock and a delay of
// 20, advance(40) gives a frame at 16, the callback at 20 and a frame at 32, then stops at 40 with
// the next frame due at 48.
void ManualAnimationClock::advance(int ms) {
    const qint64 end = m_nowUs + qint64(ms) * 1000;
    const qint64 step = qint64(kFrameIntervalMs) * 1000;
    if (m_nextFrameUs <= m_nowUs) {
        m_nextFrameUs = m_nowUs + step;
    }
    while (true) {
        // A value of end + 1 stands for nothing to do, as it lies past the end and stops the loop.
        const qint64 nextDue = m_order.empty() ? end + 1 : m_order.begin()->first;
        const qint64 nextTick = frameSubscribers() > 0 ? m_nextFrameUs : end + 1;
        const qint64 next = std::min(nextDue, nextTick);
        if (next > end) {
            break;
        }
        m_nowUs = next;
        // When a delay and a frame fall on the same instant, the delay runs first.
        if (nextDue <= nextTick) {
            const int id = m_order.begin()->second;
            m_order.erase(m_order.begin());
            auto it = m_due.find(id);
            if (it == m_due.end()) {
                continue;
            }
            Due due = std::move(it->second);
            m_due.erase(it);
            if (due.context && due.callback) {
                due.callback();
            }
        } else {
            m_nextFrameUs += step;
            emit frame(now());
        }
    }
    m_nowUs = end;
    if (m_nextFrameUs <= m_nowUs) {
        m_nextFrameUs = m_nowUs + step;
    }
}

}  // namespace trimbly
