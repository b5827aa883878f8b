/*
 * Passes wheel events up the parent chain by hand, and lets a scroll area combine that with its
 * own scrolling.
 */
#include "Common/customScrollView.h"

#include <QApplication>
#include <QWheelEvent>

bool scrollWheelOfSuperview(QWidget* view, const QWheelEvent* event) {
    const QPointF global = event->globalPosition();
    for (QWidget* up = view ? view->parentWidget() : nullptr; up; up = up->parentWidget()) {
        QWheelEvent copy(up->mapFromGlobal(global), global, event->pixelDelta(), event->angleDelta(),
                         event->buttons(), event->modifiers(), event->phase(), event->inverted(),
                         event->source());
        // Events start out accepted, so the flag is cleared before sending.
        copy.setAccepted(false);
        QApplication::sendEvent(up, &copy);
        if (copy.isAccepted()) {
            return true;
        }
        // The window itself was still offered the event, but a dialog's wheel must not reach the
        // widget that owns the dialog.
        if (up->isWindow()) {
            break;
        }
    }
    return false;
}

CustomScrollView::CustomScrollView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
}

void CustomScrollView::wheelEvent(QWheelEvent* event) {
    if (strikeScroll) {
        scrollWheelOfSuperview(this, event);
    }
    if (scrollingEnable) {
        QScrollArea::wheelEvent(event);
    }
    // Stops Qt from passing the event on to the parents by itself, which could deliver it to them
    // twice.
    event->accept();
}
