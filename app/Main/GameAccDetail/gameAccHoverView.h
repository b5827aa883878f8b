// A view that knows whether the pointer is over it: `hover` follows the
// pointer's entering and leaving, `hoverStateCallback` hears each change, and
// a left click inside it (press and release) emits `clicked`.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>

class GameAccHoverView : public QWidget {
    Q_OBJECT
  public:
    explicit GameAccHoverView(QWidget* parent = nullptr);

    bool hover() const { return m_hover; }
    std::function<void(bool)> hoverStateCallback;

    // A filled background with rounded corners that clip the content.
    void setBackground(const QColor& color, double cornerRadius);
    QColor background() const { return m_background; }
    double cornerRadius() const { return m_cornerRadius; }

  signals:
    void clicked();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool m_hover = false;
    bool m_pressed = false;
    QColor m_background = Qt::transparent;
    double m_cornerRadius = 0;
};
