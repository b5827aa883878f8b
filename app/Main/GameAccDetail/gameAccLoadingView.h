// The spinner of four green arcs: while animating the whole view turns once
// every 2.5 s and the arcs grow and shrink together (a keyframe run of their
// stroke end, there and back in 2 s), all on its animation clock.
#pragma once

#include "Common/frameTicker.h"

#include <QWidget>

#include <array>

class QPainter;

class GameAccLoadingView : public QWidget {
    Q_OBJECT
  public:
    // One arc: start and end angle in units of pi, counter-clockwise from three
    // o'clock as in the usual maths axes, drawn up to `strokeEnd` of its length.
    struct Arc {
        double startAngle;
        double endAngle;
    };
    static constexpr std::array<Arc, 4> kArcs{{{-0.68, -0.32}, {-0.18, 0.18}, {0.32, 0.68}, {0.82, 1.18}}};
    static constexpr double kLineWidth = 6;
    static constexpr double kTurnSeconds = 2.5;
    static constexpr double kBreathSeconds = 1.0;
    // The ring sits on the game's picture, which every frame of it repaints
    // beneath: it turns once in 2.5 s, so at 30 frames a second its arcs
    // move under 3 points a frame, as smooth to the eye as the clock's 60.
    static constexpr double kFrameSeconds = 1.0 / 30;

    GameAccLoadingView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent = nullptr);
    ~GameAccLoadingView() override;

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return m_ticker.isRunning(); }

    // The view's turn in radians (0 down to -2 pi; 0 when not animating) and the
    // arcs' common stroke end (1 when not animating), at the clock's now.
    double rotation() const;
    double strokeEnd() const;

    // The stroke-end keyframe values and the eased value at time t (seconds).
    static const std::array<double, 26>& strokeEndValues();
    static double strokeEndAt(double seconds);

    // The whole opacity of the spinner (the game page fades it in and out).
    double alphaValue() const { return m_alpha; }
    void setAlphaValue(double alpha);

    // Draws the four arcs of a spinner `width` wide centred on `centre`, as
    // they stand `seconds` after the animation began (the view draws itself
    // this way; the game tiles draw their running spinner with it too).
    static void paintArcs(QPainter& painter, const QPointF& centre, double width, double seconds);

    // The arcs' radius and centre, from the width at creation.
    double radius() const { return (m_width - 12) / 2; }
    double builtWidth() const { return m_width; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    static void drawArcs(QPainter& painter, const QPointF& centre, double radius, double turn,
                         double strokeEnd);

    double m_width = 0;
    double m_alpha = 1.0;
    trimbly::FrameTicker m_ticker;
};
