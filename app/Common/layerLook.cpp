/*
 * Paints a layer's fill first and its border over it, changing the painter's pen and brush without
 * restoring them.
 */
#include "Common/layerLook.h"

#include <QPainter>
#include <QPainterPath>

namespace trimbly {

void LayerLook::paint(QPainter& painter, const QRectF& bounds) const {
    QPainterPath shape;
    shape.addRoundedRect(bounds, radius, radius);
    painter.fillPath(shape, background);
    if (borderWidth > 0 && borderColor.alpha() > 0) {
        // A stroke straddles its path: width 2 and radius 8 need a path 1 inside with radius 7.
        const qreal inset = borderWidth / 2;
        painter.setPen(QPen(borderColor, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), qMax<qreal>(0, radius - inset),
                                qMax<qreal>(0, radius - inset));
    }
}

}  // namespace trimbly
