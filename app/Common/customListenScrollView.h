// A view that reports each wheel event to its owner, then lets it go on up to
// its parents: `scrollWheelCallBack`(mainly horizontal, dx, dy).
#pragma once

#include <QWidget>

#include <functional>

class CustomListenScrollView : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

    std::function<void(bool, double, double)> scrollWheelCallBack;

    // The scrolling deltas of a wheel event: its pixel deltas when the device
    // gives them, else its angle in degrees.
    static QPointF scrollingDeltas(const QWheelEvent* event);

  protected:
    void wheelEvent(QWheelEvent* event) override;
};
