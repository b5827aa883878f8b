/*
 * Runs a strip of banners that turns by itself, with arrows, page dots and a shade that appear
 * under the pointer. setBanners() keeps the given list, and reloadData() derives the padded list
 * from it, makes an item view for each entry and hands them to the CarouselTrack, which does the
 * scrolling and reports the page back to the dots. Hovering and the arrows stop the track's timer
 * and start it again later. A press on an item travels through its clickBlock to the redirect
 * handler.
 */
#include "Main/Content/accBannerScrollView.h"

#include <QEnterEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/aspectFillImageView.h"
#include "Common/roundedCornersEffect.h"
#include "Common/zvHoverButton.h"
#include "Main/Content/carouselTrack.h"
#include "Main/Content/noticePageControl.h"

namespace trimbly {

namespace {

// A banner whose picture is not there (yet, or at all): the app's own
// backdrop with the banner's name on it, so the strip never stands empty.
void paintPicturePlaceholder(QPainter& p, const QRect& bounds, const QString& name, bool loading) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPixmap backdrop = appImage(QStringLiteral("game_bg_default"));
    // Scaled to cover the bounds with its proportions kept: a backdrop of 400 x 200 over 320 x 130
    // becomes 320 x 160, and 15 are cut off at the top and at the bottom.
    const QSizeF cover =
        backdrop.deviceIndependentSize().scaled(QSizeF(bounds.size()), Qt::KeepAspectRatioByExpanding);
    // The target uses device-independent sizes, but the source rectangle is in the pixmap's own
    // pixels, hence size() here. On a high-density pixmap the two differ.
    p.drawPixmap(QRectF(QPointF(bounds.center()) - QPointF(cover.width() / 2, cover.height() / 2), cover),
                 backdrop, QRectF(QPointF(0, 0), QSizeF(backdrop.size())));
    // The name is held back while a picture is on its way, so it does not flash up before each
    // one.
    if (name.isEmpty() || loading) {
        return;
    }
    QFont font = p.font();
    font.setPixelSize(16);
    font.setWeight(QFont::DemiBold);
    p.setFont(font);
    p.setPen(appColor(AppStyle::Role::text, 0.9));
    // The 40 left free at the bottom keep the name off the arrows, which begin 32 above the edge.
    const QRect text = bounds.adjusted(16, 14, -16, -40);
    // Eliding at twice the width leaves about two wrapped lines: with bounds 320 wide the text is
    // 288 wide and is cut at 576.
    p.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QFontMetrics(font).elidedText(name, Qt::ElideRight, text.width() * 2));
}

}  // namespace

ScrollCoverView::ScrollCoverView(QWidget* parent) : QWidget(parent) {
    // The shade lies over the banners, so presses have to pass through it to reach them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 320, AccBannerScrollView::kHeight);
}

void ScrollCoverView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Clear at the top to black at the bottom, behind the dots and arrows.
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 255));
    p.fillRect(rect(), shade);
}

AccBannerItemView::AccBannerItemView(ContentImageSource images, QWidget* parent)
    : QWidget(parent), m_images(std::move(images)) {
    m_image = new AspectFillImageView(this);
    m_image->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_image->hide();
}

// Does nothing if this address is already loading or shown. After a failed load neither holds, so
// another call asks again. Otherwise the old picture is cleared at once, so it never stands in for
// a new banner.
void AccBannerItemView::updateUI() {
    const QUrl url = info ? contentPictureUrl(info->image) : QUrl();
    if (url == m_requested && (m_loading || !m_image->image().isNull())) {
        return;
    }
    m_requested = url;
    m_image->setImage({});
    m_image->hide();
    m_loading = false;
    if (!url.isValid() || !m_images) {
        update();
        return;
    }
    // Set before the request, because a source that answers within the call clears it again; set
    // afterwards, it would stay true.
    m_loading = true;
    QPointer<AccBannerItemView> self(this);
    m_images(url, this, [self, url](const QPixmap& picture) {
        // An answer may come after the item is gone or has been given another banner; both are
        // dropped.
        if (!self || self->m_requested != url) {
            return;
        }
        self->m_loading = false;
        // A failed load leaves the placeholder.
        if (!picture.isNull()) {
            self->m_image->setImage(picture);
            self->m_image->show();
        }
        self->update();
    });
    update();
}

