#include "Common/customHoverButton.h"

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
