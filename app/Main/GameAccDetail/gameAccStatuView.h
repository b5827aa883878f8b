// A plain container of the game page's layout; it draws and behaves exactly
// as a bare widget.
#pragma once

#include <QWidget>

class GameAccStatuView : public QWidget {
    Q_OBJECT
  public:
    explicit GameAccStatuView(QWidget* parent = nullptr);
    ~GameAccStatuView() override;
};
