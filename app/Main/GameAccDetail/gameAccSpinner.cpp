/*
 * Paints a ring of fading white spokes whose brightest one moves round with the ticker's elapsed
 * time. Starting and stopping are guarded, so repeated calls do nothing, and painting depends on
 * the ticker running.
 */
#include "Main/GameAccDetail/gameAccSpinner.h"

#include <QPainter>

#include <cmath>

GameAccSpinner::GameAccSpinner(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_ticker(clock, this) {
    setAttribute(Qt::WA_TranslucentBackground);
}

GameAccSpinner::~GameAccSpinner() {
    stopAnimation();
}

void GameAccSpinner::startAnimation() {
    if (!m_ticker.isRunning()) {
        m_ticker.start();
    }
}

void GameAccSpinner::stopAnimation() {
    if (m_ticker.isRunning()) {
        m_ticker.stop();
    }
}

int GameAccSpinner::leadingSpoke() const {
    if (!m_ticker.isRunning()) {
        return 0;
    }
    // Only the fractional part counts, one turn per unit of elapsed time: 2.25 puts the lead a
    // quarter of the way round.
    const double turns = m_ticker.elapsed();
    return static_cast<int>(std::floor((turns - std::floor(turns)) * kSpokes)) % kSpokes;
}

void GameAccSpinner::paintEvent(QPaintEvent*) {
    if (!m_ticker.isRunning()) {
        return;  // a stopped indicator hides itself
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    const double outer = side / 2 - 1;
    const double inner = outer * 0.5;
    const double thickness = std::max(1.5, side / 11);
    const int lead = leadingSpoke();
    for (int i = 0; i < kSpokes; ++i) {
        // Adding kSpokes keeps the remainder from going negative for spokes past the lead.
        const int behind = (lead - i + kSpokes) % kSpokes;
        QColor color(Qt::white);
        // Opacity falls from 1.0 at the lead to 0.25 at the spoke furthest behind.
        color.setAlphaF(static_cast<float>(1.0 - 0.75 * behind / (kSpokes - 1)));
        p.setPen(QPen(color, thickness, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        // Rotations add up, so the same upward line lands on the next spoke each time.
        p.rotate(360.0 / kSpokes);
    }
}
