// The hover buttons and the aspect-fill image view, driven by real pointer
// events where the rule is about events, and drawn in each look.
#include "Common/aspectFillImageView.h"
#include "Common/dqHoverButton.h"
#include "Common/zvHoverButton.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QPainter>

using namespace trimbly;

namespace {

QPixmap solid(const QColor& colour, int w = 20, int h = 20) {
    QPixmap pixmap(w, h);
    pixmap.fill(colour);
    return pixmap;
}

void enter(QWidget& w) {
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&w, &event);
}
void leave(QWidget& w) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&w, &event);
}

}  // namespace

TEST(DQHoverButton, DefaultsAndLooksOnEnterAndLeave) {
    DQHoverButton button;
    EXPECT_EQ(button.normalBackColor, QColor(15, 186, 129, 222));
    EXPECT_EQ(button.hoverBackColor, QColor(15, 186, 129, 153));
    EXPECT_EQ(button.normalBoardColor, QColor(Qt::transparent));
    EXPECT_EQ(DQHoverButton::kTrackingOptions, 49);
    button.resize(120, 36);
    button.setCornerRadius(10);
    button.setTitle(QStringLiteral("Accelerate"));
    button.setLayerBackgroundColor(button.normalBackColor);
    button.hoverTitleColor = QColor(20, 20, 20);
    button.normalTitleColor = QColor(Qt::white);
    button.hoverBoardColor = QColor(255, 0, 0);
    std::vector<bool> reported;
    button.hoverStateCallback = [&](bool in) { reported.push_back(in); };
    trimblytest::writePicture(button, "dialogs-dqHoverButton-normal");

    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), button.hoverBackColor);
    EXPECT_EQ(button.titleColor(), QColor(20, 20, 20));
    EXPECT_EQ(button.borderWidth(), 1);
    EXPECT_EQ(button.borderColor(), QColor(255, 0, 0));
    EXPECT_EQ(button.title(), QStringLiteral("Accelerate"));
    trimblytest::writePicture(button, "dialogs-dqHoverButton-hover");

    leave(button);
    EXPECT_EQ(button.layerBackgroundColor(), button.normalBackColor);
    EXPECT_EQ(button.titleColor(), QColor(Qt::white));
    // Leaving always sets the border, clear by default.
    EXPECT_EQ(button.borderWidth(), 1);
    EXPECT_EQ(button.borderColor(), QColor(Qt::transparent));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST(DQHoverButton, ImagesSwapOnlyWhenBothAreSet) {
    DQHoverButton button;
    button.resize(40, 40);
    button.setLayerBackgroundColor(QColor(1, 2, 3));
    button.hoverImage = solid(Qt::red);
    enter(button);
    // Only the hover image: the background swaps, the image stays.
    EXPECT_TRUE(button.image().isNull());
    EXPECT_EQ(button.layerBackgroundColor(), button.hoverBackColor);

    button.normalImage = solid(Qt::blue);
    button.setLayerBackgroundColor(QColor(1, 2, 3));
    enter(button);
    EXPECT_EQ(button.image().toImage().pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(button.layerBackgroundColor(), QColor(1, 2, 3));
    leave(button);
    EXPECT_EQ(button.image().toImage().pixelColor(0, 0), QColor(Qt::blue));
}

TEST(DQHoverButton, DisabledIgnoresThePointerUnlessHoverIsForced) {
    DQHoverButton button;
    button.resize(100, 30);
    button.setTitle(QStringLiteral("Upload"));
    button.setLayerBackgroundColor(button.normalBackColor);
    button.setEnabled(false);
    int calls = 0;
    button.hoverStateCallback = [&](bool) { ++calls; };
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), button.normalBackColor);
    EXPECT_EQ(calls, 0);
    trimblytest::writePicture(button, "dialogs-dqHoverButton-disabled");

    button.disableHover = true;
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), button.hoverBackColor);
    EXPECT_EQ(calls, 1);
}

