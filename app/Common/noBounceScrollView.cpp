/*
 * Sets up a frameless scroll area whose viewport's scroller may not overshoot, horizontally or
 * vertically. The work is all done at construction.
 */
#include "Common/noBounceScrollView.h"

#include <QScroller>
#include <QScrollerProperties>

NoBounceScrollView::NoBounceScrollView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // Kinetic (touch and flick) scrolling is the one path that overshoots.
    QScroller* scroller = QScroller::scroller(viewport());
    QScrollerProperties properties = scroller->scrollerProperties();
    properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                               QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
    properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy,
                               QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
    // scrollerProperties() gave a copy, so the two policies take effect only when it is handed
    // back.
    scroller->setScrollerProperties(properties);
}
