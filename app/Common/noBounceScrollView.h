// A scroll view that never bounces: scrolled past either end it stops there,
// with no elastic overshoot in either direction.
#pragma once

#include <QScrollArea>

class NoBounceScrollView : public QScrollArea {
    Q_OBJECT
  public:
    explicit NoBounceScrollView(QWidget* parent = nullptr);
};
