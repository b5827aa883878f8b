// A thin scroller that draws itself: its background in `bgColor` and the knob
// as a rounded bar `knobWidth` wide, centred across the knob's place, in white
// at alpha 0.1.
#pragma once

#include <QColor>
#include <QRectF>
#include <QScrollBar>

class QAbstractScrollArea;

class ZVCustomScroller : public QScrollBar {
    Q_OBJECT
  public:
    explicit ZVCustomScroller(Qt::Orientation orientation = Qt::Vertical, QWidget* parent = nullptr);

    double knobWidth = 4;
    QColor bgColor = Qt::transparent;

    // Gives the scroll view a ZVCustomScroller as its vertical scroller in the
    // overlay style: laid over the content's trailing edge instead of taking
    // room beside it, with no arrow buttons, shown while there is something
    // to scroll. Answers the scroller.
    static ZVCustomScroller* installOverlay(QAbstractScrollArea* area);
    // The overlay scroller's width.
    static constexpr int kOverlayWidth = 11;

    // The knob's place as the style lays it out now.
    QRectF knobRect() const;
    // The bar drawn for a knob place: knobWidth wide, as tall as the place.
    QRectF knobShape(const QRectF& knob) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
