// Colours from hexadecimal RRGGBB texts, and recolouring a button's title.
#pragma once

#include <QColor>
#include <QString>

class QAbstractButton;

// The colour of an RRGGBB text (either case, with or without one leading "#",
// white space around it ignored) with the caller's alpha (0 to 1). Reading stops
// at the first character that is no hexadecimal digit; only the low 24 bits of
// what was read count, and text without digits gives black.
QColor hexColor(const QString& text, double alpha);

// The same colour as a plain ARGB value, for painting code that wants one.
QRgb hexCGColor(const QString& text, double alpha);

// Recolours the whole title of the button, keeping its font and the rest of its
// look.
void setTitleColor(QAbstractButton* button, const QColor& color);
