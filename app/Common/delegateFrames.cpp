/*
 * Keeps a view's animated rows moving without repainting the whole view. A paint calls want(),
 * which queues the row and joins the clock if needed; a due frame() takes the queue and updates
 * those rows, whose paints ask again. A due frame that finds the queue empty leaves the clock
 * through release().
 */
#include "Common/delegateFrames.h"

#include <QAbstractItemView>

#include <utility>

#include "Common/animationClock.h"

namespace trimbly {

DelegateFrames::~DelegateFrames() {
    release();
}

void DelegateFrames::want(const QModelIndex& index) {
    const QPersistentModelIndex row(index);
    if (!m_due.contains(row)) {
        m_due.append(row);
    }
    if (m_clock.isNull() && m_view && m_source) {
        m_clock = m_source.data();
        m_frames = QObject::connect(m_clock.data(), &AnimationClock::frame, m_view.data(),
                                    [this](double now) { frame(now); });
        m_clock->subscribeFrames();
    }
}

void DelegateFrames::frame(double now) {
    // Half a clock frame of slack keeps a due repaint from slipping to the
    // next frame when the timer fires a little early.
    if (now - m_last < m_interval - AnimationClock::kFrameIntervalMs / 2000.0) {
        return;
    }
    m_last = now;
    // The queue is emptied before the updates, so a row scrolled out of sight drops out by not
    // being painted again.
    const QList<QPersistentModelIndex> due = std::exchange(m_due, {});
    if (due.isEmpty() || m_view.isNull()) {
        release();
        return;
    }
    for (const QPersistentModelIndex& index : due) {
        if (index.isValid()) {
            m_view->viewport()->update(m_view->visualRect(index));
        }
    }
}

void DelegateFrames::release() {
    QObject::disconnect(m_frames);
    if (m_clock) {
        m_clock->unsubscribeFrames();
    }
    m_clock = nullptr;
}

}  // namespace trimbly