void AccBannerItemView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    // The base class ignores the press, so accepting has to come after it to keep the press from
    // the strip.
    event->accept();
    if (clickBlock) {
        clickBlock(info);
    }
}

void AccBannerItemView::paintEvent(QPaintEvent*) {
    // While the picture is visible it fills the item, so there is nothing to draw behind it.
    if (!m_image->isVisible()) {
        QPainter p(this);
        paintPicturePlaceholder(p, rect(), info ? info->name : QString(), m_loading);
    }
}

void AccBannerItemView::resizeEvent(QResizeEvent*) {
    m_image->setGeometry(rect());
}

AccBannerScrollView::AccBannerScrollView(AnimationClock& clock, ContentImageSource images,
                                         RedirectHandler redirect, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_images(std::move(images)), m_redirect(std::move(redirect)) {
    setupUI();
}

// The order matters: startTimer needs the track, and setupPageControl comes last because it places
// the shade and both arrows along with the dots. Until then m_pageControl is null, which
// pageChanged allows for.
void AccBannerScrollView::setupUI() {
    setFixedHeight(kHeight);
    setGraphicsEffect(new RoundedCornersEffect(8, this));
    setAttribute(Qt::WA_Hover);
    m_track = new CarouselTrack(m_clock, this);
    m_track->pageChanged = [this](int page) {
        if (m_pageControl) {
            m_pageControl->setCurrentPage(page);
        }
    };
    m_coverView = new ScrollCoverView(this);
    m_coverView->hide();
    startTimer();

    auto makeArrow = [this](const char* normal, const char* hover, int delta) {
        auto* arrow = new ZVHoverButton(this);
        arrow->setFlat(true);
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->setImage(trimbly::appImage(QLatin1String(normal)));
        arrow->normalImage = trimbly::appImage(QLatin1String(normal));
        arrow->hoverImage = trimbly::appImage(QLatin1String(hover));
        // Makes acts() true whether or not the arrow is enabled, so its image can follow the
        // pointer while arrowPressed has it disabled.
        arrow->disableHover = true;
        arrow->setFixedSize(20, 20);
        arrow->hide();
        connect(arrow, &QPushButton::clicked, this, [this, arrow, delta] { arrowPressed(arrow, delta); });
        return arrow;
    };
    m_leftBtn = makeArrow("banner_left_normal", "banner_left_hover", -1);
    m_rightBtn = makeArrow("banner_right_normal", "banner_right_hover", 1);
    setupPageControl();
}

void AccBannerScrollView::setBanners(const QList<BannerDataInfo>& banners) {
    orgDataList = banners;
    reloadData();
    startTimer();
}

void AccBannerScrollView::reloadData() {
    // Always from the given list, so a second reload never adds more copies.
    m_showDataList = orgDataList;
    // Copies at both ends let the strip run on past either end: A, B, C become C, A, B, C, A. A
    // single banner gets no copies.
    if (orgDataList.size() >= 2) {
        m_showDataList.prepend(orgDataList.last());
        m_showDataList.append(orgDataList.first());
    }
    setupPageControl();
    QList<QWidget*> items;
    for (const BannerDataInfo& banner : m_showDataList) {
        auto* item = new AccBannerItemView(m_images);
        item->info = banner;
        item->clickBlock = [this](const std::optional<BannerDataInfo>& clicked) {
            if (clicked && m_redirect) {
                m_redirect(clicked->redirect_way, clicked->redirect_content);
            }
        };
        items.append(item);
    }
    // Passes the number of real banners next to the padded items, 3 beside 5 in the case of A, B,
    // C.
    m_track->setItems(items, static_cast<int>(orgDataList.size()));
    for (QWidget* item : items) {
        static_cast<AccBannerItemView*>(item)->updateUI();
    }
    m_coverView->raise();
    m_leftBtn->raise();
    m_rightBtn->raise();
    if (m_showDataList.isEmpty()) {
        return;
    }
    // With copies the first real banner sits at index 1, while its page number is still 0.
    m_track->showIndex(m_showDataList.size() == 1 ? 0 : 1);
    m_pageControl->setCurrentPage(0);
    // A new list under the pointer: its controls as a hover would set them.
    if (underMouse()) {
        setControlsShown(orgDataList.size() >= 2);
    }
}

// Replaces the dots instead of updating them. They are counted from orgDataList, so the copies get
// none.
void AccBannerScrollView::setupPageControl() {
    if (m_pageControl) {
        delete m_pageControl.data();
    }
    m_pageControl = new NoticePageControl(this);
    m_pageControl->setPageCount(static_cast<int>(orgDataList.size()));
    m_pageControl->hide();
    placeControls();
}

void AccBannerScrollView::startTimer() {
    m_track->startTimer();
}

void AccBannerScrollView::leftAction() {
    arrowPressed(m_leftBtn, -1);
}

void AccBannerScrollView::rightAction() {
    arrowPressed(m_rightBtn, 1);
}

// The arrow stays disabled until the delay is over, which limits it to one step per
// kArrowRestartMs. With a single item there is nowhere to scroll, but the timer is still stopped
// and restarted.
void AccBannerScrollView::arrowPressed(ZVHoverButton* arrow, int delta) {
    arrow->setEnabled(false);
    m_track->stopTimer();
    if (m_track->shownCount() > 1) {
        m_track->scrollToIndex(m_track->currentIndex() + delta);
    }
    // Becomes null if the arrow is destroyed before the delay ends.
    QPointer<ZVHoverButton> guard(arrow);
    m_clock.after(kArrowRestartMs, this, [this, guard] {
        startTimer();
        if (guard) {
            guard->setEnabled(true);
        }
    });
}

// mouseExited() reverses each of these steps. With fewer than two banners the strip still zooms,
// but the controls stay hidden.
void AccBannerScrollView::mouseEntered() {
    m_track->stopTimer();
    m_track->zoomTo(kZoomScale, kZoomMs);
    setControlsShown(orgDataList.size() >= 2);
}

void AccBannerScrollView::mouseExited() {
    startTimer();
    m_track->zoomTo(1.0, kZoomMs);
    setControlsShown(false);
}

void AccBannerScrollView::setControlsShown(bool shown) {
    m_pageControl->setVisible(shown);
    m_leftBtn->setVisible(shown);
    m_rightBtn->setVisible(shown);
    m_coverView->setVisible(shown);
    if (shown) {
        // The shade is raised first so that the dots and arrows end up above it.
        m_coverView->raise();
        m_pageControl->raise();
        m_leftBtn->raise();
        m_rightBtn->raise();
    }
}

QList<AccBannerItemView*> AccBannerScrollView::itemViews() const {
    QList<AccBannerItemView*> out;
    for (QWidget* item : m_track->items()) {
        // The cast holds because reloadData() gives the track nothing but AccBannerItemView
        // objects.
        out.append(static_cast<AccBannerItemView*>(item));
    }
    return out;
}

void AccBannerScrollView::enterEvent(QEnterEvent*) {
    mouseEntered();
}

void AccBannerScrollView::leaveEvent(QEvent*) {
    mouseExited();
}

void AccBannerScrollView::placeControls() {
    if (m_pageControl) {
        const QSize dots = m_pageControl->size();
        // The dots are anchored to the right edge, so they are placed again whenever the strip is
        // resized or their number changes. In a strip 500 wide, dots 40 wide start at 450.
        m_pageControl->move(width() - 10 - dots.width(), height() - 10 - dots.height());
    }
    // The shade covers the whole strip, however wide the page makes it.
    m_coverView->setGeometry(0, 0, std::max(width(), 320), kHeight);
    m_leftBtn->move(12, height() - 12 - 20);
    // The left arrow covers 12 to 32; after a gap of 8 the right one starts at 40.
    m_rightBtn->move(12 + 20 + 8, height() - 12 - 20);
}

void AccBannerScrollView::resizeEvent(QResizeEvent*) {
    m_track->setGeometry(rect());
    placeControls();
}

}  // namespace trimbly
