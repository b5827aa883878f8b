// Pictures of widgets written by the widget tests: one PNG per widget and
// state, named "<group>-<widget>-<state>.png", in the folder that
// TRIMBLY_PICTURE_DIR names (default: "pictures" under the test's working
// directory). The contact sheet in docs/ is made from that folder.
#pragma once

#include <QColor>
#include <QString>

class QWidget;

namespace trimblytest {

// The folder pictures go to, created on first use.
QString pictureDir();

// Grabs the widget as it is drawn now and writes it as "<name>.png"; answers
// the file's path, or an empty text when it could not be written.
QString writePicture(QWidget& widget, const QString& name);

// Draws the widget, with `margin` points around it, over `backdrop`: the colour
// of the window or panel it sits on in the app, so that a widget with clear or
// translucent parts is seen as the user sees it, never over the white of an
// empty picture. Answers the file's path, or an empty text.
QString writePictureOn(QWidget& widget, const QColor& backdrop, const QString& name, int margin = 16);

}  // namespace trimblytest
