// A small spinning progress indicator: twelve white spokes, the brightest
// stepping round once a second on its animation clock while animating.
#pragma once

#include "Common/frameTicker.h"

#include <QWidget>

class GameAccSpinner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSpokes = 12;

    explicit GameAccSpinner(trimbly::AnimationClock& clock, QWidget* parent = nullptr);
    ~GameAccSpinner() override;

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_ticker.isRunning(); }
    // The brightest spoke now (0 at twelve o'clock, clockwise).
    int leadingSpoke() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    trimbly::FrameTicker m_ticker;
};
