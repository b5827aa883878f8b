// A top-level window without a title bar that still becomes the key and the
// main window (it takes keyboard focus and activates when clicked). Its
// background is clear unless a child draws one; with movableByWindowBackground
// it can be dragged by any point that no child takes.
#pragma once

#include <QPoint>
#include <QWidget>

namespace trimbly {

class ZVNoTitleBarBaseWindow : public QWidget {
    Q_OBJECT
  public:
    explicit ZVNoTitleBarBaseWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }

    bool movableByWindowBackground() const { return m_movable; }
    void setMovableByWindowBackground(bool movable) { m_movable = movable; }

  signals:
    // Sent as the window closes, before it is hidden.
    void windowWillClose();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool m_movable = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

}  // namespace trimbly
