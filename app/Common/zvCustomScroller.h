// A thin scroller that draws itself: its background in `bgColor` and the knob
// as a rounded bar `knobWidth` wide, centred across the knob's place, in white
// at alpha 0.1.
#pragma once

#include <QColor>
#include <QRectF>
#include <QScrollBar>

class ZVCustomScroller : public QScrollBar {
    Q_OBJECT
  public:
    explicit ZVCustomScroller(Qt::Orientation orientation = Qt::Vertical, QWidget* parent = nullptr);

    double knobWidth = 4;
    QColor bgColor = Qt::transparent;

    // The knob's place as the style lays it out now.
    QRectF knobRect() const;
    // The bar drawn for a knob place: knobWidth wide, as tall as the place.
    QRectF knobShape(const QRectF& knob) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
