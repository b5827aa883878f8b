// An image view that turns endlessly about its centre, a turn every 2 s, on
// the animation clock it is given. The owner starts the turn, sets kw_isAnimating
// while it runs and stops it with removeAllAnimations.
#pragma once

#include <QPixmap>
#include <QWidget>

#include "Common/frameTicker.h"

class AnimationImageView : public QWidget {
    Q_OBJECT
  public:
    static constexpr double kTurnSeconds = 2.0;

    explicit AnimationImageView(trimbly::AnimationClock& clock, QWidget* parent = nullptr);
    ~AnimationImageView() override;

    bool kw_isAnimating = false;
    bool isClockRotate = false;

    void setImage(const QPixmap& image);
    QPixmap image() const { return m_image; }

    // Starts the endless turn (replacing a running one) towards +2π when
    // isClockRotate is set, else towards −2π.
    void startRotation();
    // Stops every animation of the view; the image stands upright again.
    void removeAllAnimations();
    bool hasRotation() const { return m_ticker.isRunning(); }

    // The angle now, in radians: 0 at the start of each turn, growing towards
    // +2π (clockwise) or −2π.
    double rotationAngle() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_image;
    trimbly::FrameTicker m_ticker;
    bool m_clockwise = false;
};
