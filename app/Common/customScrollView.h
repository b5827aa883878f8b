// A scroll view that chooses what the wheel does: with `strikeScroll` the event
// first goes to the view's parent (and on up, as far as someone takes it);
// with `scrollingEnable` it then scrolls this view. With neither, the wheel is
// swallowed.
#pragma once

#include <QScrollArea>

class QWheelEvent;

class CustomScrollView : public QScrollArea {
    Q_OBJECT
  public:
    explicit CustomScrollView(QWidget* parent = nullptr);

    bool scrollingEnable = true;
    bool strikeScroll = false;

  protected:
    void wheelEvent(QWheelEvent* event) override;
};

// Hands a wheel event to the view's parent, then to its parents in turn until
// one takes it, with the position mapped into each. Answers whether one did.
bool scrollWheelOfSuperview(QWidget* view, const QWheelEvent* event);
