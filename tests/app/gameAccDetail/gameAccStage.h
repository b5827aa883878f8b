// The game page's own background behind a widget, so its white texts and
// translucent panels show in their pictures as they do in the app.
#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "Common/appStyle.h"
#include "tests/app/support/widgetPicture.h"

namespace gameacctest {

class Stage : public QWidget {
  public:
    static constexpr int kPadding = 16;

    // Puts `child` at the padding and sizes the stage around it.
    explicit Stage(QWidget* child, QColor color = trimbly::appColor(trimbly::AppStyle::Role::background)) {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, color);
        setPalette(palette);
        child->setParent(this);
        child->move(kPadding, kPadding);
        child->show();
        resize(child->width() + 2 * kPadding, child->height() + 2 * kPadding);
    }

    // Runs what was posted to the main thread, then writes the picture.
    void picture(const QString& widget, const QString& state) {
        QApplication::processEvents();
        QApplication::sendPostedEvents();
        ASSERT_FALSE(trimblytest::writePicture(*this, "gameAcc-" + widget + "-" + state).isEmpty());
    }
};

// The widget as drawn now, one pixel per point.
inline QImage grabImage(QWidget& widget) {
    QApplication::sendPostedEvents();
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Runs the work posted to the main thread.
inline void runPosted() {
    QApplication::sendPostedEvents();
    QApplication::processEvents();
}

}  // namespace gameacctest
