// A flat button that tells its owner when the pointer enters and leaves it,
// whether or not its window is active. It keeps no hover flag of its own. The
// keyboard's ring shows round it while Tab has brought the focus there.
#pragma once

#include <QPushButton>

#include <functional>

class CustomHoverButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CustomHoverButton(QWidget* parent = nullptr);
    explicit CustomHoverButton(const QString& title, QWidget* parent = nullptr);

    std::function<void(bool)> hoverStateCallback;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
