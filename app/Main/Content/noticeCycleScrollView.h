// Service notices one at a time in a strip that moves on every 5 s with a
// short slide, loops endlessly in one direction, pauses under the pointer and
// routes the shown notice's redirect when pressed.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "Main/Content/noticePageControl.h"
#include "Main/Content/zvRouterManager.h"
#include "services/content/operateContentInfo.h"

class QLabel;

namespace trimbly {

class AnimationClock;
class CarouselTrack;

// One notice: a tag with its date and the title on up to two lines.
class NoticeItemCell : public QWidget {
    Q_OBJECT
  public:
    explicit NoticeItemCell(QWidget* parent = nullptr);

    std::optional<NoticeDataInfo> info() const { return m_info; }
    void setInfo(const NoticeDataInfo& info);
    QLabel* tagLabel() const { return m_tagLabel; }
    QLabel* noticeLabel() const { return m_noticeLabel; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::optional<NoticeDataInfo> m_info;
    QWidget* m_tagView = nullptr;
    QLabel* m_tagLabel = nullptr;
    QLabel* m_noticeLabel = nullptr;
};

class NoticeCycleScrollView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 72;

    explicit NoticeCycleScrollView(AnimationClock& clock, RedirectHandler redirect = defaultRedirectHandler(),
                                   QWidget* parent = nullptr);

    const QList<NoticeDataInfo>& orgDataList() const { return m_orgDataList; }
    const QList<NoticeDataInfo>& showDataList() const { return m_showDataList; }

    // Fills the strip: both lists, a new page control, the first notice in
    // view with page 0, and the timer.
    void setNotices(const QList<NoticeDataInfo>& notices);
    void startTimer();

    void mouseEntered();
    void mouseExited();

    CarouselTrack* track() const { return m_track; }
    NoticePageControl* pageControl() const { return m_pageControl; }
    QList<NoticeItemCell*> cells() const;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void placePageControl();

    AnimationClock& m_clock;
    RedirectHandler m_redirect;
    QList<NoticeDataInfo> m_orgDataList;
    QList<NoticeDataInfo> m_showDataList;
    CarouselTrack* m_track = nullptr;
    QPointer<NoticePageControl> m_pageControl;
};

}  // namespace trimbly
