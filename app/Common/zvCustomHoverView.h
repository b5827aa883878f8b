// A view that tells when the pointer enters and leaves it: `hover` follows the
// pointer, and `hoverStateCallback` (set by the owner) hears each change. Like a
// tracking area that is active only in the key window, crossings are reported
// only while the view's window is the active one; leaving is always reported
// after an entry, so `hover` never stays set. A left press and release inside
// it emits `clicked`. A view someone listens to for clicks is a button to the
// keyboard and the accessibility bus: Tab reaches it (with a ring drawn round
// it), Space, Return and Enter press it, and the bus names it by its
// accessible name or else by the texts it shows. It draws like a layer: clear
// unless its owner gives it a background colour, corner radius or border.
#pragma once

#include "Common/layerView.h"

#include <functional>

class ZVCustomHoverView : public trimbly::LayerView {
    Q_OBJECT
  public:
    explicit ZVCustomHoverView(QWidget* parent = nullptr);

    bool hover = false;
    std::function<void(bool)> hoverStateCallback;

    // Whether a click does something (someone listens to `clicked`, or a
    // subclass acts on the press itself and says so).
    bool isPressable() const { return m_pressable; }
    void setPressable(bool pressable);
    // What the keyboard and the bus do to press it: emit `clicked`.
    virtual void press();
    // The name the bus gives it: its accessible name, else its labels' texts.
    QString pressableName() const;

  signals:
    void clicked();

  protected:
    void connectNotify(const QMetaMethod& signal) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool m_pressed = false;
    bool m_pressable = false;
};
