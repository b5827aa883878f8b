/*
 * Paints a linear gradient in a child widget that sits behind its view's other children. The add
 * functions end in insertGradient, which drops the present layer, makes a new one, fills its
 * public fields and sizes it once. Every repaint then builds the brush afresh from those fields,
 * so a later change to them shows at the next paint. The view owns the layer as its child.
 */
#include "Common/gradientLayer.h"

#include <QLinearGradient>
#include <QPainter>

ZVGradientLayer::ZVGradientLayer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

// For a 200 by 100 layer, start (0.5, 1) and end (0.5, 0) become (100, 0) and (100, 100), so the
// colours run downwards.
QLinearGradient ZVGradientLayer::gradient() const {
    const double w = width();
    const double h = height();
    // Unit points have y up; the widget's y runs down.
    QLinearGradient g(QPointF(startPoint.x() * w, (1.0 - startPoint.y()) * h),
                      QPointF(endPoint.x() * w, (1.0 - endPoint.y()) * h));
    const qsizetype n = colors.size();
    for (qsizetype i = 0; i < n; ++i) {
        // Three colours land at 0, 0.5 and 1; a single one lands at 0, which avoids dividing by
        // zero.
        double at = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
        // Locations count only when there is one for each colour; otherwise the even spread
        // stands. They are clamped because Qt rejects stops outside 0 to 1.
        if (locations.size() == n) {
            at = qBound(0.0, locations[i], 1.0);
        }
        g.setColorAt(at, colors[i]);
    }
    return g;
}

// Direct children only, so a gradient belonging to a nested view is not taken for this view's own.
ZVGradientLayer* ZVGradientLayer::of(const QWidget* view) {
    if (!view) {
        return nullptr;
    }
    return view->findChild<ZVGradientLayer*>(QString(), Qt::FindDirectChildrenOnly);
}

void ZVGradientLayer::paintEvent(QPaintEvent*) {
    if (colors.isEmpty()) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), gradient());
}

namespace {

ZVGradientLayer* insertGradient(QWidget* view, const QList<QColor>& colors, const QList<double>& locations,
                                QSizeF size, bool fillBounds, QPointF start, QPointF end) {
    if (!view) {
        return nullptr;
    }
    removeGradientLayer(view);
    const QSizeF fixed = fillBounds ? QSizeF(view->size()) : size;
    auto* layer = new ZVGradientLayer(view);
    layer->colors = colors;
    layer->locations = locations;
    layer->startPoint = start;
    layer->endPoint = end;
    layer->setGeometry(0, 0, qRound(fixed.width()), qRound(fixed.height()));
    layer->lower();
    // A child added to a view that is already visible stays hidden until it is shown.
    layer->show();
    return layer;
}

}  // namespace

ZVGradientLayer* addGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                             bool fillBounds, QPointF start, QPointF end) {
    return insertGradient(view, {first, second}, {}, size, fillBounds, start, end);
}

ZVGradientLayer* addVerticalGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                                     bool fillBounds) {
    return addGradient(view, first, second, size, fillBounds, {0.5, 1.0}, {0.5, 0.0});
}

ZVGradientLayer* addHorizontalGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                                       bool fillBounds) {
    return addGradient(view, first, second, size, fillBounds, {1.0, 0.5}, {0.0, 0.5});
}

ZVGradientLayer* addHorizontalGradient(QWidget* view, const QList<QColor>& colors, QSizeF size,
                                       bool fillBounds) {
    return insertGradient(view, colors, {}, size, fillBounds, {1.0, 0.5}, {0.0, 0.5});
}

ZVGradientLayer* addVerticalGradient(QWidget* view, const QList<QColor>& colors,
                                     const QList<double>& locations, QSizeF size, bool fillBounds,
                                     double startY, double endY) {
    return insertGradient(view, colors, locations, size, fillBounds, {0.5, startY}, {0.5, endY});
}

void removeGradientLayer(QWidget* view) {
    // Only the first gradient goes; every add removes the previous one, so
    // there is never a second.
    if (ZVGradientLayer* layer = ZVGradientLayer::of(view)) {
        layer->hide();
        // Deleted at once, not later, so of() cannot find the old layer again. Pointers returned
        // by earlier add calls dangle from here on.
        delete layer;
    }
}
