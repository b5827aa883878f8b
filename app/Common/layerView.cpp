#include "Common/layerView.h"

#include <QPainter>
#include <QPainterPath>

namespace trimbly {

LayerView::LayerView(QWidget* parent) : QWidget(parent) {}

void LayerView::setBackgroundColor(const QColor& colour) {
    m_background = colour;
    update();
}

void LayerView::setCornerRadius(qreal radius) {
    m_radius = radius;
    update();
}

void LayerView::setBorder(qreal width, const QColor& colour) {
    m_borderWidth = width;
    m_borderColor = colour;
    update();
}

void LayerView::setOpacity(qreal opacity) {
    m_opacity = opacity;
    update();
}

void LayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(shape, m_background);
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0) {
        const qreal inset = m_borderWidth / 2;
        painter.setPen(QPen(m_borderColor, m_borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                                qMax<qreal>(0, m_radius - inset), qMax<qreal>(0, m_radius - inset));
    }
    if (!m_image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(rect()), m_image, QRectF(m_image.rect()));
    }
}

void LayerView::setImage(const QPixmap& image) {
    m_image = image;
    update();
}

QColor whiteAlpha(int percent) {
    return QColor(255, 255, 255, qRound(255 * percent / 100.0));
}

}  // namespace trimbly
