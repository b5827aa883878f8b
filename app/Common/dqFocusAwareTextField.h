// A text field that tells its owner when it takes focus (onFocus, also when
// focus is then refused), when the user changes its text (textDidChange, once
// per change) and when editing ends (onUnfocus: focus left the field, or
// Return). Each action does nothing until the owner sets it. The caret is drawn
// in 70, 80, 240.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <functional>

namespace trimbly {

class DQFocusAwareTextField : public QLineEdit {
    Q_OBJECT
  public:
    explicit DQFocusAwareTextField(QWidget* parent = nullptr);

    std::function<void()> onFocus = [] {};
    std::function<void()> onUnfocus = [] {};
    std::function<void()> textDidChange = [] {};

    static QColor caretColor() { return QColor(70, 80, 240); }
    // The caret's colour once the field has had focus (invalid before).
    QColor insertionPointColor() const { return m_insertionPointColor; }
    // Where the caret is drawn now.
    QRect caretRect() const;

  protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor m_insertionPointColor;
    bool m_firstResponder = false;
};

}  // namespace trimbly
