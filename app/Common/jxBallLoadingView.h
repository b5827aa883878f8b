// Two balls that trade places endlessly: in every 2-second cycle ball 1 moves
// right in front of ball 2 and comes back behind it. It animates by itself on
// the animation clock it is given from its first layout on, and every layout pass
// starts the cycle again from the beginning.
#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

#include "Common/frameTicker.h"

class JXBallLoadingView : public QWidget {
    Q_OBJECT
  public:
    explicit JXBallLoadingView(trimbly::AnimationClock& clock, QWidget* parent = nullptr);
    ~JXBallLoadingView() override;

    QColor ball1Color;
    QColor ball2Color;
    double duration = 2.0;

    double minSize() const { return m_minSize; }
    double padding() const { return m_padding; }
    // The balls' frames as laid out (their resting places).
    QRectF ball1Frame() const { return m_ball1; }
    QRectF ball2Frame() const { return m_ball2; }

    // Where the balls are now: the centre x of each, and their depth (larger
    // is in front; on a tie ball 2 is in front).
    double ball1CenterX() const;
    double ball2CenterX() const;
    double ball1ZPosition() const;
    double ball2ZPosition() const;
    bool ball1InFront() const { return ball1ZPosition() > ball2ZPosition(); }
    bool isAnimating() const { return m_ticker.isRunning(); }

    // A layout pass: places the balls for the current size and starts the
    // cycle again. Runs on every size change.
    void layoutBalls();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    double m_minSize = 0;
    double m_padding = 0;
    QRectF m_ball1;
    QRectF m_ball2;
    trimbly::FrameTicker m_ticker;

    double phase() const;  // 0 to 1 within the cycle
    void startAnimation();
    void stopAnimation();
};
