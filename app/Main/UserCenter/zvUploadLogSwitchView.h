// An animated on/off switch built in code: a rounded track, a square knob
// that slides from the left edge to the right, and a small "on" image that
// fades in. A click anywhere toggles it and reports the new state.
#pragma once

#include "Common/layerAnimation.h"
#include "Common/layerView.h"

#include <QPointer>
#include <QWidget>
#include <functional>

namespace trimbly {

class ZVUploadLogSwitchView : public QWidget {
    Q_OBJECT
  public:
    // Its animations run on `clock`.
    ZVUploadLogSwitchView(AnimationClock& clock, const QRect& frame, QWidget* parent = nullptr);

    bool isOpen = false;
    // The knob's side: the switch's height at creation minus 6.
    const qreal swithPointWidth;
    std::function<void(bool)> switchChangeBlock;

    static QColor offColor();
    static QColor onColor() { return QColor(52, 209, 120); }

    void viewClicked();

    LayerView* backgroundView() const { return m_background; }
    LayerView* knobView() const { return m_knob; }
    LayerView* openImageView() const { return m_openImage; }
    const LayerAnimator& animator() const { return m_animator; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    const int m_createdHeight;
    QPointer<LayerView> m_background;
    QPointer<LayerView> m_knob;
    QPointer<LayerView> m_openImage;
    LayerAnimator m_animator;
};

}  // namespace trimbly
