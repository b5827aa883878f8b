// The start progress of the game page: a title at the top left, the
// percentage at the top right and the gradient bar along the bottom.
#pragma once

#include <QWidget>

class QLabel;
class GameAccProgressLineView;

class GameAccProgressView : public QWidget {
    Q_OBJECT
  public:
    // The bar's size.
    static constexpr int kBarWidth = 316;
    static constexpr int kBarHeight = 6;

    explicit GameAccProgressView(QWidget* parent = nullptr);
    explicit GameAccProgressView(const QRect& frame, QWidget* parent = nullptr);

    // The percentage as text and as the bar's fill; 99 fills the bar whole.
    void setProgress(int percent);
    // The title and bar colours of a multi-link acceleration or a plain one.
    void setMultiLink(bool multiLink);

    QLabel* titleLabel();
    QLabel* valueLabel();
    GameAccProgressLineView* progressView();

    QSize sizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QLabel* m_titleLabel = nullptr;
    QLabel* m_valueLabel = nullptr;
    GameAccProgressLineView* m_progressView = nullptr;

    void build();
    void layoutParts();
};
