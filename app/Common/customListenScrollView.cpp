/*
 * Gives the owner the wheel deltas, then offers the event to the parents and takes over their
 * answer.
 */
#include "Common/customListenScrollView.h"

#include "Common/customScrollView.h"

#include <QWheelEvent>

#include <cmath>

QPointF CustomListenScrollView::scrollingDeltas(const QWheelEvent* event) {
    if (!event->pixelDelta().isNull()) {
        return QPointF(event->pixelDelta());
    }
    // angleDelta() counts eighths of a degree, so a step of 120 becomes 15.
    return QPointF(event->angleDelta()) / 8.0;
}

void CustomListenScrollView::wheelEvent(QWheelEvent* event) {
    const QPointF delta = scrollingDeltas(event);
    if (scrollWheelCallBack) {
        scrollWheelCallBack(std::abs(delta.x()) > std::abs(delta.y()), delta.x(), delta.y());
    }
    event->setAccepted(scrollWheelOfSuperview(this, event));
}
