/*
 * Shows a row of pictures through a single pixel offset, which painting turns into the one or two
 * cells in view. The timer and the arrows call scrollToIndex, which sets the page dot and starts a
 * move; onFrame then advances the offset, and settleWrapAround replaces a copy at either end by
 * the real picture. Indexes into m_shown are one higher than pages of m_images when there are two
 * or more pictures. Move and hover zoom share one frame subscription, taken by whichever starts
 * first and given back by endMove.
 */
#include "Common/kwCycleScrollView.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <QWheelEvent>
#include <cmath>

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Common/roundedCornersEffect.h"

using trimbly::AnimationClock;
using trimbly::appColor;
using trimbly::AppStyle;

KWPageControl::KWPageControl(QWidget* parent) : QWidget(parent) {
    // Clicks on the dots pass through to the carousel below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void KWPageControl::setPageCount(int count) {
    m_pageCount = count;
    update();
}

void KWPageControl::setCurrentPage(int page) {
    m_currentPage = page;
    update();
}

void KWPageControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int count = std::max(1, m_pageCount);
    // Three dots take 2 * (16 + 8) + 8 = 56 px, so in a control 200 wide the first starts at x 72.
    const double strip = (count - 1) * (itemMargin + itemWH) + selectItemW;
    double x = (width() - strip) / 2;
    for (int page = 0; page < count; ++page) {
        // With no page or one page a single dot is drawn, and it counts as current whatever
        // m_currentPage holds.
        const bool current = m_pageCount < 2 || page == m_currentPage;
        const double side = current ? selectItemW : itemWH;
        painter.setBrush(current ? selecteItemColor : normalItemColor);
        painter.drawEllipse(QRectF(x, (height() - side) / 2, side, side));
        x += side + itemMargin;
    }
}

KWCycleScrollView* KWCycleScrollView::loadFromNib(trimbly::AnimationClock& clock,
                                                  trimbly::GameImageLoader& images, QWidget* parent) {
    auto* view = new KWCycleScrollView(clock, images, parent);
    // setupUI creates the page control, which the other methods use without a null check, so it
    // must run before anything else is called.
    view->setupUI();
    return view;
}

KWCycleScrollView::KWCycleScrollView(trimbly::AnimationClock& clock, trimbly::GameImageLoader& images,
                                     QWidget* parent)
    : QWidget(parent), m_clock(clock), m_loader(images) {
    setGraphicsEffect(new RoundedCornersEffect(12, this));
}

KWCycleScrollView::~KWCycleScrollView() {
    stopTimer();
    QObject::disconnect(m_frames);
    // Set only while a move or zoom runs, so a subscription is given back only if one is held.
    if (m_frameClock) {
        m_frameClock->unsubscribeFrames();
    }
}

void KWCycleScrollView::setupUI() {
    setAttribute(Qt::WA_Hover);
    // Without tracking, move events would come only with a button pressed, and the arrows could
    // not follow the pointer.
    setMouseTracking(true);
    m_pageControl = new KWPageControl(this);
    m_pageControl->selecteItemColor = QColor(0x88, 0x88, 0x8A);
    m_pageControl->normalItemColor = QColor(0x40, 0x40, 0x43);
    m_pageControl->hide();
    connect(&m_loader, &trimbly::GameImageLoader::finished, this, [this](const QString& address) {
        // The loader may serve other users too, so addresses not shown here cause no repaint.
        if (m_shown.contains(address)) {
            update();
        }
    });
}

void KWCycleScrollView::setImagesGroup(const QStringList& images) {
    stopTimer();
    // The new list must be stored before setAutoScroll, because setupTimer reads its size to
    // decide whether to run.
    m_images = images;
    if (images.size() >= 2) {
        setAutoScroll(m_autoScroll);
    }
    // A plain copy; reloadData adds the end copies to it.
    m_shown = images;
    reloadData();
}

void KWCycleScrollView::setAutoScroll(bool on) {
    m_autoScroll = on;
    setupTimer();
}