TEST(ZVHoverButton, OnlySetLooksChangeAndTranslucentIgnoresThePointer) {
    ZVHoverButton button;
    button.resize(120, 36);
    button.setCornerRadius(18);
    button.setTitle(QStringLiteral("Start"));
    // Nothing set: entering changes nothing but still reports.
    std::vector<bool> reported;
    button.hoverStateCallback = [&](bool in) { reported.push_back(in); };
    button.setLayerBackgroundColor(QColor(9, 9, 9));
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(9, 9, 9));
    EXPECT_EQ(button.borderWidth(), 0);
    leave(button);
    EXPECT_EQ(button.borderWidth(), 0);  // no normal border colour: untouched
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));

    button.hoverBackColor = QColor(117, 127, 245);
    button.normalBackColor = QColor(70, 80, 240);
    button.hoverImage = solid(Qt::green, 12, 12);
    button.hoverBoardColor = QColor(255, 255, 255);
    button.setLayerBackgroundColor(*button.normalBackColor);
    trimblytest::writePicture(button, "dialogs-zvHoverButton-normal");
    enter(button);
    // Image and background swap independently.
    EXPECT_FALSE(button.image().isNull());
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));
    EXPECT_EQ(button.borderColor(), QColor(255, 255, 255));
    trimblytest::writePicture(button, "dialogs-zvHoverButton-hover");
    leave(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(70, 80, 240));

    button.setAlphaValue(0.5);
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(70, 80, 240));
    trimblytest::writePicture(button, "dialogs-zvHoverButton-translucent");
    button.disableHover = true;
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));

    button.disableHover = false;
    button.setAlphaValue(1);
    button.setEnabled(false);
    leave(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));
    trimblytest::writePicture(button, "dialogs-zvHoverButton-disabled");
}

TEST(AspectFillImageView, CoverFitAndBottom) {
    struct Case {
        const char* name;
        bool fit, bottom;
        QRectF expected;  // y from the bottom edge
    };
    const Case cases[] = {
        {"cover", false, false, QRectF(0, -25, 100, 100)},
        {"fit", true, false, QRectF(25, 0, 50, 50)},
        {"bottom", false, true, QRectF(0, 0, 100, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AspectFillImageView::drawRect(QSizeF(50, 50), QSizeF(100, 50), c.fit, c.bottom),
                  c.expected);
    }

    // Drawn: a 50 x 50 image, top half red, bottom half blue, in 100 x 50.
    QPixmap image(50, 50);
    image.fill(Qt::blue);
    {
        QPainter p(&image);
        p.fillRect(0, 0, 50, 25, Qt::red);
    }
    AspectFillImageView view;
    view.resize(100, 50);
    view.setImage(image);
    // Cover: centred, the middle line of the image at the middle of the view.
    QImage drawn = view.grab().toImage();
    EXPECT_EQ(drawn.pixelColor(50, 10), QColor(Qt::red));
    EXPECT_EQ(drawn.pixelColor(50, 40), QColor(Qt::blue));
    trimblytest::writePicture(view, "dialogs-aspectFillImageView-cover");
    // Bottom: the image's bottom edge on the view's, so only its lower half
    // (blue) shows.
    view.isBottom = true;
    drawn = view.grab().toImage();
    EXPECT_EQ(drawn.pixelColor(50, 5), QColor(Qt::blue));
    EXPECT_EQ(drawn.pixelColor(50, 45), QColor(Qt::blue));
    trimblytest::writePicture(view, "dialogs-aspectFillImageView-bottom");
    // Fit: 50 x 50 at x 25, nothing drawn at the sides.
    view.isBottom = false;
    view.isFit = true;
    drawn = view.grab().toImage();
    EXPECT_EQ(drawn.pixelColor(30, 10), QColor(Qt::red));
    EXPECT_NE(drawn.pixelColor(10, 10), QColor(Qt::red));
    EXPECT_NE(drawn.pixelColor(10, 40), QColor(Qt::blue));
    trimblytest::writePicture(view, "dialogs-aspectFillImageView-fit");
}
