// The hover buttons and the aspect-fill image view, driven by real pointer
// events where the rule is about events, and drawn in each look.
#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/aspectFillImageView.h"
#include "Common/dqHoverButton.h"
#include "Common/zvHoverButton.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QPainter>

using namespace trimbly;
using Role = AppStyle::Role;

namespace {

// Sends enter and leave events to the two hover button classes and reads back colour, border,
// image and callback, then checks where the aspect-fill view puts its image. The events go through
// sendEvent, which runs the handler before it returns, so the new look can be read on the next
// line without an event loop. DQHoverButton starts with hover colours of its own, while
// ZVHoverButton leaves a look alone until it has been set. Single-colour pixmaps let one pixel
// tell which image is shown.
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
    // The same green as the normal look with less alpha: 222 of 255 is about 87 percent, 153 is 60
    // percent.
    EXPECT_EQ(button.hoverBackColor, QColor(15, 186, 129, 153));
    EXPECT_EQ(button.normalBoardColor, QColor(Qt::transparent));
    EXPECT_EQ(DQHoverButton::kTrackingOptions, 49);
    button.resize(120, 36);
    button.setCornerRadius(10);
    button.setTitle(QStringLiteral("Accelerate"));
    // The background in use is a separate value from the two looks, so the starting state is set
    // by hand. The events then swap between the looks.
    button.setLayerBackgroundColor(button.normalBackColor);
    button.hoverTitleColor = appColor(Role::text, 0.8);
    button.normalTitleColor = QColor(Qt::white);
    button.hoverBoardColor = appColor(Role::success);
    std::vector<bool> reported;
    button.hoverStateCallback = [&](bool in) { reported.push_back(in); };
    // On the dialog panel it sits on.
    trimblytest::writePictureOn(button, appColor(Role::panel), "dialogs-dqHoverButton-normal");

    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), button.hoverBackColor);
    EXPECT_EQ(button.titleColor(), appColor(Role::text, 0.8));
    // Entering sets a width along with the hover border colour; the colour alone would not draw
    // anything.
    EXPECT_EQ(button.borderWidth(), 1);
    EXPECT_EQ(button.borderColor(), appColor(Role::success));
    EXPECT_EQ(button.title(), QStringLiteral("Accelerate"));
    trimblytest::writePictureOn(button, appColor(Role::panel), "dialogs-dqHoverButton-hover");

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
    // A colour belonging to neither look, so any swap of the background can be told from no swap.
    button.setLayerBackgroundColor(QColor(1, 2, 3));
    button.hoverImage = solid(Qt::red);
    enter(button);
    // Only the hover image: the background swaps, the image stays.
    EXPECT_TRUE(button.image().isNull());
    EXPECT_EQ(button.layerBackgroundColor(), button.hoverBackColor);

    button.normalImage = solid(Qt::blue);
    // Put back to the marker, because the enter above replaced it with the hover colour.
    button.setLayerBackgroundColor(QColor(1, 2, 3));
    enter(button);
    EXPECT_EQ(button.image().toImage().pixelColor(0, 0), QColor(Qt::red));
    // With both images set the pictures carry the hover effect, and the background is left
    // untouched.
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
    // A disabled button keeps its look and does not report to the callback either.
    EXPECT_EQ(calls, 0);
    trimblytest::writePictureOn(button, appColor(Role::panel), "dialogs-dqHoverButton-disabled");

    // Despite its name, setting this makes the hover look apply to a disabled button, and the
    // callback runs again.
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
    // A marker colour: as no look has been set, it must survive both entering and leaving.
    button.setLayerBackgroundColor(QColor(9, 9, 9));
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(9, 9, 9));
    EXPECT_EQ(button.borderWidth(), 0);
    leave(button);
    EXPECT_EQ(button.borderWidth(), 0);  // no normal border colour: untouched
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));

    // The game page's start button: accent, lighter under the pointer.
    button.hoverBackColor = QColor(117, 127, 245);
    button.normalBackColor = QColor(70, 80, 240);
    button.hoverBoardColor = QColor(255, 255, 255);
    // The looks are optional values here, hence the dereference; it is valid because the colour
    // was assigned just above.
    button.setLayerBackgroundColor(*button.normalBackColor);
    const QColor page = appColor(Role::background);
    trimblytest::writePictureOn(button, page, "dialogs-zvHoverButton-normal");
    enter(button);
    EXPECT_TRUE(button.image().isNull());  // no image set: none appears
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));
    EXPECT_EQ(button.borderColor(), QColor(255, 255, 255));
    trimblytest::writePictureOn(button, page, "dialogs-zvHoverButton-hover");
    leave(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(70, 80, 240));

    // A button at half opacity ignores the pointer although it is enabled, so the background stays
    // at the normal colour.
    button.setAlphaValue(0.5);
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(70, 80, 240));
    trimblytest::writePictureOn(button, page, "dialogs-zvHoverButton-translucent");
    // The same flag as on DQHoverButton: it lets the hover look through in spite of the
    // translucency.
    button.disableHover = true;
    enter(button);
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));

    button.disableHover = false;
    button.setAlphaValue(1);
    button.setEnabled(false);
    leave(button);
    // Still the hover colour from the forced enter. The disabled button ignored the leave, which
    // would otherwise have restored the normal colour.
    EXPECT_EQ(button.layerBackgroundColor(), QColor(117, 127, 245));
    trimblytest::writePictureOn(button, page, "dialogs-zvHoverButton-disabled");

    // A close button has images only: they swap, its clear background stays.
    ZVHoverButton close;
    close.resize(16, 16);
    close.normalImage = appImage(QStringLiteral("icon_common_close_normal"));
    close.hoverImage = appImage(QStringLiteral("icon_common_close_hover"));
    close.setImage(*close.normalImage);
    close.setLayerBackgroundColor(Qt::transparent);
    enter(close);
    // Compared as images, so the pixels are matched rather than the pixmap handles.
    EXPECT_EQ(close.image().toImage(), close.hoverImage->toImage());
    EXPECT_EQ(close.layerBackgroundColor(), QColor(Qt::transparent));
    leave(close);
    EXPECT_EQ(close.image().toImage(), close.normalImage->toImage());
}

