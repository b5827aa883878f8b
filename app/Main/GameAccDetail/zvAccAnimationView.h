// The accelerate button of a my-games tile: the centre icon over a pulse of
// three green rings, a new one every second, each growing to twice its size
// and fading out over 3 s; a transparent button on top reports the click.
#pragma once

#include "Common/frameTicker.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPainter;
class QPushButton;

class ZVAccAnimationView : public QWidget {
    Q_OBJECT
  public:
    // One ring of the pulse as drawn now: its scale (1 to 2) and opacity (0.5
    // to 0); a ring whose turn has not come yet has opacity 0.
    struct Ring {
        double scale;
        double opacity;
    };
    static constexpr int kInstances = 3;
    static constexpr double kInstanceDelay = 1.0;
    static constexpr double kPulseSeconds = 3.0;

    explicit ZVAccAnimationView(trimbly::AnimationClock& clock, QWidget* parent = nullptr);
    ZVAccAnimationView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent = nullptr);
    ~ZVAccAnimationView() override;

    std::function<void()> accClickCallback;
    // The side of the pulse square and of the button.
    static constexpr double kSide = 50;
    const double wh = kSide;

    // The button's action: the click callback when one is set.
    void accAction();

    QLabel* accCenterImage() const { return m_accCenterImage; }
    QPushButton* actionBtn() const { return m_actionBtn; }
    // The replicator's position: the centre of the view.
    QPointF replicatorPosition() const { return m_replicatorPosition; }

    // Draws the pulse and the centre icon of a button `wh` wide centred on
    // `centre`, as they stand `seconds` after the pulse began (the view draws
    // itself this way; the game tiles draw their accelerate button with it).
    static void paintPulse(QPainter& painter, const QPointF& centre, double wh, double seconds,
                           bool withIcon = true);

    // The three rings at `seconds` after the pulse began, and now.
    static Ring ringAt(int instance, double seconds);
    Ring ring(int instance) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    QLabel* m_accCenterImage = nullptr;
    QPushButton* m_actionBtn = nullptr;
    QPointF m_replicatorPosition;
    double m_began = 0;
    trimbly::AnimationClock& m_clock;
    trimbly::FrameTicker m_ticker;  // running while shown

    void build();
    void layoutParts();
};
