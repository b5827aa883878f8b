#pragma once

#include <QListView>

// A list of game tiles laid out as a wrapping grid (or one row), every cell
// the delegate's size: with uniform sizes the view lays out and paints only
// what is visible, however many games the model holds.
class GameGridView : public QListView {
    Q_OBJECT
  public:
    explicit GameGridView(bool singleRow, QWidget* parent = nullptr);
};
