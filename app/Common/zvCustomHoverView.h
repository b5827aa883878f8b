// A view that tells when the pointer enters and leaves it: `hover` follows the
// pointer, and `hoverStateCallback` (set by the owner) hears each change. Like a
// tracking area that is active only in the key window, crossings are reported
// only while the view's window is the active one; leaving is always reported
// after an entry, so `hover` never stays set.
#pragma once

#include <QWidget>

#include <functional>

class ZVCustomHoverView : public QWidget {
    Q_OBJECT
  public:
    explicit ZVCustomHoverView(QWidget* parent = nullptr);

    bool hover = false;
    std::function<void(bool)> hoverStateCallback;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};
