// A linear gradient painted behind a view's content: a child widget kept as
// the view's backmost child, sized once when it is made (it does not follow the
// view's later size changes). A view carries at most one.
#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QWidget>

class ZVGradientLayer : public QWidget {
    Q_OBJECT
  public:
    explicit ZVGradientLayer(QWidget* parent = nullptr);

    // Points are in unit coordinates, (0, 0) at the bottom left and (1, 1) at
    // the top right.
    QList<QColor> colors;
    QList<double> locations;  // empty: evenly spread
    QPointF startPoint{0.5, 0.0};
    QPointF endPoint{0.5, 1.0};

    // The gradient as it is painted over the layer's own rectangle.
    QLinearGradient gradient() const;

    // The view's gradient layer, or none.
    static ZVGradientLayer* of(const QWidget* view);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Replaces the view's gradient by one of the colours from start to end; its
// size is the view's current size when fillBounds is true, else `size`.
ZVGradientLayer* addGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                             bool fillBounds, QPointF start, QPointF end);
// The first colour at the top edge, the second at the bottom edge.
ZVGradientLayer* addVerticalGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                                     bool fillBounds);
// The first colour at the right edge, the second at the left edge.
ZVGradientLayer* addHorizontalGradient(QWidget* view, const QColor& first, const QColor& second, QSizeF size,
                                       bool fillBounds);
// All colours in list order, evenly spread, from the right edge to the left.
ZVGradientLayer* addHorizontalGradient(QWidget* view, const QList<QColor>& colors, QSizeF size,
                                       bool fillBounds);
// All colours from (0.5, startY) to (0.5, endY), at `locations` when given.
ZVGradientLayer* addVerticalGradient(QWidget* view, const QList<QColor>& colors,
                                     const QList<double>& locations, QSizeF size, bool fillBounds,
                                     double startY = 1.0, double endY = 0.0);
// Removes the view's gradient, if it has one.
void removeGradientLayer(QWidget* view);
