#include "Common/animationImageView.h"

#include "Common/animationClock.h"

#include <QPainter>

#include <cmath>
#include <numbers>

using trimbly::AnimationClock;

AnimationImageView::AnimationImageView(QWidget* parent) : QWidget(parent) {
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
    removeAllAnimations();
    m_clock = AnimationClock::shared();
    m_start = m_clock->now();
    m_clockwise = isClockRotate;
    m_clock->subscribeFrames();
    connect(m_clock, &AnimationClock::frame, this, [this](double) { update(); });
    update();
}

void AnimationImageView::removeAllAnimations() {
    if (m_clock) {
        disconnect(m_clock, &AnimationClock::frame, this, nullptr);
        m_clock->unsubscribeFrames();
    }
    m_clock = nullptr;
    update();
}

double AnimationImageView::rotationAngle() const {
    if (!m_clock) {
        return 0.0;
    }
    const double elapsed = std::max(0.0, m_clock->now() - m_start);
    const double turn = std::fmod(elapsed, kTurnSeconds) / kTurnSeconds;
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
    painter.translate(centre);
    // Unit-space angles turn counter-clockwise on screen; the widget's y is
    // flipped, so the sign turns.
    painter.rotate(-rotationAngle() * 180.0 / std::numbers::pi);
    painter.translate(-centre);
    painter.drawPixmap(rect(), m_image);
}
