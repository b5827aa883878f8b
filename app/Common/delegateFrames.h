// Frames for an item delegate that animates some of its rows (a spinner, a
// pulse, a sweep): each paint of an animated row asks for the next frame, and
// a frame repaints only the rows that asked, at most `interval` apart. With no
// row asking, the delegate leaves the animation clock.
#pragma once

#include <QList>
#include <QMetaObject>
#include <QPersistentModelIndex>
#include <QPointer>

class QAbstractItemView;

namespace trimbly {

class AnimationClock;

class DelegateFrames {
  public:
    DelegateFrames(AnimationClock& clock, QAbstractItemView* view, double interval)
        : m_source(&clock), m_view(view), m_interval(interval) {}
    ~DelegateFrames();
    DelegateFrames(const DelegateFrames&) = delete;
    DelegateFrames& operator=(const DelegateFrames&) = delete;

    // From a paint: repaint this row on the next frame.
    void want(const QModelIndex& index);
    bool isRunning() const { return m_clock != nullptr; }

  private:
    void frame(double now);
    void release();

    QPointer<AnimationClock> m_source;
    QPointer<QAbstractItemView> m_view;
    double m_interval;
    QList<QPersistentModelIndex> m_due;
    QPointer<AnimationClock> m_clock;
    QMetaObject::Connection m_frames;
    double m_last = 0;
};

}  // namespace trimbly
