// Small pieces the app's own windows share: a text label in a colour, the
// round-cornered close button with its hover image.
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

#include "Common/dqHoverButton.h"

namespace trimbly {

QLabel* styledLabel(const QString& text, int pixelSize, QFont::Weight weight, const QString& colour,
                    QWidget* parent);
// A button that is an image alone, with its hover image, its accessible name
// (and tool tip) and a place in the keyboard's order.
DQHoverButton* imageButton(const QString& normal, const QString& hover, const QString& name, QSize size,
                           QWidget* parent);
// A 24 x 24 close button ("icon_common_close_normal", "_hover" under the pointer).
DQHoverButton* closeIconButton(QWidget* parent);

}  // namespace trimbly
