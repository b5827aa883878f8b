// The bar under the game on the game page: the big start / open-game button,
// the stop button with the running time (the stop text while the pointer is
// over it), and the two panels with spinners shown while acceleration starts
// and while it stops. The page switches its state and feeds `accTimeStr`; the
// clicks come back through the three closures.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class ZVCustomHoverView;
class GameAccSpinner;
namespace trimbly {
class AnimationClock;
}

class GameAccBottomBtnView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kStopWidth = 154;
    static constexpr int kGap = 20;
    static constexpr int kCornerRadius = 8;

    // clock: the spinners'.
    explicit GameAccBottomBtnView(trimbly::AnimationClock& clock, QWidget* parent = nullptr);

    std::function<void()> startAccBlock;
    std::function<void()> stopAccBlock;
    std::function<void()> openGameBlock;

    // The running time shown on the stop button ("00:00:00" at first); call
    // updateTimeLabel() after changing it.
    QString accTimeStr = QStringLiteral("00:00:00");

    // The four states; each is applied on a later turn of the main event loop,
    // so they may be called from any thread.
    void showStartState();
    void showAcceleratingState();
    void showStoppingState();
    void showRunningState();

    // The stop text while the stop button is hovered, else accTimeStr.
    void updateTimeLabel();

    // The actions.
    void accClicked();
    void stopAccClicked();
    void startAccClicked();
    void openClicked();

    ZVCustomHoverView* startView();
    QWidget* accingView();
    GameAccSpinner* accingImageView();
    ZVCustomHoverView* stopView();
    QLabel* accTimeLabel();
    QWidget* stopingView();
    GameAccSpinner* stopingImageView();
    QLabel* startLabel();
    QLabel* accingLabel();
    QLabel* stopingLabel();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    trimbly::AnimationClock& m_clock;
    ZVCustomHoverView* m_startView = nullptr;
    QLabel* m_startLabel = nullptr;
    QWidget* m_accingView = nullptr;
    GameAccSpinner* m_accingImageView = nullptr;
    QLabel* m_accingLabel = nullptr;
    ZVCustomHoverView* m_stopView = nullptr;
    QLabel* m_accTimeLabel = nullptr;
    QWidget* m_stopingView = nullptr;
    GameAccSpinner* m_stopingImageView = nullptr;
    QLabel* m_stopingLabel = nullptr;

    void layoutParts();
    void post(std::function<void()> work);
    QWidget* makePanel(GameAccSpinner*& spinner, QLabel*& label, const QString& key);
    void layoutPanel(QWidget* panel, QWidget* spinner, QLabel* label);
};
