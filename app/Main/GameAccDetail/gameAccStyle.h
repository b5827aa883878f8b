// Small drawing helpers shared by the game page's widgets: the fonts with
// their fall-backs and the read-only text fields.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QSize>
#include <QString>

class QLabel;
class QWidget;

class GameAccStyle {
  public:
    // #34D178, the green of the acceleration widgets.
    static QColor green(double alpha = 1.0);

    // The system font at `pixels` (one point of the layout is one pixel).
    static QFont systemFont(int pixels, bool bold = false);
    // The named family at `pixels`, else the bold system font of that size.
    static QFont namedFont(const QString& family, int pixels);

    // A label that reads like a plain text field: no frame, not editable, clear
    // background, the given font and colour, clicks passing through.
    static void makeTextField(QLabel* label, const QFont& font, const QColor& color);

    // Sets a widget's whole opacity (1 removes the effect).
    static void setAlpha(QWidget* widget, double alpha);
    static double alpha(const QWidget* widget);
};
