#include "tests/app/support/widgetPicture.h"

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace trimblytest {

QString pictureDir() {
    QString dir = qEnvironmentVariable("TRIMBLY_PICTURE_DIR");
    if (dir.isEmpty()) {
        dir = QDir::current().filePath("pictures");
    }
    QDir().mkpath(dir);
    return dir;
}

QString writePicture(QWidget& widget, const QString& name) {
    widget.ensurePolished();
    if (!widget.testAttribute(Qt::WA_WState_Created)) {
        widget.winId();
    }
    const QPixmap picture = widget.grab();
    if (picture.isNull()) {
        return {};
    }
    const QString path = QDir(pictureDir()).filePath(name + ".png");
    return picture.save(path, "PNG") ? path : QString();
}

}  // namespace trimblytest
