// The game page's content area: the banner strip above the news list, each
// taking room only when it has items. The page keeps its banner and news
// items here (bannerDatas, newsDatas); the service sends the page none, so a
// fill (loadOperateData, on every show of a game) empties both and nothing is
// asked of the network. The page places this view and gives it the height it
// announces.
#pragma once

#include <QList>
#include <QWidget>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/zvRouterManager.h"
#include "services/content/operateContentInfo.h"

namespace trimbly {

class AccBannerScrollView;
class AnimationClock;
class AccNewsInfoView;

class GameOperateContentView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSpacing = 20;

    GameOperateContentView(AnimationClock& clock, ContentImageSource images,
                           RedirectHandler redirect = defaultRedirectHandler(), QWidget* parent = nullptr);

    QList<BannerDataInfo> bannerDatas;
    QList<NewsDataInfo> newsDatas;

    // Fills the kinds in list order (banner and news become empty lists,
    // notice keeps nothing of its own), then lays each out. Main thread.
    void loadOperateData(const QList<EOperateDataType>& kinds);
    // Hands one kind's list to its view and lays the areas out again.
    void layoutOperateData(EOperateDataType kind);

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

    AccBannerScrollView* m_bannerView = nullptr;
    QWidget* m_newsBgView = nullptr;
    AccNewsInfoView* m_newsView = nullptr;
    int m_lastHeight = 0;
};

}  // namespace trimbly
