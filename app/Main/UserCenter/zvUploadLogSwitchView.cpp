/*
 * Draws an on/off switch from three layers and animates them at each toggle. A left-button release
 * inside the view leads to viewClicked, which flips isOpen, starts the knob, colour and image
 * animations and reports the new state at once, without waiting for them to end. Writing isOpen
 * directly neither moves the layers nor runs the callback.
 */
#include "Main/UserCenter/zvUploadLogSwitchView.h"

#include "Common/appImage.h"

#include <QMouseEvent>

namespace trimbly {

QColor ZVUploadLogSwitchView::offColor() {
    return whiteAlpha(13);
}

ZVUploadLogSwitchView::ZVUploadLogSwitchView(AnimationClock& clock, const QRect& frame, QWidget* parent)
    : QWidget(parent),
      swithPointWidth(frame.height() - 6),
      m_createdHeight(frame.height()),
      m_animator(clock) {
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);

    m_background = new LayerView(this);
    m_background->setGeometry(0, 0, frame.width(), frame.height());
    m_background->setBackgroundColor(offColor());
    m_background->setCornerRadius(m_createdHeight / 2.0);

    m_knob = new LayerView(this);
    m_knob->setGeometry(3, 3, qRound(swithPointWidth), qRound(swithPointWidth));
    m_knob->setBackgroundColor(QColor(13, 13, 13));
    m_knob->setCornerRadius(swithPointWidth / 2);

    m_openImage = new LayerView(this);
    m_openImage->setGeometry(7, (frame.height() - 10) / 2, 10, 10);
    m_openImage->setImage(appImage(QStringLiteral("image_userCenter_uploadLog_openLeftImage")));
    m_openImage->setOpacity(0);
}

void ZVUploadLogSwitchView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // Dragging off the switch before letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        viewClicked();
    }
}

void ZVUploadLogSwitchView::viewClicked() {
    isOpen = !isOpen;
    // The start values are read from the layers as they stand, so a click during a running
    // animation goes on from there instead of jumping to an end position.
    const qreal fromX = m_knob->x();
    // In a 44 by 24 frame the knob's side is 18, so it travels from x 3 to 44 - 3 - 18 = 23.
    const qreal toX = isOpen ? width() - 3 - swithPointWidth : 3;
    const QColor fromColour = m_background->backgroundColor();
    const QColor toColour = isOpen ? onColor() : offColor();
    const qreal fromOpacity = m_openImage->opacity();
    const qreal toOpacity = isOpen ? 1 : 0;
    // The steps below hold guarded copies, so a step does nothing once its layer is gone.
    QPointer<LayerView> knob = m_knob, background = m_background, image = m_openImage;
    m_animator.add(QStringLiteral("xAxisTranslation"), LayerAnimator::Curve::linear, [=](double p) {
        if (knob) {
            knob->move(qRound(fromX + (toX - fromX) * p), knob->y());
        }
    });
    m_animator.add(QStringLiteral("backgroundColorChange"), LayerAnimator::Curve::spring, [=](double p) {
        if (background) {
            // From p = 1 on, overshoot included, the exact target colour is set instead of a mix.
            background->setBackgroundColor(p >= 1 ? toColour : LayerAnimator::mix(fromColour, toColour, p));
        }
    });
    m_animator.add(QStringLiteral("imageVisibility"), LayerAnimator::Curve::linear, [=](double p) {
        if (image) {
            image->setOpacity(fromOpacity + (toOpacity - fromOpacity) * p);
        }
    });
    if (switchChangeBlock) {
        switchChangeBlock(isOpen);
    }
}

}  // namespace trimbly
