/*
 * Shows notices as cells on a CarouselTrack, with page dots in the corner. setNotices keeps the
 * given list for clicks and builds a second one, padded at both ends, for the track. From then on
 * the track reports page changes through pageChanged, the dots store the page, and a press reads
 * it back from the dots to pick the notice to redirect. The pointer entering or leaving stops or
 * restarts the track's timer.
 */
#include "Main/Content/noticeCycleScrollView.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include "Common/appStyle.h"
#include "Main/Content/carouselTrack.h"
#include "Main/Content/noticePageControl.h"

namespace trimbly {

namespace {

// The text as it fits on two lines of that width, the second line ending in
// an ellipsis when there is more.
QString twoLines(const QString& text, const QFont& font, int width) {
    // There is no width to wrap to, so the text goes back uncut.
    if (width <= 0) {
        return text;
    }
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return text;
    }
    first.setLineWidth(width);
    QTextLine second = layout.createLine();
    if (!second.isValid()) {
        layout.endLayout();
        return text;
    }
    second.setLineWidth(width);
    // textStart counts from the start of the whole text, so left(secondStart) is exactly the first
    // line and everything after it is squeezed into one more. No line break is inserted; the
    // label's word wrap makes it.
    const int secondStart = second.textStart();
    layout.endLayout();
    const QString rest = text.mid(secondStart);
    return text.left(secondStart) + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

}  // namespace

NoticeItemCell::NoticeItemCell(QWidget* parent) : QWidget(parent) {
    m_tagView = new QWidget(this);
    m_tagView->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_tagLabel = new QLabel(m_tagView);
    m_tagLabel->setAlignment(Qt::AlignCenter);
    QFont tagFont = font();
    tagFont.setPixelSize(11);
    m_tagLabel->setFont(tagFont);
    m_tagLabel->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(AppStyle::hex(AppStyle::Role::success)));
    m_noticeLabel = new QLabel(this);
    m_noticeLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_noticeLabel->setWordWrap(true);
    m_noticeLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont noticeFont = font();
    noticeFont.setPixelSize(13);
    m_noticeLabel->setFont(noticeFont);
    m_noticeLabel->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 204); background: transparent;"));
}

void NoticeItemCell::setInfo(const NoticeDataInfo& info) {
    m_info = info;
    // The day the notice starts, as its tag.
    m_tagLabel->setText(info.notice_begin_time.left(10));
    m_tagView->setVisible(!m_tagLabel->text().isEmpty());
    const QString title = info.notice_title;
    const QString shown = twoLines(title, m_noticeLabel->font(), m_noticeLabel->width());
    m_noticeLabel->setText(shown);
    m_noticeLabel->setToolTip(title);
}

void NoticeItemCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 13));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    if (m_tagView->isVisible()) {
        p.setBrush(appColor(AppStyle::Role::success, 0.15));
        p.drawRoundedRect(QRectF(m_tagView->geometry()), 6, 6);
    }
}

void NoticeItemCell::resizeEvent(QResizeEvent*) {
    // The label is centred in this width, which leaves 7 on each side of the text.
    const int tagWidth = m_tagLabel->fontMetrics().horizontalAdvance(m_tagLabel->text()) + 14;
    m_tagView->setGeometry(16, (height() - 22) / 2, tagWidth, 22);
    m_tagLabel->setGeometry(0, 0, tagWidth, 22);
    const int left = m_tagView->isVisible() ? m_tagView->geometry().right() + 12 : 16;
    m_noticeLabel->setGeometry(left, 8, std::max(0, width() - left - 16), height() - 16);
    // The two-line cut depends on the label's width, so it is made again from the stored full
    // title, not from the text already shortened.
    if (m_info) {
        setInfo(*m_info);
    }
}

NoticeCycleScrollView::NoticeCycleScrollView(AnimationClock& clock, RedirectHandler redirect, QWidget* parent)
    : QWidget(parent), m_clock(clock), m_redirect(std::move(redirect)) {
    setFixedHeight(kHeight);
    // The track has to exist before setNotices fills it below. The page control is first made in
    // there, hence the null check in the callback.
    m_track = new CarouselTrack(m_clock, this);
    m_track->pageChanged = [this](int page) {
        if (m_pageControl) {
            m_pageControl->setCurrentPage(page);
        }
    };
    setNotices({});
}

void NoticeCycleScrollView::setNotices(const QList<NoticeDataInfo>& notices) {
    m_orgDataList = notices;
    m_showDataList = notices;
    // Notices A, B, C become C, A, B, C, A, so a step past either end meets a copy of the notice
    // that comes next in the loop. A single notice is not padded, and an empty list stays empty.
    if (notices.size() >= 2) {
        m_showDataList.prepend(notices.last());
        m_showDataList.append(notices.first());
    }
    if (m_pageControl) {
        delete m_pageControl.data();
    }
    m_pageControl = new NoticePageControl(this);
    m_pageControl->setPageCount(static_cast<int>(notices.size()));
    // This also shows the new control: a child added to a parent already on screen stays hidden
    // until it is shown explicitly.
    m_pageControl->setVisible(notices.size() >= 2);
    QList<QWidget*> items;
    for (const NoticeDataInfo& notice : m_showDataList) {
        auto* cell = new NoticeItemCell;
        cell->setInfo(notice);
        items.append(cell);
    }
    m_track->setItems(items, static_cast<int>(notices.size()));
    m_pageControl->raise();
    // A fill causes no resize of the strip, so the new control is placed here. Its width follows
    // the page count, which therefore has to be set first.
    placePageControl();
    // In a padded list index 0 is the copy of the last notice, so the first real one sits at 1.
    m_track->showIndex(m_showDataList.size() >= 2 ? 1 : 0);
    m_pageControl->setCurrentPage(0);
    startTimer();
}

void NoticeCycleScrollView::startTimer() {
    m_track->startTimer();
}

void NoticeCycleScrollView::mouseEntered() {
    m_track->stopTimer();
}

void NoticeCycleScrollView::mouseExited() {
    startTimer();
}

QList<NoticeItemCell*> NoticeCycleScrollView::cells() const {
    QList<NoticeItemCell*> out;
    for (QWidget* item : m_track->items()) {
        // The cast holds only while the track is filled with NoticeItemCell objects, as setNotices
        // does.
        out.append(static_cast<NoticeItemCell*>(item));
    }
    return out;
}

void NoticeCycleScrollView::enterEvent(QEnterEvent*) {
    mouseEntered();
}

void NoticeCycleScrollView::leaveEvent(QEvent*) {
    mouseExited();
}

void NoticeCycleScrollView::mousePressEvent(QMouseEvent* event) {
    event->accept();
    // The notice of the page shown, whichever item lay under the pointer.
    const int page = m_pageControl ? m_pageControl->currentPage() : -1;
    // With no notices the control still reports page 0, so it is the size check that stops the
    // press.
    if (page < 0 || page >= m_orgDataList.size() || !m_redirect) {
        return;
    }
    const NoticeDataInfo& notice = m_orgDataList.at(page);
    m_redirect(notice.redirect_way, notice.redirect_content);
}

void NoticeCycleScrollView::placePageControl() {
    if (m_pageControl) {
        // In a strip 400 wide and 72 high, three dots (34 by 10) go to x = 400 - 12 - 34 = 354 and
        // y = 72 - 8 - 10 = 54.
        m_pageControl->move(width() - 12 - m_pageControl->width(), height() - 8 - m_pageControl->height());
    }
}

void NoticeCycleScrollView::resizeEvent(QResizeEvent*) {
    m_track->setGeometry(rect());
    placePageControl();
}

}  // namespace trimbly
