#include "Common/customListenScrollContainerView.h"

#include "Common/customScrollView.h"

#include <QWheelEvent>

CustomListenScrollContainerView::CustomListenScrollContainerView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
}

void CustomListenScrollContainerView::setIsUserInterface(bool on) {
    m_isUserInterface = on;
    // A widget that is transparent for the pointer is skipped with everything
    // inside it when Qt looks for the widget under the pointer.
    setAttribute(Qt::WA_TransparentForMouseEvents, !on);
}

void CustomListenScrollContainerView::wheelEvent(QWheelEvent* event) {
    scrollWheelOfSuperview(this, event);
    QScrollArea::wheelEvent(event);
    event->accept();
}
