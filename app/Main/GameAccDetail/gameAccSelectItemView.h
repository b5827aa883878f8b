// The zone or node selector of the game page: one line showing the chosen
// zone or node in white (cut at the tail, whole in the tooltip) or a grey
// placeholder; every mouse press reaches `clickBlock`.
#pragma once

#include "Common/zvCustomHoverView.h"

#include <QLabel>

#include <functional>

// A one-line label that cuts its text at the tail to fit its width.
class GameAccElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit GameAccElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    QString fullText() const { return m_fullText; }
    // The text as it shows at the current width.
    QString shownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_fullText;
};

class GameAccSelectItemView : public ZVCustomHoverView {
    Q_OBJECT
  public:
    // Where the label sits: on the leading edge with 12 to spare at the
    // trailing one (zones), or 12 in from the leading edge up to the trailing
    // one (nodes).
    enum class Placement { Zone, Node };
    static constexpr int kInset = 12;
    static QColor placeholderColor() { return {157, 157, 158}; }

    explicit GameAccSelectItemView(QWidget* parent = nullptr);

    bool isEnabled = true;
    std::function<void()> clickBlock;

    GameAccElidedLabel* contentLabel() const { return m_contentLabel; }
    void setPlacement(Placement placement);
    Placement placement() const { return m_placement; }

    void setContent(const QString& placeholder, const QString& value);
    // The keyboard's and the bus's press: the same as a click.
    void press() override;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    GameAccElidedLabel* m_contentLabel = nullptr;
    Placement m_placement = Placement::Zone;

    void layoutLabel();
};
