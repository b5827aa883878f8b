#include "Common/zvCustomHoverView.h"

#include <QEnterEvent>
#include <QMouseEvent>

ZVCustomHoverView::ZVCustomHoverView(QWidget* parent) : trimbly::LayerView(parent) {
    setAttribute(Qt::WA_Hover);
    // Rounded corners leave what is beneath showing.
    setAttribute(Qt::WA_TranslucentBackground);
}

void ZVCustomHoverView::enterEvent(QEnterEvent* event) {
    LayerView::enterEvent(event);
    if (!window()->isActiveWindow()) {
        return;
    }
    hover = true;
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void ZVCustomHoverView::leaveEvent(QEvent* event) {
    LayerView::leaveEvent(event);
    if (!hover) {
        return;
    }
    hover = false;
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void ZVCustomHoverView::mousePressEvent(QMouseEvent* event) {
    LayerView::mousePressEvent(event);
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ZVCustomHoverView::mouseReleaseEvent(QMouseEvent* event) {
    LayerView::mouseReleaseEvent(event);
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) {
        emit clicked();
    }
}
