#include "Common/zvCustomHoverView.h"

#include <QEnterEvent>

ZVCustomHoverView::ZVCustomHoverView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
}

void ZVCustomHoverView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (!window()->isActiveWindow()) {
        return;
    }
    hover = true;
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void ZVCustomHoverView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!hover) {
        return;
    }
    hover = false;
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}