// Expects m_shown to be a fresh copy of m_images, since a second run would add the end copies
// again. Pictures A B C become C A B C A, and the offset of one width then shows the real A at
// index 1.
void KWCycleScrollView::reloadData() {
    if (m_shown.size() >= 2) {
        m_shown.prepend(m_images.last());
        m_shown.append(m_images.first());
    }
    m_pageControl->setPageCount(static_cast<int>(m_images.size()));
    m_pageControl->setVisible(m_images.size() >= 2);
    m_pageControl->setGeometry(0, height() - 20, width(), 20);
    if (m_moving) {
        endMove();
    }
    m_offset = m_shown.size() >= 2 ? width() : 0;
    m_pageControl->setCurrentPage(0);
    update();
}

void KWCycleScrollView::setupTimer() {
    // Cancelling first keeps at most one timer pending, however often this is called.
    stopTimer();
    if (!m_autoScroll || m_images.size() < 2) {
        return;
    }
    AnimationClock* clock = &m_clock;
    m_timerClock = clock;
    m_timer = clock->after(static_cast<int>(autoScrollInterval * 1000), this, [this] {
        // The timer has fired, so its id is cleared before setupTimer runs; otherwise stopTimer
        // would cancel an id that is already spent. The interval is read again at each arming.
        m_timer = 0;
        automaticScroll();
        setupTimer();  // repeating
    });
}

void KWCycleScrollView::stopTimer() {
    if (m_timer != 0 && m_timerClock) {
        m_timerClock->cancel(m_timer);
    }
    m_timer = 0;
}

void KWCycleScrollView::automaticScroll() {
    if (m_shown.size() <= 1) {
        return;
    }
    scrollToIndex(currentIndex() + 1);
}

int KWCycleScrollView::currentIndex() const {
    if (width() == 0 || height() == 0) {
        return 0;
    }
    const double quotient = m_offset / width();
    // Written as a negation so that a NaN also ends up at index 0.
    if (!(quotient > 0)) {
        return 0;
    }
    // The small addition keeps a quotient a hair below a whole number from being cut to the index
    // before. An offset of 1000 at width 400 gives 2.
    return static_cast<int>(quotient + 1e-9);
}

int KWCycleScrollView::currentPage() const {
    return m_pageControl->currentPage();
}

// Takes an index into m_shown, copies included; one past either end wraps to the other end. The
// page dot changes at the start of the move, not when it arrives.
void KWCycleScrollView::scrollToIndex(int index) {
    const int m = static_cast<int>(m_shown.size());
    const int n = static_cast<int>(m_images.size());
    if (m == 0) {
        return;
    }
    if (index >= m) {
        index = 0;
    } else if (index < 0) {
        index = m - 1;
    }
    animateScroll(index);
    int page = index;
    if (n >= 2) {
        // Adding n keeps the remainder from being negative. With three pictures, index 0 gives (-1
        // + 3) % 3 = 2, the last page, and index 4 gives page 0.
        page = ((index - 1) % n + n) % n;
    }
    m_pageControl->setCurrentPage(page);
}

void KWCycleScrollView::animateScroll(int index) {
    AnimationClock* clock = &m_clock;
    // A move started during another goes on from the offset reached so far, so the picture does
    // not jump.
    m_moveFrom = m_offset;
    m_moveTo = static_cast<double>(index) * width();
    m_moveIndex = index;
    m_moveStart = clock->now();
    if (!m_moving) {
        m_moving = true;
        // A running zoom already holds the frame subscription; taking a second would call onFrame
        // twice a frame and leave one behind in endMove.
        if (!m_scaling) {
            m_frameClock = clock;
            m_frames = connect(clock, &AnimationClock::frame, this, &KWCycleScrollView::onFrame);
            clock->subscribeFrames();
        }
    }
}

void KWCycleScrollView::animateScale(double to) {
    AnimationClock* clock = &m_clock;
    // Starts from the present scale, so leaving in the middle of the zoom turns it round smoothly.
    m_scaleFrom = m_scale;
    m_scaleTo = to;
    m_scaleStart = clock->now();
    if (!m_scaling) {
        m_scaling = true;
        if (!m_moving) {
            m_frameClock = clock;
            m_frames = connect(clock, &AnimationClock::frame, this, &KWCycleScrollView::onFrame);
            clock->subscribeFrames();
        }
    }
}

