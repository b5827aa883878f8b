// A scroll view that lets its parent see every wheel event before it scrolls
// itself, and that takes no pointer at all (neither itself nor its rows) while
// `isUserInterface` is false.
#pragma once

#include <QScrollArea>

class CustomListenScrollContainerView : public QScrollArea {
    Q_OBJECT
  public:
    explicit CustomListenScrollContainerView(QWidget* parent = nullptr);

    bool isUserInterface() const { return m_isUserInterface; }
    void setIsUserInterface(bool on);

  protected:
    void wheelEvent(QWheelEvent* event) override;

  private:
    bool m_isUserInterface = true;
};
