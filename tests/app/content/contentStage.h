#pragma once

// A dark page (the app's game-page background) that hosts one content view at
// a fixed size, shown, and the manual animation clock the views are handed.
#include <QApplication>
#include <QCursor>
#include <QTest>
#include <QWidget>

#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "tests/app/support/widgetPicture.h"

namespace contentTest {

struct InstalledClock {
    trimbly::ManualAnimationClock clock{500.0};
};

class Page : public QWidget {
  public:
    static constexpr int kPadding = 16;
    Page() {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(20, 20, 20));
        setPalette(palette);
    }
    // Puts `child` at the padding with that size and shows the page.
    void host(QWidget* child, QSize size) {
        child->setParent(this);
        child->setGeometry(kPadding, kPadding, size.width(), size.height());
        resize(size.width() + 2 * kPadding, size.height() + 2 * kPadding);
        show();
        child->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
        QApplication::processEvents();
    }
    void picture(const QString& name) {
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        ASSERT_FALSE(trimblytest::writePicture(*this, "content-" + name).isEmpty());
    }
};

// Moves the real pointer into (or out of) a widget: the window system's
// enter and leave reach it as they do in the app.
inline void pointerOver(QWidget* widget, QPoint at) {
    // The cursor too: Qt asks it where the pointer is when a widget under it
    // goes away.
    QCursor::setPos(widget->mapToGlobal(at));
    QTest::mouseMove(widget, at);
    QApplication::processEvents();
}

}  // namespace contentTest
