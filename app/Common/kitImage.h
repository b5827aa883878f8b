// Named images of the widget kit. A name is looked up among the app's image
// resources (":/Images/<name>.png"); the kit's own status icons are drawn when
// no such file exists. An unknown name gives a null pixmap.
#pragma once

#include <QPixmap>
#include <QString>

QPixmap kitImage(const QString& name, int size = 24);