void KWCycleScrollView::onFrame(double now) {
    if (m_moving) {
        const double t = std::clamp((now - m_moveStart) / kMoveSeconds, 0.0, 1.0);
        // Linear in time: 0.1 s into a move from 400 to 800, t is 0.4 and the offset 560.
        m_offset = m_moveFrom + (m_moveTo - m_moveFrom) * t;
        if (t >= 1.0) {
            m_moving = false;
            if (m_shown.size() >= 2) {
                // Copied because a newer move may overwrite m_moveIndex before the settle delay is
                // over.
                const int index = m_moveIndex;
                m_clock.after(kSettleMs, this, [this, index] { settleWrapAround(index); });
            }
        }
    }
    if (m_scaling) {
        const double t = std::clamp((now - m_scaleStart) / 0.2, 0.0, 1.0);
        m_scale = m_scaleFrom + (m_scaleTo - m_scaleFrom) * t;
        if (t >= 1.0) {
            m_scaling = false;
        }
    }
    // The subscription is kept until both animations are done, as either may outlast the other.
    if (!m_moving && !m_scaling) {
        endMove();
    }
    update();
}

void KWCycleScrollView::endMove() {
    m_moving = false;
    m_scaling = false;
    QObject::disconnect(m_frames);
    if (m_frameClock) {
        m_frameClock->unsubscribeFrames();
    }
    // Cleared so that another call, or the destructor, does not unsubscribe a second time.
    m_frameClock = nullptr;
}

// Swaps an end copy for its original, which looks the same, so the jump is not seen. With five
// shown entries at width 400, index 4 goes to offset 400 and index 0 to offset 1200.
void KWCycleScrollView::settleWrapAround(int index) {
    if (m_moving) {
        return;  // a newer move is under way
    }
    const int m = static_cast<int>(m_shown.size());
    const int n = static_cast<int>(m_images.size());
    if (index == m - 1) {
        m_offset = width();
        m_pageControl->setCurrentPage(0);
    } else if (index == 0) {
        m_offset = static_cast<double>(m - 2) * width();
        m_pageControl->setCurrentPage(n - 1);
    }
    update();
}

QRect KWCycleScrollView::leftArrowRect() const {
    return {0, (height() - 48) / 2, 16, 48};
}

QRect KWCycleScrollView::rightArrowRect() const {
    return {width() - 16, (height() - 48) / 2, 16, 48};
}

void KWCycleScrollView::leftAction() {
    // The arrow rests for 500 ms, longer than the 250 ms move and 100 ms settle together, so a
    // jump from a copy is done before the same arrow works again.
    m_leftEnabled = false;
    stopTimer();
    if (m_shown.size() > 1) {
        scrollToIndex(currentIndex() - 1);
    }
    m_clock.after(kArrowPauseMs, this, [this] {
        setupTimer();
        m_leftEnabled = true;
    });
}

void KWCycleScrollView::rightAction() {
    m_rightEnabled = false;
    stopTimer();
    if (m_shown.size() > 1) {
        scrollToIndex(currentIndex() + 1);
    }
    m_clock.after(kArrowPauseMs, this, [this] {
        setupTimer();
        m_rightEnabled = true;
    });
}

void KWCycleScrollView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int index = currentIndex();
    if (event->oldSize().width() > 0 && !m_moving) {
        m_offset = static_cast<double>(index) * width();
    } else if (!m_moving && m_shown.size() >= 2) {
        // On the first resize there is no earlier width, so the view starts at the first real
        // picture, behind the leading copy.
        m_offset = width();
    }
    m_pageControl->setGeometry(0, height() - 20, width(), 20);
}

void KWCycleScrollView::paintPlaceholder(QPainter& painter, const QRectF& cell) {
    const QPixmap backdrop = trimbly::appImage(QStringLiteral("game_bg_default"));
    // Grown to cover the cell in its own proportions: a backdrop of 100 by 100 in a cell of 400 by
    // 200 is drawn at 400 by 400, centred.
    const QSizeF cover = backdrop.deviceIndependentSize().scaled(cell.size(), Qt::KeepAspectRatioByExpanding);
    painter.drawPixmap(QRectF(cell.center() - QPointF(cover.width() / 2, cover.height() / 2), cover),
                       backdrop, QRectF(QPointF(0, 0), QSizeF(backdrop.size())));
    const QPixmap mark = trimbly::appImage(QStringLiteral("image_app_mark"), QSize(40, 40));
    painter.save();
    painter.setOpacity(0.35);
    painter.drawPixmap(cell.center() - QPointF(20, 20), mark);
    painter.restore();
}

