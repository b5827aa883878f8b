#include "Common/frameTicker.h"

#include <QWidget>

#include <algorithm>

namespace trimbly {

FrameTicker::~FrameTicker() {
    release();
}

void FrameTicker::start() {
    release();
    m_clock = AnimationClock::shared();
    m_began = m_clock->now();
    QWidget* widget = m_widget;
    m_frames =
        QObject::connect(m_clock, &AnimationClock::frame, widget, [widget](double) { widget->update(); });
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
