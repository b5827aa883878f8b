/*
 * Renders a widget to a PNG in the pictures folder, either as it is or over a coloured backdrop
 * with a margin. Both writers grab the widget first and ask pictureDir() for the folder only once
 * there is something to save, so an empty grab leaves the disk untouched.
 */
#include "tests/app/support/widgetPicture.h"

#include <QDir>
#include <QImage>
#include <QPainter>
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
    // winId() is called for its side effect: it makes the native window of a widget that was never
    // shown.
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

QString writePictureOn(QWidget& widget, const QColor& backdrop, const QString& name, int margin) {
    widget.ensurePolished();
    // grab() draws the widget as the screen would, opacity effects included;
    // its clear parts then show the backdrop.
    const QPixmap drawn = widget.grab();
    if (drawn.isNull()) {
        return {};
    }
    // The size is in device-independent units: a 100x50 widget grabbed at ratio 2 is 200x100
    // pixels, yet with margin 16 the picture is 132x82, and drawPixmap() scales the grab to fit.
    QImage picture(drawn.deviceIndependentSize().toSize() + QSize(2 * margin, 2 * margin),
                   QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the fill has to come before any drawing.
    picture.fill(backdrop);
    {
        // The inner scope ends the painter before the picture is saved.
        QPainter painter(&picture);
        painter.drawPixmap(QPoint(margin, margin), drawn);
    }
    const QString path = QDir(pictureDir()).filePath(name + ".png");
    return picture.save(path, "PNG") ? path : QString();
}

}  // namespace trimblytest
