// The app's named images. A name is looked up as ":/images/<name>.png" in the
// app's resources; the images the dialogs name are also drawn here, so a
// build without the picture files still shows them.
#pragma once

#include <QPixmap>
#include <QString>

namespace trimbly {

// The image of that name at its natural size (device pixel ratio 2 for the
// drawn ones), or a null pixmap when no image has that name.
QPixmap appImage(const QString& name);

// A transparent pixmap of width × height points at device pixel ratio 2,
// the canvas every drawn image starts from.
QPixmap drawingCanvas(qreal width, qreal height);

}  // namespace trimbly
