// The moving part of the banner strip and of the notice carousel: one item
// widget per shown entry side by side, each as large as the track, of which
// one is in view. For two or more given items the owner passes the shown list
// with a copy of the last item in front and a copy of the first at the end;
// a move that ends on a copy jumps, 0.1 s later, to the item it stands for,
// so the loop runs endlessly in one direction.
//
// Everything in time runs on the AnimationClock it is given: the 5 s auto-scroll
// period, the 20 steps of 15 ms of a move, the settling and the zoom. The
// auto-scroll period does not run while the track is hidden.
#pragma once

#include <QList>
#include <QWidget>
#include <functional>

namespace trimbly {

class AnimationClock;

class CarouselTrack : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kAutoScrollMs = 5000;
    static constexpr int kMoveSteps = 20;
    static constexpr int kMoveStepMs = 15;
    static constexpr int kSettleMs = 100;

    explicit CarouselTrack(AnimationClock& clock, QWidget* parent = nullptr);
    ~CarouselTrack() override;

    // Takes the items (one per shown entry) and deletes the previous ones;
    // givenCount is the number of real items behind them.
    void setItems(const QList<QWidget*>& items, int givenCount);
    const QList<QWidget*>& items() const { return m_items; }
    int shownCount() const { return static_cast<int>(m_items.size()); }
    int givenCount() const { return m_given; }

    // The left edge of the view in item widths (1.5: halfway into item 1).
    double origin() const { return m_origin; }
    // Puts item `index` in view at once, stopping a running move.
    void showIndex(int index);
    int currentIndex() const;
    // The page a shown index stands for.
    int pageOf(int index) const;

    void scrollToIndex(int index);
    void timerScroll();
    bool isMoving() const { return m_stepId != 0 || m_settleId != 0; }

    // (Re)starts the auto-scroll period; stopTimer ends it until the next start.
    void startTimer();
    void stopTimer();
    bool timerWanted() const { return m_timerWanted; }
    bool timerArmed() const { return m_timerId != 0; }

    // Scales the items about the track's centre, animated over `ms`.
    void zoomTo(double scale, int ms);
    double zoom() const { return m_zoom; }

    // Told the current page whenever a move starts or settles.
    std::function<void(int page)> pageChanged;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void setOrigin(double origin);
    void layoutItems();
    void arm();
    void disarm();
    void cancelMove();
    void step();
    void settleWrapAround(int index);
    void setPage(int page);
    void zoomFrame(double now);

    AnimationClock& m_clock;
    QList<QWidget*> m_items;
    int m_given = 0;
    double m_origin = 0;
    double m_zoom = 1;

    bool m_timerWanted = false;
    int m_timerId = 0;

    int m_stepId = 0;
    int m_settleId = 0;
    int m_steps = 0;
    int m_target = 0;
    double m_moveFrom = 0;

    double m_zoomFrom = 1;
    double m_zoomTo = 1;
    double m_zoomStart = 0;
    double m_zoomSeconds = 0;
    bool m_zoomSubscribed = false;
    QMetaObject::Connection m_zoomConnection;
};

}  // namespace trimbly
