/*
 * Lays out the item widgets from two numbers, m_origin and m_zoom, and changes both over time
 * through clock callbacks. The auto-scroll period re-arms itself and calls timerScroll, which
 * leads through scrollToIndex and a chain of step calls to settleWrapAround. Moves and zooms both
 * end in layoutItems and keep separate state, so they can overlap. A nonzero id marks a pending
 * callback, and each callback clears its own id first. The clock is held by reference and must
 * outlive the track.
 */
#include "Main/Content/carouselTrack.h"

#include <QEasingCurve>
#include <QWheelEvent>
#include <cmath>

#include "Common/animationClock.h"

namespace trimbly {

CarouselTrack::CarouselTrack(AnimationClock& clock, QWidget* parent) : QWidget(parent), m_clock(clock) {
    setAttribute(Qt::WA_NoSystemBackground);
}

CarouselTrack::~CarouselTrack() {
    disarm();
    cancelMove();
    // Balances the subscribeFrames of a zoom that is still running.
    if (m_zoomSubscribed) {
        m_clock.unsubscribeFrames();
    }
}

void CarouselTrack::setItems(const QList<QWidget*>& items, int givenCount) {
    // Stopped first, so no pending step or settle aims at an index of the old list. The zoom is
    // kept and applies to the new items.
    cancelMove();
    qDeleteAll(m_items);
    m_items = items;
    m_given = givenCount;
    for (QWidget* item : m_items) {
        item->setParent(this);
        item->show();
    }
    m_origin = 0;
    layoutItems();
}

void CarouselTrack::showIndex(int index) {
    cancelMove();
    setOrigin(index);
}

int CarouselTrack::currentIndex() const {
    if (width() == 0 || height() == 0) {
        return 0;
    }
    // The quotient of the view's offset by the item width, truncated.
    const double quotient = m_origin;
    if (!(quotient > 0)) {
        return 0;
    }
    // The small addition keeps a sum such as 2.9999999999 from reading as 2; halfway through a
    // move, 1.5 gives 1.
    return static_cast<int>(std::trunc(quotient + 1e-9));
}

int CarouselTrack::pageOf(int index) const {
    if (m_given < 2) {
        return index;
    }
    // With 3 given items the shown indexes 0 to 4 give pages 2, 0, 1, 2, 0. Adding m_given is
    // needed for index 0, since -1 % 3 is -1 in C++.
    return ((index - 1) % m_given + m_given) % m_given;
}

void CarouselTrack::scrollToIndex(int index) {
    const int shown = shownCount();
    if (shown == 0) {
        return;
    }
    if (index >= shown) {
        index = 0;
    } else if (index < 0) {
        index = shown - 1;
    }
    // A newer move takes over from wherever the older one got to.
    cancelMove();
    m_moveFrom = m_origin;
    m_target = index;
    m_steps = 0;
    m_stepId = m_clock.after(kMoveStepMs, this, [this] { step(); });
    // The page changes as the move starts, not when it arrives.
    setPage(pageOf(index));
}

void CarouselTrack::step() {
    m_stepId = 0;
    if (m_steps < kMoveSteps) {
        ++m_steps;
        // Computed from the start point rather than added up, so rounding does not build up: from
        // 1 to 2, step 10 gives 1.5 and step 20 gives 2. One more tick after that starts the
        // settling.
        setOrigin(m_moveFrom + (m_target - m_moveFrom) * m_steps / kMoveSteps);
        m_stepId = m_clock.after(kMoveStepMs, this, [this] { step(); });
        return;
    }
    if (shownCount() >= 2) {
        const int target = m_target;
        m_settleId = m_clock.after(kSettleMs, this, [this, target] {
            m_settleId = 0;
            settleWrapAround(target);
        });
    }
}

void CarouselTrack::settleWrapAround(int index) {
    const int shown = shownCount();
    // With 5 shown, ending on 4 jumps to 1 and page 0, and ending on 0 jumps to 3 and page 2. Any
    // other index is a real item and stays.
    if (index == shown - 1) {
        setOrigin(1);
        setPage(0);
    } else if (index == 0) {
        setOrigin(shown - 2);
        setPage(m_given - 1);
    }
}

void CarouselTrack::timerScroll() {
    if (shownCount() <= 1) {
        return;
    }
    scrollToIndex(currentIndex() + 1);
}

void CarouselTrack::startTimer() {
    disarm();
    m_timerWanted = true;
    arm();
}

void CarouselTrack::stopTimer() {
    m_timerWanted = false;
    disarm();
}

void CarouselTrack::arm() {
    if (!m_timerWanted || m_timerId != 0 || !isVisible()) {
        return;
    }
    m_timerId = m_clock.after(kAutoScrollMs, this, [this] {
        m_timerId = 0;
        // Re-armed before the scroll, so the next period counts from this tick and not from the
        // end of the move.
        arm();
        timerScroll();
    });
}

void CarouselTrack::disarm() {
    if (m_timerId != 0) {
        m_clock.cancel(m_timerId);
        m_timerId = 0;
    }
}

void CarouselTrack::cancelMove() {
    // Leaves m_origin where the move got to; the callers decide what comes next.
    AnimationClock* clock = &m_clock;
    if (m_stepId != 0) {
        clock->cancel(m_stepId);
        m_stepId = 0;
    }
    if (m_settleId != 0) {
        clock->cancel(m_settleId);
        m_settleId = 0;
    }
}

void CarouselTrack::setPage(int page) {
    if (pageChanged) {
        pageChanged(page);
    }
}

void CarouselTrack::setOrigin(double origin) {
    m_origin = origin;
    layoutItems();
}

void CarouselTrack::zoomTo(double scale, int ms) {
    AnimationClock* clock = &m_clock;
    // Starts from the present zoom, so reversing halfway does not jump. A zoom already running
    // keeps its one subscription and only gets new end points.
    m_zoomFrom = m_zoom;
    m_zoomTo = scale;
    m_zoomStart = clock->now();
    m_zoomSeconds = ms / 1000.0;
    if (ms <= 0) {
        zoomFrame(m_zoomStart);
        return;
    }
    if (!m_zoomSubscribed) {
        m_zoomSubscribed = true;
        m_zoomConnection = connect(clock, &AnimationClock::frame, this, &CarouselTrack::zoomFrame);
        clock->subscribeFrames();
    }
}

void CarouselTrack::zoomFrame(double now) {
    const double t = m_zoomSeconds <= 0 ? 1.0 : std::clamp((now - m_zoomStart) / m_zoomSeconds, 0.0, 1.0);
    // From 1 to 1.1 over 250 ms, 125 ms gives t 0.5, eased 0.5 and a zoom of 1.05.
    const double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t);
    m_zoom = m_zoomFrom + (m_zoomTo - m_zoomFrom) * eased;
    layoutItems();
    if (t >= 1.0 && m_zoomSubscribed) {
        m_zoomSubscribed = false;
        disconnect(m_zoomConnection);
        m_clock.unsubscribeFrames();
    }
}

