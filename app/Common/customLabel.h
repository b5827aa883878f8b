// A label that never takes the pointer: presses, moves and the wheel go to
// whatever lies beneath it. Borderless, not editable, on a clear background.
#pragma once

#include <QLabel>

class CustomLabel : public QLabel {
    Q_OBJECT
  public:
    explicit CustomLabel(QWidget* parent = nullptr);
    explicit CustomLabel(const QString& text, QWidget* parent = nullptr);

    // The text colour (the label's foreground in every state).
    void setTextColor(const QColor& color);
    QColor textColor() const;
};
