// The shared progress box: a dark rounded panel, 242 points wide, with a
// spinning icon over a message, centred over the view it is shown in, which it
// covers so that clicks do not reach the views beneath.
//
// Its owner makes it with the animation clock its spinner and its timed
// dismissal run on, and keeps it (weakly: if the view it was shown in is
// destroyed, it goes with it).
#pragma once

#include <QPointer>
#include <QWidget>

class AnimationImageView;
namespace trimbly {
class AnimationClock;
}
class CustomLabel;
class QLabel;

class ZVProgressHUD : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kContentWidth = 242;

    explicit ZVProgressHUD(trimbly::AnimationClock& clock, QWidget* parent = nullptr);

    // Covers `parent` and shows the message: under the spinning icon while work
    // is under way (no `iconName`), or, for an outcome, after the small status
    // icon `iconName` names, with the spinner stopped and hidden. With a
    // positive `seconds` it dismisses itself after that time.
    void show(const QString& message, QWidget* parent, const QString& iconName = {}, double seconds = 0);
    // Stops the icon, drops the pending dismissal and takes the HUD out of its
    // view; posted to the main loop, so it takes effect after the current work.
    void dismissView();

    QWidget* contentView() const { return m_contentView; }
    AnimationImageView* topIcon() const { return m_topIcon; }
    QLabel* contentIcon() const { return m_contentIcon; }
    CustomLabel* contentLabel() const { return m_contentLabel; }
    bool hasDismissTimer() const { return m_dismissTimer != 0; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void placeContent();

    QPointer<trimbly::AnimationClock> m_clock;

    QWidget* m_contentView = nullptr;
    AnimationImageView* m_topIcon = nullptr;
    QLabel* m_contentIcon = nullptr;
    CustomLabel* m_contentLabel = nullptr;
    int m_dismissTimer = 0;
};
