// The one toast: a rounded dark panel with an optional status icon and one
// line of text, centred in a view for a while and then removed. Showing it
// again while it is up replaces its text, icon and colour, moves it to the new
// view and starts its time again; there is no queue of messages.
#pragma once

#include "Common/layerView.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class CustomLabel;
class QLabel;
namespace trimbly {
class AnimationClock;
class Toasts;
}  // namespace trimbly

class KWToastView : public trimbly::LayerView {
    Q_OBJECT
  public:
    // Made by the app's Toasts, on its clock.
    explicit KWToastView(trimbly::AnimationClock& clock);

    void dismiss();

    double duration = 2.0;
    QLabel* statusIcon() const { return m_statusIcon; }
    CustomLabel* contentLabel() const { return m_contentLabel; }
    bool hasTimer() const { return m_timer != 0; }

    QSize sizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class trimbly::Toasts;
    void setupUI();
    void placeInSuperview();

    QPointer<trimbly::AnimationClock> m_clock;
    QLabel* m_statusIcon = nullptr;
    CustomLabel* m_contentLabel = nullptr;
    QWidget* m_stack = nullptr;
    int m_timer = 0;
};

namespace trimbly {

// The app's one toast, made once by main() (and by each test) and handed to
// the screens in their UiKit: it shows the KWToastView, made on first use
// and again when the view it was in has gone, and runs its time on the clock.
class Toasts : public QObject {
    Q_OBJECT
  public:
    explicit Toasts(AnimationClock& clock, QObject* parent = nullptr);
    ~Toasts() override;

    // The toast now, none before the first show or once its view has gone.
    KWToastView* existing() const { return m_toast; }

    // Where a toast goes when the caller gives no view; set by the main window.
    QWidget* defaultParentView() const { return m_defaultParentView; }
    void setDefaultParentView(QWidget* view) { m_defaultParentView = view; }

    // Shows the text in `parent`, else in the default view, else where the
    // toast already is, else in the window that is active now; without any of
    // them it is not shown. It removes itself after `duration` seconds.
    void show(const QString& text, const QString& icon = {}, const QColor& textColor = Qt::white,
              QWidget* parent = nullptr, double duration = 2.0);

  private:
    QPointer<AnimationClock> m_clock;
    QPointer<KWToastView> m_toast;
    QPointer<QWidget> m_defaultParentView;
};

}  // namespace trimbly
