#pragma once

#include <QListView>

// A list of game tiles laid out as a wrapping grid (or one row), every cell
// the delegate's size: the view paints only what is visible, however many
// games the model holds. A wrapping grid's columns fill its width, under the
// overlay scroller.
class GameGridView : public QListView {
    Q_OBJECT
  public:
    explicit GameGridView(bool singleRow, QWidget* parent = nullptr);

  protected:
    void resizeEvent(QResizeEvent* event) override;
};
