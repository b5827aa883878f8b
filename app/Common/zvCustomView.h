// A view that swallows presses: a click on it goes no further up the chain of
// parents.
#pragma once

#include <QWidget>

class ZVCustomView : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};
