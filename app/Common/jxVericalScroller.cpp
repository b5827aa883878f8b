/*
 * Replaces the style's painting of a scroll bar with a plain fill, but still asks the style where
 * the slider sits, so the painted bar follows the real knob.
 */
#include "Common/jxVericalScroller.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionSlider>

JXVericalScroller::JXVericalScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

QRectF JXVericalScroller::knobRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

QRectF JXVericalScroller::knobShape(const QRectF& knob) const {
    // The bar is centred on the knob's height: a knob 15 high with knobHeight 1 gets a bar 7 below
    // its top.
    return QRectF(knob.x(), knob.y() + (knob.height() - knobHeight) / 2.0, knob.width(), knobHeight);
}

void JXVericalScroller::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(event->rect(), bgColor);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 0));
    painter.drawRoundedRect(knobShape(knobRect()), knobHeight / 2.0, knobHeight / 2.0);
}
