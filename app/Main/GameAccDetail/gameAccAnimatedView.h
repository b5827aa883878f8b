// The game page's central area: the game's picture (sharp, or blurred under a
// dark overlay), the progress ring while a start is prepared and the spinner
// with the game icon while acceleration runs. The page decides what shows and
// drives the ring; the ring's end and steps come back through `fininskBlock`
// and `progressBlock`, always on a later turn of the main event loop.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class CircularProgressBarView;
namespace trimbly {
class AnimationClock;
}
class GameAccLoadingView;

class GameAccAnimatedView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kProgressSide = 64;
    static constexpr int kSpinnerSide = 75;
    static constexpr int kIconSide = 50;

    explicit GameAccAnimatedView(trimbly::AnimationClock& clock, QWidget* parent = nullptr);
    GameAccAnimatedView(trimbly::AnimationClock& clock, const QRect& frame, QWidget* parent = nullptr);

    std::function<void()> fininskBlock;
    std::function<void(int)> progressBlock;

    QWidget* bgView();
    QLabel* gameIconView();
    QLabel* blurImageView();
    QWidget* effectView();
    CircularProgressBarView* progressView();
    GameAccLoadingView* accingView();
    QLabel* iconView();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    trimbly::AnimationClock& m_clock;
    QWidget* m_bgView = nullptr;
    QLabel* m_gameIconView = nullptr;
    QLabel* m_blurImageView = nullptr;
    QWidget* m_effectView = nullptr;
    CircularProgressBarView* m_progressView = nullptr;
    GameAccLoadingView* m_accingView = nullptr;
    QLabel* m_iconView = nullptr;

    void build();
    void layoutParts();
};