void KWCycleScrollView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The corners are rounded, smoothly, by the view's RoundedCornersEffect.
    painter.fillRect(rect(), appColor(AppStyle::Role::panelRaised));
    const double w = width();
    if (w > 0 && !m_shown.isEmpty()) {
        painter.save();
        // Moving the centre to the origin and back makes the zoom grow from the middle of the
        // view.
        painter.translate(w / 2, height() / 2.0);
        painter.scale(m_scale, m_scale);
        painter.translate(-w / 2, -height() / 2.0);
        // At most two cells are in view: offset 560 at width 400 gives first 1, with cells at x
        // -160 and 240.
        const int first = std::max(0, static_cast<int>(std::floor(m_offset / w)));
        for (int i = first; i <= first + 1 && i < m_shown.size(); ++i) {
            const QRectF cell(i * w - m_offset, 0, w, height());
            const QPixmap pixmap = m_loader.pixmap(m_shown[i]);
            if (pixmap.isNull()) {
                // Loading or failed: the app's own backdrop with its mark,
                // never an empty box.
                paintPlaceholder(painter, cell);
                continue;
            }
            const QSizeF size = pixmap.size();
            // The larger ratio fills the cell and the excess is cropped evenly. A picture of 800
            // by 400 in a cell of 400 by 300 gets scale 0.75, so about 133 source pixels go on
            // each side.
            const double scale = std::max(cell.width() / size.width(), cell.height() / size.height());
            const QSizeF part(cell.width() / scale, cell.height() / scale);
            painter.drawPixmap(cell, pixmap,
                               QRectF((size.width() - part.width()) / 2, (size.height() - part.height()) / 2,
                                      part.width(), part.height()));
        }
        painter.restore();
    }
    // Drawn after the restore, so the zoom does not shift the arrows away from the rectangles that
    // take their clicks.
    if (arrowsShown()) {
        for (const auto& [arrow, left] :
             {std::pair{leftArrowRect(), true}, std::pair{rightArrowRect(), false}}) {
            const bool over = QRectF(arrow).contains(mapFromGlobal(QCursor::pos()));
            const QString name = QStringLiteral("icon_banner_%1%2")
                                     .arg(left ? QStringLiteral("left") : QStringLiteral("right"),
                                          over ? QStringLiteral("_hover") : QString());
            painter.drawPixmap(arrow.topLeft(), trimbly::appImage(name, arrow.size()));
        }
    }
}

void KWCycleScrollView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QPoint point = event->position().toPoint();
    if (arrowsShown() && leftArrowRect().contains(point)) {
        // A click on a resting arrow is still swallowed, so a quick second click does not count as
        // a click on the picture.
        if (m_leftEnabled) {
            leftAction();
        }
        return;
    }
    if (arrowsShown() && rightArrowRect().contains(point)) {
        if (m_rightEnabled) {
            rightAction();
        }
        return;
    }
    if (itemClick && !m_shown.isEmpty()) {
        itemClick(m_pageControl->currentPage());
    }
}

void KWCycleScrollView::wheelEvent(QWheelEvent* event) {
    // Wheel and trackpad do not move the carousel; the page may scroll.
    event->ignore();
}

void KWCycleScrollView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    // The arrow under the pointer shows its hover image.
    if (arrowsShown()) {
        // Only the arrow strips are repainted; they pick their image from the pointer's place when
        // painted.
        update(leftArrowRect());
        update(rightArrowRect());
    }
}

void KWCycleScrollView::enterEvent(QEnterEvent*) {
    m_hover = true;
    // The pending step is dropped on entry, and leaving arms a full new interval.
    stopTimer();
    animateScale(1.02);
    update();
}

void KWCycleScrollView::leaveEvent(QEvent*) {
    m_hover = false;
    setupTimer();
    animateScale(1.0);
    update();
}
