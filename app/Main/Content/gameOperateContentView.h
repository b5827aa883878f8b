// The game page's content area: the banner strip above the news list, each
// taking room only when it has items, filled from an OperateContentStore.
// The page places this view and gives it the height it announces.
#pragma once

#include <QWidget>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/zvRouterManager.h"

class OperateContentStore;

namespace trimbly {

class AccBannerScrollView;
class AccNewsInfoView;

class GameOperateContentView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSpacing = 20;

    GameOperateContentView(OperateContentStore* store, ContentImageSource images,
                           RedirectHandler redirect = defaultRedirectHandler(), QWidget* parent = nullptr);

    // Banner area (124 or 0), the spacing when both areas show, news area.
    int contentHeight() const;
    AccBannerScrollView* bannerView() const { return m_bannerView; }
    AccNewsInfoView* newsView() const { return m_newsView; }
    QWidget* newsBgView() const { return m_newsBgView; }

  signals:
    void contentHeightChanged(int height);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void layoutAreas();

    OperateContentStore* m_store;
    AccBannerScrollView* m_bannerView = nullptr;
    QWidget* m_newsBgView = nullptr;
    AccNewsInfoView* m_newsView = nullptr;
    int m_lastHeight = 0;
};

}  // namespace trimbly
