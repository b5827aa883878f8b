/*
 * Draws a pulse of growing, fading circles behind an icon and passes clicks to a callback. Both
 * constructors go through build, which records the start time and creates the icon label and the
 * button. Each paint works out the rings anew from the time elapsed since then, so no ring carries
 * state between frames. The ticker follows showing and hiding, while layoutParts keeps the
 * children and the pulse on one centre.
 */
#include "Main/GameAccDetail/zvAccAnimationView.h"

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Main/GameAccDetail/gameAccStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <cmath>

using trimbly::AnimationClock;

ZVAccAnimationView::ZVAccAnimationView(AnimationClock& clock, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_ticker(clock, this) {
    build();
}

ZVAccAnimationView::ZVAccAnimationView(AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_ticker(clock, this) {
    // Setting the size before the children exist is fine: a hidden widget gets its resize event
    // when it is shown, after build has run.
    setGeometry(frame);
    build();
}

ZVAccAnimationView::~ZVAccAnimationView() = default;

void ZVAccAnimationView::build() {
    setAttribute(Qt::WA_TranslucentBackground);
    // The pulse runs for the whole life of the view; it is only drawn, and
    // takes frames, while the view is shown.
    m_began = m_clock.now();
    const int side = static_cast<int>(wh);
    m_accCenterImage = new QLabel(this);
    m_accCenterImage->setPixmap(
        trimbly::appImage(QStringLiteral("zv_acc_animation_center_icon"), QSize(side, side)));
    m_accCenterImage->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_actionBtn = new QPushButton(this);
    m_actionBtn->setFlat(true);
    m_actionBtn->setText({});
    m_actionBtn->setCursor(Qt::PointingHandCursor);
    m_actionBtn->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
    connect(m_actionBtn, &QPushButton::clicked, this, &ZVAccAnimationView::accAction);
    m_actionBtn->raise();
    layoutParts();
}

void ZVAccAnimationView::accAction() {
    // Calling an empty std::function would throw, so an unset callback is skipped.
    if (accClickCallback) {
        accClickCallback();
    }
}

// Ring i starts i seconds late and then repeats every 3 s. At 2.5 s ring 1 has run for 1.5 s, so
// its phase is 0.5, its scale 1.5 and its opacity 0.25. From 2 s on, all three run a third of a
// cycle apart.
ZVAccAnimationView::Ring ZVAccAnimationView::ringAt(int instance, double seconds) {
    const double local = seconds - instance * kInstanceDelay;
    if (local < 0) {
        return {1.0, 0.0};
    }
    const double phase = std::fmod(local, kPulseSeconds) / kPulseSeconds;
    return {1.0 + phase, 0.5 * (1.0 - phase)};
}

ZVAccAnimationView::Ring ZVAccAnimationView::ring(int instance) const {
    return ringAt(instance, m_clock.now() - m_began);
}

void ZVAccAnimationView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutParts();
}

void ZVAccAnimationView::layoutParts() {
    m_replicatorPosition = QPointF(width() / 2.0, height() / 2.0);
    const int side = static_cast<int>(wh);
    const QRect square((width() - side) / 2, (height() - side) / 2, side, side);
    m_accCenterImage->setGeometry(square);
    m_actionBtn->setGeometry(square);
}

void ZVAccAnimationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_ticker.isRunning()) {
        m_ticker.start();
    }
}

void ZVAccAnimationView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_ticker.stop();
}

void ZVAccAnimationView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The centre icon is a label of its own above the rings.
    paintPulse(p, m_replicatorPosition, wh, m_clock.now() - m_began, false);
}

void ZVAccAnimationView::paintPulse(QPainter& p, const QPointF& centre, double wh, double seconds,
                                    bool withIcon) {
    p.save();
    for (int i = 0; i < kInstances; ++i) {
        const Ring r = ringAt(i, seconds);
        // A running ring's phase stays below 1, so its opacity is above 0; this skips just the
        // rings still waiting for their turn.
        if (r.opacity <= 0) {
            continue;
        }
        // The scale applies to the diameter: 50 at scale 1.5 gives a circle 75 wide, starting 37.5
        // left of the centre.
        const double side = wh * r.scale;
        const QRectF circle(centre.x() - side / 2, centre.y() - side / 2, side, side);
        // This multiplies with the colours' own alpha, so a new ring's fill shows at 0.5 * 0.3 =
        // 0.15.
        p.setOpacity(r.opacity);
        p.setPen(QPen(GameAccStyle::green(0.15), 1));
        p.setBrush(GameAccStyle::green(0.3));
        p.drawEllipse(circle);
    }
    // Brings back the caller's opacity, so the icon below is not faded like the last ring.
    p.restore();
    if (withIcon) {
        const QPointF corner(centre.x() - wh / 2, centre.y() - wh / 2);
        const int side = qRound(wh);
        p.drawPixmap(corner,
                     trimbly::appImage(QStringLiteral("zv_acc_animation_center_icon"), QSize(side, side)));
    }
}
