// A view that tells when the pointer enters and leaves it: `hover` follows the
// pointer, and `hoverStateCallback` (set by the owner) hears each change. Like a
// tracking area that is active only in the key window, crossings are reported
// only while the view's window is the active one; leaving is always reported
// after an entry, so `hover` never stays set. A left press and release inside
// it emits `clicked`. It draws like a layer: clear unless its owner gives it a
// background colour, corner radius or border.
#pragma once

#include "Common/layerView.h"

#include <functional>

class ZVCustomHoverView : public trimbly::LayerView {
    Q_OBJECT
  public:
    explicit ZVCustomHoverView(QWidget* parent = nullptr);

    bool hover = false;
    std::function<void(bool)> hoverStateCallback;

  signals:
    void clicked();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool m_pressed = false;
};
