/*
 * Sets up a plain label that lets the pointer through and keeps its colour in the palette.
 */
#include "Common/customLabel.h"

#include <QPalette>

CustomLabel::CustomLabel(QWidget* parent) : CustomLabel(QString(), parent) {}

CustomLabel::CustomLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
}

void CustomLabel::setTextColor(const QColor& color) {
    QPalette p = palette();
    // Covers all three groups, so the colour stays the same when the window is inactive or the
    // label disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::WindowText, color);
        p.setColor(group, QPalette::Text, color);
    }
    setPalette(p);
}

QColor CustomLabel::textColor() const {
    return palette().color(QPalette::WindowText);
}
