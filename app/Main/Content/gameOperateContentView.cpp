/*
 * Stacks a banner strip above a news panel and announces the height the two need together. The
 * public item lists are the shared state: loadOperateData empties them, layoutOperateData hands a
 * list to its view, and layoutAreas turns the list sizes into positions. A caller that changes a
 * list directly has to call layoutOperateData for its kind before the view shows it.
 */
#include "Main/Content/gameOperateContentView.h"

#include <QPainter>

#include "Main/Content/accBannerScrollView.h"
#include "Main/Content/accNewsInfoView.h"

namespace trimbly {

namespace {

// The news area's panel: white at 0.05, corner radius 12, a 0.5 white border at 0.1.
class NewsPanel : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, 26), 0.5));
        p.setBrush(QColor(255, 255, 255, 13));
        // The inset is half the 0.5 pen, so the border is not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 12, 12);
    }
};

}  // namespace

GameOperateContentView::GameOperateContentView(AnimationClock& clock, ContentImageSource images,
                                               RedirectHandler redirect, QWidget* parent)
    : QWidget(parent) {
    m_bannerView = new AccBannerScrollView(clock, images, redirect, this);
    m_newsBgView = new NewsPanel(this);
    // Parented to the panel, so it moves and hides with it.
    m_newsView = new AccNewsInfoView(images, redirect, m_newsBgView);
    layoutAreas();
}

void GameOperateContentView::loadOperateData(const QList<EOperateDataType>& kinds) {
    for (const EOperateDataType kind : kinds) {
        if (kind == EOperateDataType::banner) {
            bannerDatas.clear();
        } else if (kind == EOperateDataType::news) {
            newsDatas.clear();
        }
    }
    // A second pass, so the named lists are already empty when the first layout measures them; one
    // combined loop could announce an in-between height.
    for (const EOperateDataType kind : kinds) {
        layoutOperateData(kind);
    }
}

void GameOperateContentView::layoutOperateData(EOperateDataType kind) {
    if (kind == EOperateDataType::banner) {
        m_bannerView->setBanners(bannerDatas);
    } else if (kind == EOperateDataType::news) {
        m_newsView->setDataSources(newsDatas);
    }
    layoutAreas();
}

int GameOperateContentView::contentHeight() const {
    const int banner = bannerDatas.isEmpty() ? 0 : AccBannerScrollView::kHeight;
    const int news = AccNewsInfoView::areaHeight(static_cast<int>(newsDatas.size()));
    return banner + (banner > 0 && news > 0 ? kSpacing : 0) + news;
}

void GameOperateContentView::layoutAreas() {
    const int banner = bannerDatas.isEmpty() ? 0 : AccBannerScrollView::kHeight;
    const int news = AccNewsInfoView::areaHeight(static_cast<int>(newsDatas.size()));
    m_bannerView->setGeometry(0, 0, width(), AccBannerScrollView::kHeight);
    m_bannerView->setVisible(banner > 0);
    // With both areas the news starts at 124 + 20 = 144; without banners it starts at 0.
    const int newsTop = banner + (banner > 0 && news > 0 ? kSpacing : 0);
    m_newsBgView->setGeometry(0, newsTop, width(), news);
    m_newsBgView->setVisible(news > 0);
    m_newsView->setGeometry(m_newsBgView->rect());
    const int total = contentHeight();
    if (total != m_lastHeight) {
        // Stored before the signal: a slot that resizes this view comes back here through
        // resizeEvent, finds the height unchanged and the round ends.
        m_lastHeight = total;
        emit contentHeightChanged(total);
    }
}

void GameOperateContentView::resizeEvent(QResizeEvent*) {
    layoutAreas();
}

}  // namespace trimbly