TEST(AspectFillImageView, CoverFitAndBottom) {
    struct Case {
        const char* name;
        bool fit, bottom;
        QRectF expected;  // y from the bottom edge
    };
    // A 50 x 50 image in a 100 x 50 view. Cover takes the larger scale, 100 / 50 = 2, giving 100 x
    // 100; the 50 too many are split, so y is -25. Fit takes the smaller scale, 1, and centres the
    // 50 width at x 25. Bottom scales like cover but starts at y 0, so the excess is cut off at
    // the top.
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

    // Drawn: a 50 x 50 banner, the accent over the green, in 100 x 50, on the
    // page it backs.
    const QColor upper = appColor(Role::accent), lower = appColor(Role::success);
    QPixmap image(50, 50);
    image.fill(lower);
    {
        QPainter p(&image);
        p.fillRect(0, 0, 50, 25, upper);
    }
    AspectFillImageView view;
    view.resize(100, 50);
    view.setImage(image);
    const QColor page = appColor(Role::background);
    // Cover: centred, the middle line of the image at the middle of the view.
    QImage drawn = view.grab().toImage();
    // Traced back through the scale of 2 and the 25 cut off at the top: view row 10 is image row
    // 17, in the upper half, and view row 40 is image row 32, in the lower.
    EXPECT_EQ(drawn.pixelColor(50, 10), upper);
    EXPECT_EQ(drawn.pixelColor(50, 40), lower);
    trimblytest::writePictureOn(view, page, "dialogs-aspectFillImageView-cover");
    // Bottom: the image's bottom edge on the view's, so only its lower half
    // shows.
    view.isBottom = true;
    // grab() paints the view anew, so the changed flag takes effect without asking for an update
    // first.
    drawn = view.grab().toImage();
    // Here 50 scaled rows are cut off at the top, so view row 5 shows image row 27, already past
    // the colour change at 25.
    EXPECT_EQ(drawn.pixelColor(50, 5), lower);
    EXPECT_EQ(drawn.pixelColor(50, 45), lower);
    trimblytest::writePictureOn(view, page, "dialogs-aspectFillImageView-bottom");
    // Fit: 50 x 50 at x 25, nothing drawn at the sides.
    view.isBottom = false;
    view.isFit = true;
    drawn = view.grab().toImage();
    EXPECT_EQ(drawn.pixelColor(30, 10), upper);
    // The image covers x 25 to 75, so column 10 lies in the empty margin while column 30 above is
    // inside the picture.
    EXPECT_NE(drawn.pixelColor(10, 10), upper);
    EXPECT_NE(drawn.pixelColor(10, 40), lower);
    trimblytest::writePictureOn(view, page, "dialogs-aspectFillImageView-fit");
}
