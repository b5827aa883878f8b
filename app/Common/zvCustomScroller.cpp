#include "Common/zvCustomScroller.h"

#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionSlider>

ZVCustomScroller::ZVCustomScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

QRectF ZVCustomScroller::knobRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

QRectF ZVCustomScroller::knobShape(const QRectF& knob) const {
    return QRectF(knob.x() + (knob.width() - knobWidth) / 2.0, knob.y(), knobWidth, knob.height());
}

void ZVCustomScroller::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(event->rect(), bgColor);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, qRound(0.1 * 255)));
    painter.drawRoundedRect(knobShape(knobRect()), knobWidth / 2.0, knobWidth / 2.0);
}
