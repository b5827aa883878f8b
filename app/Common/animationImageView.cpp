/*
 * Paints a pixmap stretched over the widget and turned by an angle worked out from the ticker's
 * elapsed time. No angle is stored, so a late or skipped frame does not slow the turn.
 */
#include "Common/animationImageView.h"

#include <QPainter>

#include <cmath>
#include <numbers>

AnimationImageView::AnimationImageView(trimbly::AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_ticker(clock, this) {
    setAttribute(Qt::WA_TranslucentBackground);
}

AnimationImageView::~AnimationImageView() {
    removeAllAnimations();
}

void AnimationImageView::setImage(const QPixmap& image) {
    m_image = image;
    update();
}

void AnimationImageView::startRotation() {
    // The direction is copied here, so changing isClockRotate during a turn has no effect until
    // the next start.
    m_clockwise = isClockRotate;
    m_ticker.start();
}

void AnimationImageView::removeAllAnimations() {
    m_ticker.stop();
}

double AnimationImageView::rotationAngle() const {
    // The remainder gives the fraction of the current turn: at 2.5 s it is 0.5 / 2 = 0.25, a
    // quarter turn or π/2.
    const double turn = std::fmod(m_ticker.elapsed(), kTurnSeconds) / kTurnSeconds;
    return (m_clockwise ? 1.0 : -1.0) * 2.0 * std::numbers::pi * turn;
}

void AnimationImageView::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Moving the origin to the centre makes the rotation pivot there; the second translate moves
    // it back so that rect() still fits.
    painter.translate(centre);
    // Unit-space angles turn counter-clockwise on screen; the widget's y is
    // flipped, so the sign turns.
    painter.rotate(-rotationAngle() * 180.0 / std::numbers::pi);
    painter.translate(-centre);
    painter.drawPixmap(rect(), m_image);
}