void CarouselTrack::layoutItems() {
    const double w = width();
    const double h = height();
    // Each item's rectangle, scaled about the track's centre by the zoom.
    for (int i = 0; i < m_items.size(); ++i) {
        const double left = w / 2 + ((i - m_origin) * w - w / 2) * m_zoom;
        const double top = h / 2 - h / 2 * m_zoom;
        // Rounded outwards so neighbours leave no gap: at height 124 and zoom 1.1 the top -6.2
        // becomes -7 and the height 136.4 becomes 137.
        const QRect rect(static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
                         static_cast<int>(std::ceil(w * m_zoom)), static_cast<int>(std::ceil(h * m_zoom)));
        // Items out of view stay shown, clipped by the track: hiding the one
        // under the pointer would make the strip lose its hover mid-move.
        m_items[i]->setGeometry(rect);
    }
}

void CarouselTrack::resizeEvent(QResizeEvent*) {
    // The origin counts in item widths, so the same item stays in view at the new size.
    layoutItems();
}

void CarouselTrack::wheelEvent(QWheelEvent* event) {
    // Neither moves the strip nor scrolls the page behind it.
    event->accept();
}

void CarouselTrack::showEvent(QShowEvent*) {
    arm();
}

void CarouselTrack::hideEvent(QHideEvent*) {
    // m_timerWanted stays set, so showing the track again starts a full new period.
    disarm();
}

}  // namespace trimbly
