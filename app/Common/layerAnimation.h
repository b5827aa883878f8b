// Animations of a view's layer-like properties (position, background colour,
// opacity), each added under a key: adding one under a key that runs replaces
// it. They run on the frames of the AnimationClock they are given, so tests
// step them with a ManualAnimationClock. Each animation ends on its exact end value.
#pragma once

#include "Common/animationClock.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>

namespace trimbly {

class LayerAnimator : public QObject {
    Q_OBJECT
  public:
    enum class Curve {
        linear,  // a basic animation
        spring,  // mass 1, stiffness 100, damping 10: overshoots, then settles
    };
    // A basic animation's length, and the time the spring takes to settle
    // within 0.1 % of its end.
    static constexpr double kBasicDuration = 0.25;
    static constexpr double kSpringDuration = 1.5;

    explicit LayerAnimator(AnimationClock& clock, QObject* parent = nullptr);
    ~LayerAnimator() override;

    // Runs `apply(progress)` on each frame (0 at the start, 1 at the end; a
    // spring goes past 1 before it settles), ending with apply(1).
    void add(const QString& key, Curve curve, std::function<void(double)> apply);
    bool isRunning(const QString& key) const { return m_running.count(key) > 0; }
    bool isIdle() const { return m_running.empty(); }

    static double progress(Curve curve, double elapsed);
    static double duration(Curve curve);
    // Linear mix of two colours, components kept within 0 to 255.
    static QColor mix(const QColor& from, const QColor& to, double progress);

  private:
    void onFrame(double now);
    void stopFrames();

    struct Running {
        Curve curve;
        double start;
        std::function<void(double)> apply;
    };
    std::map<QString, Running> m_running;
    QPointer<AnimationClock> m_source;
    QPointer<AnimationClock> m_clock;  // while any runs
    QMetaObject::Connection m_frames;
};

}  // namespace trimbly
