// An image view that moves its window when the image is dragged.
#pragma once

#include <QLabel>
#include <QPoint>

class JXBaseImageView : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

    static bool mouseDownCanMoveWindow() { return true; }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool m_dragging = false;
    QPoint m_pressGlobal;
    QPoint m_windowStart;
};
