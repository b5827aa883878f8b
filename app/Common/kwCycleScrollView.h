// The auto-scrolling carousel: pictures by address, one filling the view at
// a time, moving on every autoScrollInterval seconds and looping endlessly
// one way (the shown list holds a copy of the last picture in front and of
// the first at the end, and a move that ends on a copy jumps back 0.1 s
// later). Moves are paced by the animation clock's frames (the display's
// rate), 0.25 s each. Wheel scrolling does nothing; the arrows and the timer
// move it; a click reports the page shown.
#pragma once

#include <QColor>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

namespace trimbly {
class AnimationClock;
class GameImageLoader;
}  // namespace trimbly

class KWPageControl : public QWidget {
    Q_OBJECT
  public:
    explicit KWPageControl(QWidget* parent = nullptr);

    static constexpr double itemWH = 8;
    static constexpr double selectItemW = 8;
    double itemMargin = 16;

    int pageCount() const { return m_pageCount; }
    void setPageCount(int count);
    int currentPage() const { return m_currentPage; }
    void setCurrentPage(int page);
    QColor selecteItemColor = QColor(0x34, 0xD1, 0x78);
    QColor normalItemColor = Qt::white;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_pageCount = 0;
    int m_currentPage = 0;
};

class QPainter;

class KWCycleScrollView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kMoveSeconds = 0.25;
    static constexpr int kSettleMs = 100;
    static constexpr int kArrowPauseMs = 500;

    // The carousel, set up (the only way one is made): it moves on `clock`
    // and draws the pictures of `images`; both outlive it.
    static KWCycleScrollView* loadFromNib(trimbly::AnimationClock& clock, trimbly::GameImageLoader& images,
                                          QWidget* parent = nullptr);
    ~KWCycleScrollView() override;

    double autoScrollInterval = 4.0;
    std::function<void(int page)> itemClick;

    QStringList imagesGroup() const { return m_images; }
    void setImagesGroup(const QStringList& images);
    const QStringList& showImages() const { return m_shown; }
    bool autoScroll() const { return m_autoScroll; }
    void setAutoScroll(bool on);

    // The shown index on screen: the offset divided by the width, truncated.
    int currentIndex() const;
    int currentPage() const;
    // The horizontal offset, in pixels.
    double offset() const { return m_offset; }
    bool isMoving() const { return m_moving; }
    bool timerRunning() const { return m_timer != 0; }
    KWPageControl* pageControl() const { return m_pageControl; }
    QRect leftArrowRect() const;
    QRect rightArrowRect() const;
    bool arrowsShown() const { return m_shown.size() >= 2; }

    void scrollToIndex(int index);
    void leftAction();
    void rightAction();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void paintPlaceholder(QPainter& painter, const QRectF& cell);
    KWCycleScrollView(trimbly::AnimationClock& clock, trimbly::GameImageLoader& images, QWidget* parent);
    void setupUI();
    void reloadData();
    void setupTimer();
    void stopTimer();
    void automaticScroll();
    void animateScroll(int index);
    void onFrame(double now);
    void settleWrapAround(int index);
    void endMove();
    void animateScale(double to);

    trimbly::AnimationClock& m_clock;
    trimbly::GameImageLoader& m_loader;
    QStringList m_images;
    QStringList m_shown;
    bool m_autoScroll = true;
    double m_offset = 0;
    int m_timer = 0;
    QPointer<trimbly::AnimationClock> m_timerClock;
    // The move and the hover zoom in progress.
    QPointer<trimbly::AnimationClock> m_frameClock;
    QMetaObject::Connection m_frames;
    bool m_moving = false;
    double m_moveFrom = 0, m_moveTo = 0, m_moveStart = 0;
    int m_moveIndex = 0;
    bool m_scaling = false;
    double m_scale = 1.0, m_scaleFrom = 1.0, m_scaleTo = 1.0, m_scaleStart = 0;
    bool m_leftEnabled = true, m_rightEnabled = true;
    bool m_hover = false;
    KWPageControl* m_pageControl = nullptr;
};
