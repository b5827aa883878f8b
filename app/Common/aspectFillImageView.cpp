/*
 * Paints a pixmap scaled evenly to cover the widget or to fit inside it. Each paint computes the
 * place afresh: drawRect() works with y pointing up, and imageRect() flips the result for the
 * painter.
 */
#include "Common/aspectFillImageView.h"

#include <QPainter>
#include <algorithm>

namespace trimbly {

AspectFillImageView::AspectFillImageView(QWidget* parent) : QWidget(parent) {}

void AspectFillImageView::setImage(const QPixmap& image) {
    m_image = image;
    update();
}

QRectF AspectFillImageView::drawRect(const QSizeF& image, const QSizeF& bounds, bool fit, bool bottom) {
    if (image.width() <= 0 || image.height() <= 0) {
        return {};
    }
    const double sx = bounds.width() / image.width();
    const double sy = bounds.height() / image.height();
    // A 200 × 100 image in 100 × 100 bounds has ratios 0.5 and 1. Fit draws it 100 × 50 at y 25;
    // cover draws it 200 × 100 at x -50.
    const double s = fit ? std::min(sx, sy) : std::max(sx, sy);
    const QSizeF drawn(image.width() * s, image.height() * s);
    const double x = (bounds.width() - drawn.width()) / 2;
    const double y = bottom ? 0 : (bounds.height() - drawn.height()) / 2;
    return QRectF(QPointF(x, y), drawn);
}

QRectF AspectFillImageView::imageRect() const {
    const QRectF r = drawRect(m_image.deviceIndependentSize(), QSizeF(size()), isFit, isBottom);
    // From the bottom edge up to the top edge down.
    return QRectF(r.x(), height() - r.y() - r.height(), r.width(), r.height());
}

void AspectFillImageView::paintEvent(QPaintEvent*) {
    if (m_image.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipRect(rect());
    // The target is in points, but the source rectangle is in the pixmap's own pixels.
    painter.drawPixmap(imageRect(), m_image, QRectF(m_image.rect()));
}

}  // namespace trimbly
