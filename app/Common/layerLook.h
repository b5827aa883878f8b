// The look of a backing layer that layer views and layer buttons share: a
// background colour filling a rounded rectangle and a border inside its edge.
#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace trimbly {

struct LayerLook {
    QColor background = Qt::transparent;
    QColor borderColor = Qt::transparent;
    qreal radius = 0;
    qreal borderWidth = 0;

    // Fills the background and strokes the border (when it shows) into bounds.
    void paint(QPainter& painter, const QRectF& bounds) const;
};

}  // namespace trimbly
