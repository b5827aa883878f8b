#include "Common/roundedCornersEffect.h"

#include <QPainter>

RoundedCornersEffect::RoundedCornersEffect(qreal radius, QObject* parent)
    : QGraphicsEffect(parent), m_radius(radius) {}

void RoundedCornersEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap pixmap = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) {
        return;
    }
    const QRectF area(QPointF(offset), pixmap.deviceIndependentSize());
    // The picture as the brush of an antialiased rounded rectangle: its
    // edge pixels are blended, where a clip would cut them.
    const qreal ratio = pixmap.devicePixelRatio();
    // At one pixel per texel: the transform alone scales it to points.
    QImage texture = pixmap.toImage();
    texture.setDevicePixelRatio(1.0);
    QBrush brush(texture);
    QTransform place = QTransform::fromTranslate(offset.x(), offset.y());
    if (ratio != 1.0) {
        place.scale(1.0 / ratio, 1.0 / ratio);
    }
    brush.setTransform(place);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(brush);
    painter->drawRoundedRect(area, m_radius, m_radius);
    painter->restore();
}
