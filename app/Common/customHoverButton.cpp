/*
 * Reports the pointer's entering and leaving through an optional callback, and adds a focus ring
 * to the normal button drawing. Both constructors end in the one that makes the button flat.
 */
#include "Common/customHoverButton.h"

#include <QPainter>

#include "Common/appStyle.h"

CustomHoverButton::CustomHoverButton(QWidget* parent) : CustomHoverButton(QString(), parent) {}

CustomHoverButton::CustomHoverButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
}

void CustomHoverButton::enterEvent(QEnterEvent*) {
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void CustomHoverButton::leaveEvent(QEvent*) {
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void CustomHoverButton::paintEvent(QPaintEvent* event) {
    // The base class paints first, so that the ring lies on top.
    QPushButton::paintEvent(event);
    if (trimbly::AppStyle::showsKeyboardFocus(this)) {
        QPainter painter(this);
        trimbly::AppStyle::paintFocusRing(painter, QRectF(rect()), 8);
    }
}
