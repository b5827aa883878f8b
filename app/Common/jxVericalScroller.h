// A scroller that shows only its background: the knob is a bar `knobHeight`
// tall drawn in white at alpha 0, so a bar can scroll sideways without a
// visible scroller on a background of the same colour.
#pragma once

#include <QColor>
#include <QRectF>
#include <QScrollBar>

class JXVericalScroller : public QScrollBar {
    Q_OBJECT
  public:
    explicit JXVericalScroller(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    double knobHeight = 1;
    QColor bgColor = QColor(20, 20, 20);

    QRectF knobRect() const;
    // The bar drawn for a knob place: as wide as the place, knobHeight tall.
    QRectF knobShape(const QRectF& knob) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
