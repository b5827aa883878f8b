// The app's named images, in one table. A name is looked up as
// ":/images/<name>.png" in the app's resources first; every name a screen asks
// for is also drawn here, so the app shows each of them without picture files.
// An unknown name gives a null pixmap and one warning in the log.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

namespace trimbly {

// The image of that name at its natural size (device pixel ratio 2 for the
// drawn ones), or a null pixmap when no image has that name.
QPixmap appImage(const QString& name);

// The image drawn to fill `size` points (device pixel ratio 2), for the views
// that show it larger or smaller than its natural size.
QPixmap appImage(const QString& name, const QSize& size);

// Whether the table knows the name, and every name it draws.
bool hasAppImage(const QString& name);
QStringList appImageNames();

// A transparent pixmap of width × height points at device pixel ratio 2,
// the canvas every drawn image starts from.
QPixmap drawingCanvas(qreal width, qreal height);

}  // namespace trimbly
