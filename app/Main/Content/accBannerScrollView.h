// The game page's banner strip: operational pictures that move on every 5 s,
// loop endlessly in one direction, zoom in while the pointer is over them
// (then the page dots, the arrows and a shade show, with two or more
// banners) and route their redirect when pressed.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/noticePageControl.h"
#include "Main/Content/zvRouterManager.h"
#include "services/content/operateContentInfo.h"

namespace trimbly {

class AnimationClock;
class AspectFillImageView;
class CarouselTrack;
class ZVHoverButton;

// A shade over the strip that never takes the mouse: presses reach the banner.
class ScrollCoverView : public QWidget {
    Q_OBJECT
  public:
    explicit ScrollCoverView(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// One banner: its picture covering the item, a placeholder while it loads or
// when it names none.
class AccBannerItemView : public QWidget {
    Q_OBJECT
  public:
    AccBannerItemView(ContentImageSource images, QWidget* parent = nullptr);

    std::function<void(const std::optional<BannerDataInfo>&)> clickBlock;
    std::optional<BannerDataInfo> info;
    void updateUI();

    AspectFillImageView* bannerImageView() const { return m_image; }
    bool isLoading() const { return m_loading; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    ContentImageSource m_images;
    AspectFillImageView* m_image = nullptr;
    QUrl m_requested;
    bool m_loading = false;
};

class AccBannerScrollView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 124;
    static constexpr int kZoomMs = 250;
    static constexpr int kArrowRestartMs = 300;
    static constexpr double kZoomScale = 1.1;

    AccBannerScrollView(AnimationClock& clock, ContentImageSource images,
                        RedirectHandler redirect = defaultRedirectHandler(), QWidget* parent = nullptr);

    QList<BannerDataInfo> orgDataList;
    const QList<BannerDataInfo>& showDataList() const { return m_showDataList; }

    // What the game page does with each banner list: both lists, the reload
    // and the timer.
    void setBanners(const QList<BannerDataInfo>& banners);
    // Rebuilds the shown list from orgDataList, the items and the page dots,
    // and puts the first banner in view.
    void reloadData();
    void startTimer();

    void leftAction();
    void rightAction();
    void mouseEntered();
    void mouseExited();

    CarouselTrack* track() const { return m_track; }
    NoticePageControl* pageControl() const { return m_pageControl; }
    ZVHoverButton* leftBtn() const { return m_leftBtn; }
    ZVHoverButton* rightBtn() const { return m_rightBtn; }
    ScrollCoverView* coverView() const { return m_coverView; }
    QList<AccBannerItemView*> itemViews() const;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void setupUI();
    void setupPageControl();
    void arrowPressed(ZVHoverButton* arrow, int delta);
    void setControlsShown(bool shown);
    void placeControls();

    AnimationClock& m_clock;
    ContentImageSource m_images;
    RedirectHandler m_redirect;
    QList<BannerDataInfo> m_showDataList;
    CarouselTrack* m_track = nullptr;
    QPointer<NoticePageControl> m_pageControl;
    ZVHoverButton* m_leftBtn = nullptr;
    ZVHoverButton* m_rightBtn = nullptr;
    ScrollCoverView* m_coverView = nullptr;
};

}  // namespace trimbly
