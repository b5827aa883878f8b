/*
 * Replaces a scroll area's vertical bar with a thin overlay one that paints its own background and
 * knob. One shared proxy style supplies the metrics, and the knob's place is asked from that
 * style, so painting and dragging agree on where it is. installOverlay() ties the two together.
 */
#include "Common/zvCustomScroller.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionSlider>

namespace {

// The app's style with the overlay scroller's metrics: a transient scroller,
// which the scroll view lays over its viewport and which the common style
// gives no arrow buttons.
class OverlayScrollerStyle : public QProxyStyle {
  public:
    // Owned by the application, because QWidget::setStyle() does not take ownership.
    OverlayScrollerStyle() { setParent(qApp); }
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        if (hint == SH_ScrollBar_Transient) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_ScrollBarExtent) {
            return ZVCustomScroller::kOverlayWidth;
        }
        if (metric == PM_ScrollBarSliderMin) {
            // The shortest slider, so a very long document still leaves a knob to grab.
            return 32;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

QStyle* overlayStyle() {
    static QPointer<OverlayScrollerStyle> style;
    // The QPointer clears itself when the application deletes the style, and the next call makes a
    // new one.
    if (style.isNull()) {
        style = new OverlayScrollerStyle;
    }
    return style.data();
}

}  // namespace

ZVCustomScroller::ZVCustomScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

ZVCustomScroller* ZVCustomScroller::installOverlay(QAbstractScrollArea* area) {
    auto* scroller = new ZVCustomScroller(Qt::Vertical, area);
    scroller->setStyle(overlayStyle());
    // The area deletes its former bar and owns this one; the returned pointer is only borrowed.
    area->setVerticalScrollBar(scroller);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return scroller;
}

QRectF ZVCustomScroller::knobRect() const {
    QStyleOptionSlider option;
    // Copies the range, page step and value, from which the style works out the slider's place.
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

QRectF ZVCustomScroller::knobShape(const QRectF& knob) const {
    // Narrows the slider and centres it: 14 wide with a knobWidth of 6 is drawn from 4 to 10, at
    // full height.
    return QRectF(knob.x() + (knob.width() - knobWidth) / 2.0, knob.y(), knobWidth, knob.height());
}

void ZVCustomScroller::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The base class is not called, so the style draws no groove or slider beneath.
    painter.fillRect(event->rect(), bgColor);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, qRound(0.1 * 255)));
    // A radius of half the width gives the knob fully round ends.
    painter.drawRoundedRect(knobShape(knobRect()), knobWidth / 2.0, knobWidth / 2.0);
}
