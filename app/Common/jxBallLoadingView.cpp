/*
 * Draws two balls whose places and depth are computed from the ticker's elapsed time.
 * layoutBalls() sets the resting geometry and starts the ticker; each paint then asks phase()
 * where the cycle stands and interpolates from there. No moving position is stored, so a stopped
 * view shows the balls at rest.
 */
#include "Common/jxBallLoadingView.h"

#include "Common/hexColor.h"

#include <QPainter>

#include <cmath>

namespace {
// Three key frames at 0, 0.5 and 1 of the cycle, linear between them.
double keyFrames(double phase, double a, double b, double c) {
    if (phase < 0.5) {
        return a + (b - a) * (phase / 0.5);
    }
    return b + (c - b) * ((phase - 0.5) / 0.5);
}
}  // namespace

JXBallLoadingView::JXBallLoadingView(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent),
      ball1Color(hexColor("#4650F0", 1)),
      ball2Color(hexColor("#242731", 1)),
      m_ticker(clock, this) {
    setAttribute(Qt::WA_TranslucentBackground);
}

JXBallLoadingView::~JXBallLoadingView() {
    stopAnimation();
}

// Each ball is as large as fits two side by side. In a 100 by 30 view the size is 30 and the
// padding 20, so the balls span 20 to 50 and 50 to 80, touching at the middle.
void JXBallLoadingView::layoutBalls() {
    const double w = width();
    const double h = height();
    m_minSize = std::min(w / 2.0, h);
    m_padding = w / 2.0 - m_minSize;
    const double y = (h - m_minSize) / 2.0;
    m_ball1 = QRectF(m_padding, y, m_minSize, m_minSize);
    m_ball2 = QRectF(m_padding + m_minSize, y, m_minSize, m_minSize);
    startAnimation();
    update();
}

void JXBallLoadingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutBalls();
}

void JXBallLoadingView::startAnimation() {
    m_ticker.start();
}

void JXBallLoadingView::stopAnimation() {
    m_ticker.stop();
}

// With a duration of 2, an elapsed time of 5 leaves a remainder of 1 and gives 0.5. A duration of
// zero or less gives 0 instead of a division by zero.
double JXBallLoadingView::phase() const {
    if (!m_ticker.isRunning() || duration <= 0) {
        return 0.0;
    }
    const double elapsed = m_ticker.elapsed();
    return std::fmod(elapsed, duration) / duration;
}

double JXBallLoadingView::ball1CenterX() const {
    const double c1 = m_padding + m_minSize / 2.0;
    const double c2 = m_padding + 1.5 * m_minSize;
    return keyFrames(phase(), c1, c2, c1);
}

// Mirrors ball 1, so the two centres meet at phases 0.25 and 0.75.
double JXBallLoadingView::ball2CenterX() const {
    const double c1 = m_padding + m_minSize / 2.0;
    const double c2 = m_padding + 1.5 * m_minSize;
    return keyFrames(phase(), c2, c1, c2);
}

// At phase 0.25 the depths are 1 and 0.5, at 0.75 they are 0.5 and 1. From the tie at 0.5 on, ball
// 2 is in front.
double JXBallLoadingView::ball1ZPosition() const {
    return keyFrames(phase(), 1, 1, 0);
}

double JXBallLoadingView::ball2ZPosition() const {
    return keyFrames(phase(), 0, 1, 1);
}

void JXBallLoadingView::paintEvent(QPaintEvent*) {
    if (m_minSize <= 0) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double r = m_minSize / 2.0;
    const double cy = m_ball1.center().y();
    auto draw = [&](double cx, const QColor& color) {
        painter.setBrush(color);
        painter.drawEllipse(QPointF(cx, cy), r, r);
    };
    // The ball painted last covers the other, so the front one is drawn second.
    if (ball1InFront()) {
        draw(ball2CenterX(), ball2Color);
        draw(ball1CenterX(), ball1Color);
    } else {
        draw(ball1CenterX(), ball1Color);
        draw(ball2CenterX(), ball2Color);
    }
}
