/*
 * Holds the values of a layer's look and repaints when one is set. paintEvent() puts the
 * background and border down first through LayerLook, then the image on top.
 */
#include "Common/layerView.h"

#include <QPainter>

namespace trimbly {

LayerView::LayerView(QWidget* parent) : QWidget(parent) {}

void LayerView::setBackgroundColor(const QColor& colour) {
    m_layer.background = colour;
    update();
}

void LayerView::setCornerRadius(qreal radius) {
    m_layer.radius = radius;
    update();
}

void LayerView::setBorder(qreal width, const QColor& colour) {
    m_layer.borderWidth = width;
    m_layer.borderColor = colour;
    update();
}

void LayerView::setOpacity(qreal opacity) {
    m_opacity = opacity;
    update();
}

void LayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Covers everything painted here, but child widgets paint themselves and do not fade with it.
    painter.setOpacity(m_opacity);
    m_layer.paint(painter, QRectF(rect()));
    if (!m_image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretched to the whole view; its proportions are not kept.
        painter.drawPixmap(QRectF(rect()), m_image, QRectF(m_image.rect()));
    }
}

void LayerView::setImage(const QPixmap& image) {
    m_image = image;
    update();
}

QColor whiteAlpha(int percent) {
    // Rounded to the nearest step: 10 % is 25.5, so alpha 26.
    return QColor(255, 255, 255, qRound(255 * percent / 100.0));
}

}  // namespace trimbly
