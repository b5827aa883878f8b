// Repaints a widget on each frame of its animation clock while it runs, and
// tells how long it has run: the part every clock-driven widget shares. The
// clock is the widget's own, given to its constructor.
#pragma once

#include "Common/animationClock.h"

#include <QMetaObject>
#include <QPointer>

class QWidget;

namespace trimbly {

class FrameTicker {
  public:
    FrameTicker(AnimationClock& clock, QWidget* widget) : m_source(&clock), m_widget(widget) {}
    ~FrameTicker();
    FrameTicker(const FrameTicker&) = delete;
    FrameTicker& operator=(const FrameTicker&) = delete;

    // Starts, or starts again: the time run counts from now.
    void start();
    void stop();
    // Running until stopped or until its clock goes away.
    bool isRunning() const { return m_clock != nullptr; }
    // Seconds since the start, 0 when not running.
    double elapsed() const;
    // Repaints at most once in this many seconds (0: on every frame of the
    // clock). What a frame draws depends on the time alone, so a slower rate
    // samples the same motion less often.
    void setFrameInterval(double seconds) { m_interval = seconds; }

  private:
    void release();

    QPointer<AnimationClock> m_source;
    QWidget* m_widget;
    QPointer<AnimationClock> m_clock;  // while running
    QMetaObject::Connection m_frames;
    double m_began = 0;
    double m_interval = 0;
    double m_lastRepaint = 0;
};

}  // namespace trimbly
