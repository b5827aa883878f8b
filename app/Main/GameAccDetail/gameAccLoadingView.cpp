/*
 * Animates and paints a ring of arcs whose turn and length are both worked out from one elapsed
 * time, with no per-frame state to keep. The ticker supplies that time for the widget's own
 * painting, while paintArcs takes it from the caller and needs no widget. Both routes end in
 * drawArcs, which does the actual drawing. When the ticker is stopped, the ring stands unturned
 * with its arcs at full length.
 */
#include "Main/GameAccDetail/gameAccLoadingView.h"

#include "Main/GameAccDetail/gameAccStyle.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The ease-in-ease-out timing curve: the cubic Bezier through (0.42, 0) and
// (0.58, 1); solves x(s) = t for s, then answers y(s).
double easeInOut(double t) {
    // One coordinate of a cubic Bezier from 0 to 1 with inner control values a and b, so the same
    // function serves for x and for y.
    const auto bezier = [](double a, double b, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    // Bisection works because x only rises with s; 40 halvings narrow the interval to about 1e-12.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (bezier(0.42, 0.58, s) < t) {
            lo = s;
        } else {
            hi = s;
        }
    }
    return bezier(0.0, 1.0, s);
}

}  // namespace

GameAccLoadingView::GameAccLoadingView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent), m_ticker(clock, this) {
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    m_width = frame.width();
    m_ticker.setFrameInterval(kFrameSeconds);
}

GameAccLoadingView::~GameAccLoadingView() {
    stopAnimating();
}

const std::array<double, 26>& GameAccLoadingView::strokeEndValues() {
    static const std::array<double, 26> values{0.02, 0.04, 0.06, 0.08, 0.1,  0.12, 0.14, 0.16, 0.18,
                                               0.2,  0.25, 0.3,  0.35, 0.4,  0.45, 0.5,  0.55, 0.6,
                                               0.65, 0.7,  0.75, 0.8,  0.85, 0.9,  0.95, 1};
    return values;
}

double GameAccLoadingView::strokeEndAt(double seconds) {
    // There and back: forward over the first second, reversed over the next.
    const double cycle = std::fmod(std::max(seconds, 0.0), 2 * kBreathSeconds);
    const double phase = cycle <= kBreathSeconds ? cycle : 2 * kBreathSeconds - cycle;
    const double eased = easeInOut(phase / kBreathSeconds);
    const auto& values = strokeEndValues();
    const double position = eased * (values.size() - 1);
    // At the peak position is 25, the last index; holding index at 24 makes `within` 1 and keeps
    // index + 1 inside the array.
    const auto index = std::min(static_cast<size_t>(position), values.size() - 2);
    const double within = position - static_cast<double>(index);
    return values[index] + (values[index + 1] - values[index]) * within;
}

void GameAccLoadingView::startAnimating() {
    m_ticker.start();
}

void GameAccLoadingView::stopAnimating() {
    if (m_ticker.isRunning()) {
        m_ticker.stop();
    }
}

double GameAccLoadingView::rotation() const {
    if (!m_ticker.isRunning()) {
        return 0;
    }
    const double t = std::fmod(m_ticker.elapsed(), kTurnSeconds);
    return -2 * kPi * t / kTurnSeconds;
}

double GameAccLoadingView::strokeEnd() const {
    return m_ticker.isRunning() ? strokeEndAt(m_ticker.elapsed()) : 1.0;
}

void GameAccLoadingView::setAlphaValue(double alpha) {
    m_alpha = std::clamp(alpha, 0.0, 1.0);
    update();
}

void GameAccLoadingView::paintEvent(QPaintEvent*) {
    if (m_alpha <= 0) {
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_alpha);
    // Centre and radius come from the width at creation, so a later resize does not rescale the
    // ring.
    drawArcs(p, QPointF(m_width / 2, m_width / 2), radius(), rotation(), strokeEnd());
}

void GameAccLoadingView::paintArcs(QPainter& painter, const QPointF& centre, double width, double seconds) {
    const double turn = -2 * kPi * std::fmod(std::max(seconds, 0.0), kTurnSeconds) / kTurnSeconds;
    // The 12 must match the one in radius(), or rings drawn here would differ in size from the
    // view's own.
    drawArcs(painter, centre, (width - 12) / 2, turn, strokeEndAt(seconds));
}

void GameAccLoadingView::drawArcs(QPainter& p, const QPointF& centre, double r, double turn, double end) {
    // The painter may belong to the caller of paintArcs, so its transform, pen and brush are put
    // back at the end.
    p.save();
    // A turn towards -2 pi runs clockwise on screen; the painter's positive
    // angles are clockwise.
    p.translate(centre);
    p.rotate(-turn * 180.0 / kPi);
    p.translate(-centre);
    const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
    p.setPen(QPen(GameAccStyle::green(), kLineWidth, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (const Arc& arc : kArcs) {
        const double startDeg = arc.startAngle * 180.0;
        // Only the span is scaled, so each arc grows from a fixed start. The first spans 0.36 pi,
        // or 64.8 degrees; at end 0.5 it is 32.4 degrees, passed as 518 because drawArc counts in
        // sixteenths of a degree.
        const double spanDeg = (arc.endAngle - arc.startAngle) * 180.0 * end;
        p.drawArc(box, static_cast<int>(std::lround(startDeg * 16)),
                  static_cast<int>(std::lround(spanDeg * 16)));
    }
    p.restore();
}
