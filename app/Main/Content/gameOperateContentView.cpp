#include "Main/Content/gameOperateContentView.h"

#include <QPainter>

#include "Main/Content/accBannerScrollView.h"
#include "Main/Content/accNewsInfoView.h"
#include "services/content/operateContentStore.h"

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
        p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 12, 12);
    }
};

}  // namespace

GameOperateContentView::GameOperateContentView(OperateContentStore* store, ContentImageSource images,
                                               RedirectHandler redirect, QWidget* parent)
    : QWidget(parent), m_store(store) {
    m_bannerView = new AccBannerScrollView(images, redirect, this);
    m_newsBgView = new NewsPanel(this);
    m_newsView = new AccNewsInfoView(images, redirect, m_newsBgView);
    connect(store, &OperateContentStore::bannersChanged, this, [this] {
        m_bannerView->setBanners(m_store->banners());
        layoutAreas();
    });
    connect(store, &OperateContentStore::newsChanged, this, [this] {
        m_newsView->setDataSources(m_store->news());
        layoutAreas();
    });
    m_bannerView->setBanners(store->banners());
    m_newsView->setDataSources(store->news());
    layoutAreas();
}

int GameOperateContentView::contentHeight() const {
    const int banner = m_store->banners().isEmpty() ? 0 : AccBannerScrollView::kHeight;
    const int news = AccNewsInfoView::areaHeight(static_cast<int>(m_store->news().size()));
    return banner + (banner > 0 && news > 0 ? kSpacing : 0) + news;
}

void GameOperateContentView::layoutAreas() {
    const int banner = m_store->banners().isEmpty() ? 0 : AccBannerScrollView::kHeight;
    const int news = AccNewsInfoView::areaHeight(static_cast<int>(m_store->news().size()));
    m_bannerView->setGeometry(0, 0, width(), AccBannerScrollView::kHeight);
    m_bannerView->setVisible(banner > 0);
    const int newsTop = banner + (banner > 0 && news > 0 ? kSpacing : 0);
    m_newsBgView->setGeometry(0, newsTop, width(), news);
    m_newsBgView->setVisible(news > 0);
    m_newsView->setGeometry(m_newsBgView->rect());
    const int total = contentHeight();
    if (total != m_lastHeight) {
        m_lastHeight = total;
        emit contentHeightChanged(total);
    }
}

void GameOperateContentView::resizeEvent(QResizeEvent*) {
    layoutAreas();
}

}  // namespace trimbly
