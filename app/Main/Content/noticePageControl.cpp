/*
 * Draws a row of page dots and marks the current one. A change of the page count throws the dots
 * away and builds new ones, while a change of page only passes the selected flag along the
 * existing row. The control fixes its own size to the row, so its owner has to place it again
 * after changing the count.
 */
#include "Main/Content/noticePageControl.h"

#include <QPainter>

namespace trimbly {

namespace {
const QColor kGreen(0x34, 0xD1, 0x78);
}

NoticePageItemView::NoticePageItemView(QWidget* parent)
    : QWidget(parent),
      selecteItemColor(kGreen),
      selecteBgColor(0x34, 0xD1, 0x78, 51),
      normalItemColor(Qt::white) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NoticePageItemView::setSelected(bool selected) {
    m_selected = selected;
    refreshStyle();
}

void NoticePageItemView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // In a 10 by 10 dot the centre is (5, 5), so the inner disc covers 2 to 8 both ways.
    const QRectF icon(bounds.center().x() - 3, bounds.center().y() - 3, 6, 6);
    p.setPen(Qt::NoPen);
    if (m_selected) {
        p.setBrush(selecteBgColor);
        p.drawEllipse(bounds);
        p.setBrush(selecteItemColor);
        p.drawEllipse(icon);
        return;
    }
    p.setBrush(normalItemColor);
    p.setPen(QPen(QColor(255, 255, 255, 102), 0.5));
    p.drawEllipse(icon.adjusted(0.25, 0.25, -0.25, -0.25));
}

NoticePageControl::NoticePageControl(QWidget* parent)
    : QWidget(parent), selecteItemColor(kGreen), normalItemColor(0, 0, 0, 128) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_itemsBg = new QWidget(this);
    rebuildItems();
}

void NoticePageControl::setPageCount(int count) {
    m_pageCount = count;
    rebuildItems();
}

void NoticePageControl::setCurrentPage(int page) {
    // The page is not clamped: with two or more pages, a number outside the row leaves no dot
    // marked.
    m_currentPage = page;
    refreshItems();
}

QSize NoticePageControl::sizeHint() const {
    return m_itemsBg->size();
}

void NoticePageControl::rebuildItems() {
    qDeleteAll(m_pageItems);
    m_pageItems.clear();
    // There is at least one dot, so the control has a size even with no pages.
    const int dots = std::max(1, m_pageCount);
    const int side = static_cast<int>(itemWH);
    // Three dots give 2 * (2 + 10) + 10 = 34, with left edges at 0, 12 and 24.
    const int rowWidth = static_cast<int>((dots - 1) * (itemMargin + itemWH) + itemWH);
    m_itemsBg->setGeometry(0, 0, rowWidth, side);
    for (int i = 0; i < dots; ++i) {
        auto* dot = new NoticePageItemView(m_itemsBg);
        // Colours are copied when a dot is made; a later change on the control shows only after
        // the next setPageCount.
        dot->selecteItemColor = selecteItemColor;
        dot->normalItemColor = normalItemColor;
        dot->setGeometry(static_cast<int>(i * (itemMargin + itemWH)), 0, side, side);
        dot->show();
        m_pageItems.append(dot);
    }
    setFixedSize(rowWidth, side);
    refreshItems();
}

void NoticePageControl::refreshItems() {
    for (int i = 0; i < m_pageItems.size(); ++i) {
        // Below two pages the one dot is always the selected one.
        m_pageItems[i]->setSelected(m_pageCount < 2 || i == m_currentPage);
    }
}

}  // namespace trimbly
