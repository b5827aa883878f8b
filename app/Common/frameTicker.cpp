#include "Common/frameTicker.h"

#include <QWidget>

#include <algorithm>

namespace trimbly {

FrameTicker::~FrameTicker() {
    release();
}

void FrameTicker::start() {
    release();
    if (!m_source) {
        return;  // its clock has gone
    }
    m_clock = m_source.data();
    m_began = m_clock->now();
    m_lastRepaint = m_began;
    QWidget* widget = m_widget;
    m_frames = QObject::connect(m_clock, &AnimationClock::frame, widget, [this, widget](double now) {
        // Half a clock frame of slack keeps a due repaint from slipping to
        // the next frame when the timer fires a little early.
        if (m_interval > 0 && now - m_lastRepaint < m_interval - AnimationClock::kFrameIntervalMs / 2000.0) {
            return;
        }
        m_lastRepaint = now;
        widget->update();
    });
    m_clock->subscribeFrames();
    m_widget->update();
}

void FrameTicker::stop() {
    release();
    m_widget->update();
}

void FrameTicker::release() {
    QObject::disconnect(m_frames);
    if (m_clock) {
        m_clock->unsubscribeFrames();
    }
    m_clock = nullptr;
}

double FrameTicker::elapsed() const {
    return m_clock ? std::max(0.0, m_clock->now() - m_began) : 0.0;
}

}  // namespace trimbly
