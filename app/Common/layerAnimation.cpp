/*
 * Keeps a map of running animations and drives them all from one connection to the clock's frame
 * signal. add() subscribes when the first one starts, and onFrame() lets go once the map is empty,
 * so m_clock is set only while subscribed. Progress comes from the time since each animation's own
 * start, not from a count of frames.
 */
#include "Common/layerAnimation.h"

#include <algorithm>
#include <cmath>

namespace trimbly {

LayerAnimator::LayerAnimator(AnimationClock& clock, QObject* parent) : QObject(parent), m_source(&clock) {}

LayerAnimator::~LayerAnimator() {
    stopFrames();
}

double LayerAnimator::duration(Curve curve) {
    return curve == Curve::spring ? kSpringDuration : kBasicDuration;
}

double LayerAnimator::progress(Curve curve, double elapsed) {
    const double t = std::clamp(elapsed, 0.0, duration(curve));
    // Returning 1 outright drops what the spring has left at 1.5 s, where the decay is still
    // e^-7.5, about 0.0006.
    if (t >= duration(curve)) {
        return 1;
    }
    if (curve == Curve::linear) {
        return t / kBasicDuration;
    }
    // Under-damped spring: omega0 = sqrt(k / m) = 10, zeta = c / (2 sqrt(k m)) = 0.5.
    const double omega0 = 10, zeta = 0.5;
    const double omegaD = omega0 * std::sqrt(1 - zeta * zeta);
    const double decay = std::exp(-zeta * omega0 * t);
    // At t = 0 this is 1 - 1 * (1 + 0) = 0; near t = 0.363 the cosine is -1 and the decay 0.163,
    // so it peaks at about 1.163.
    return 1 - decay * (std::cos(omegaD * t) + zeta * omega0 / omegaD * std::sin(omegaD * t));
}

QColor LayerAnimator::mix(const QColor& from, const QColor& to, double p) {
    const auto channel = [p](int a, int b) {
        // A spring's p can pass 1: from 0 to 255 at p = 1.2 gives 306, held to 255.
        return std::clamp(static_cast<int>(std::lround(a + (b - a) * p)), 0, 255);
    };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()),
                  channel(from.blue(), to.blue()), channel(from.alpha(), to.alpha()));
}

void LayerAnimator::add(const QString& key, Curve curve, std::function<void(double)> apply) {
    if (!m_clock) {
        m_clock = m_source;
        if (!m_clock) {
            apply(1);  // no clock any more: the end value at once
            return;
        }
        m_clock->subscribeFrames();
        m_frames = connect(m_clock, &AnimationClock::frame, this, &LayerAnimator::onFrame);
    }
    m_running[key] = Running{curve, m_clock->now(), std::move(apply)};
    m_running[key].apply(0);
}

void LayerAnimator::onFrame(double now) {
    for (auto it = m_running.begin(); it != m_running.end();) {
        const double elapsed = now - it->second.start;
        const double p = progress(it->second.curve, elapsed);
        // Keep the callback: applying may add or replace animations.
        auto apply = it->second.apply;
        if (elapsed >= duration(it->second.curve)) {
            // Erased before the last call, so the callback can add the same key again without
            // losing it.
            it = m_running.erase(it);
            apply(1);
        } else {
            // Moved on first; inserting into a std::map leaves iterators valid.
            ++it;
            apply(p);
        }
    }
    if (m_running.empty()) {
        stopFrames();
    }
}

void LayerAnimator::stopFrames() {
    if (m_clock) {
        disconnect(m_frames);
        m_clock->unsubscribeFrames();
        m_clock = nullptr;
    }
}

}  // namespace trimbly
