// Colours from hexadecimal texts, view gradients, the spinning image view and
// title recolouring.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <numbers>

#include "Common/animationClock.h"
#include "Common/animationImageView.h"
#include "Common/appImage.h"
#include "Common/gradientLayer.h"
#include "Common/hexColor.h"
#include "tests/app/support/widgetPicture.h"

using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;

namespace {

// The clock a test's widgets are handed, which moves when told.
struct InstalledClock {
    ManualAnimationClock clock{50.0};
};

struct HexCase {
    const char* text;
    int red, green, blue;
};

}  // namespace

TEST(HexColor, ReadsTheLeadingDigitsOfTheTrimmedText) {
    const HexCase cases[] = {
        {"  #4650F0\n", 70, 80, 240},   // white space and one "#"
        {"4650F0", 70, 80, 240},        // no "#"
        {"4650f0", 70, 80, 240},        // lower case
        {"", 0, 0, 0},                  // nothing to read
        {"zzzz", 0, 0, 0},              // no digit
        {"##4650F0", 0, 0, 0},          // the second "#" stops the reading
        {"#FFF", 0, 15, 255},           // not widened
        {"FF4650F0", 70, 80, 240},      // only the low 24 bits count
        {"#4650F0 blue", 70, 80, 240},  // reading stops at the space
        {"#34D178", 52, 209, 120},
    };
    for (const HexCase& c : cases) {
        const QColor color = hexColor(QString::fromUtf8(c.text), 0.5);
        EXPECT_EQ(color.red(), c.red) << c.text;
        EXPECT_EQ(color.green(), c.green) << c.text;
        EXPECT_EQ(color.blue(), c.blue) << c.text;
        EXPECT_NEAR(color.alphaF(), 0.5, 0.001) << c.text;
        EXPECT_EQ(hexCGColor(QString::fromUtf8(c.text), 0.5), color.rgba()) << c.text;
    }
    EXPECT_EQ(hexColor("#4650F0", 1.0), QColor(70, 80, 240));
}

TEST(Gradient, AViewCarriesOneGradientBehindItsChildrenAtAFixedSize) {
    QWidget view;
    view.resize(100, 40);
    auto* child = new QWidget(&view);
    child->setGeometry(10, 10, 20, 20);

    ZVGradientLayer* first = addVerticalGradient(&view, Qt::red, Qt::blue, {}, true);
    ASSERT_NE(first, nullptr);
    ZVGradientLayer* second =
        addHorizontalGradient(&view, hexColor("#4650F0", 1), Qt::black, {316, 40}, false);
    const auto layers = view.findChildren<ZVGradientLayer*>();
    ASSERT_EQ(layers.size(), 1);
    EXPECT_EQ(layers.front(), second);
    EXPECT_EQ(view.children().front(), second);  // backmost
    EXPECT_EQ(second->geometry(), QRect(0, 0, 316, 40));
    EXPECT_EQ(second->startPoint, QPointF(1.0, 0.5));
    EXPECT_EQ(second->endPoint, QPointF(0.0, 0.5));

    // Filling the bounds takes the size of the moment and keeps it.
    addVerticalGradient(&view, Qt::red, Qt::blue, {}, true);
    view.resize(200, 80);
    EXPECT_EQ(ZVGradientLayer::of(&view)->size(), QSize(100, 40));

    removeGradientLayer(&view);
    EXPECT_EQ(ZVGradientLayer::of(&view), nullptr);
    EXPECT_EQ(view.children().size(), 1);
    removeGradientLayer(&view);  // nothing to remove
    EXPECT_EQ(view.children().front(), child);
}

TEST(Gradient, PaintsTheFirstColourAtTheStartPoint) {
    // The pairs the app paints: the main window's lower left panel (vertical)
    // and the start button's glow (horizontal), at their own sizes.
    const auto near = [](QRgb drawn, const QColor& want) {
        const QColor got(drawn);
        return std::max({std::abs(got.red() - want.red()), std::abs(got.green() - want.green()),
                         std::abs(got.blue() - want.blue())}) <= 6;
    };
    QWidget view;
    view.resize(120, 180);
    const QColor top(16, 16, 16), bottom(31, 31, 31);
    addVerticalGradient(&view, top, bottom, {}, true);
    QImage vertical = view.grab().toImage();
    EXPECT_TRUE(near(vertical.pixel(60, 0), top));  // first colour on top
    EXPECT_TRUE(near(vertical.pixel(60, 179), bottom));
    EXPECT_LT(qRed(vertical.pixel(60, 20)), qRed(vertical.pixel(60, 160)));
    trimblytest::writePicture(view, "kit-gradient-vertical");

    view.resize(316, 40);
    const QColor right = hexColor("#4650F0", 1), left = hexColor("#141414", 1);
    addHorizontalGradient(&view, right, left, {}, true);
    QImage horizontal = view.grab().toImage();
    EXPECT_TRUE(near(horizontal.pixel(315, 20), right));  // first colour on the right
    EXPECT_TRUE(near(horizontal.pixel(0, 20), left));
    trimblytest::writePicture(view, "kit-gradient-horizontal");

    view.resize(316, 124);
    const QList<QColor> many{hexColor("#4650F0", 1), hexColor("#34D178", 1), hexColor("#141414", 1)};
    ZVGradientLayer* layer = addVerticalGradient(&view, many, {0.0, 0.2, 1.0}, {}, true);
    const QGradientStops stops = layer->gradient().stops();
    ASSERT_EQ(stops.size(), 3);
    EXPECT_DOUBLE_EQ(stops[1].first, 0.2);
    EXPECT_EQ(stops[1].second, many[1]);
    trimblytest::writePicture(view, "kit-gradient-manyVertical");
    layer = addHorizontalGradient(&view, many, {}, true);
    EXPECT_DOUBLE_EQ(layer->gradient().stops()[1].first, 0.5);  // evenly spread
    trimblytest::writePicture(view, "kit-gradient-manyHorizontal");
}

TEST(AnimationImageView, TurnsOnceEveryTwoSecondsInTheChosenDirection) {
    InstalledClock installed;
    AnimationImageView view(installed.clock);
    view.resize(24, 24);
    view.setImage(trimbly::appImage("icon_status_loading", QSize(24, 24)));
    EXPECT_FALSE(view.kw_isAnimating);
    EXPECT_FALSE(view.isClockRotate);

    view.startRotation();
    EXPECT_EQ(installed.clock.frameSubscribers(), 1);
    installed.clock.advance(500);
    EXPECT_NEAR(view.rotationAngle(), -std::numbers::pi / 2, 1e-9);
    // On the HUD's black panel, where it spins in the app.
    trimblytest::writePictureOn(view, Qt::black, "kit-animationImageView-quarterTurn", 12);

    // Starting again replaces the turn: one subscription, from angle 0, now clockwise.
    view.isClockRotate = true;
    view.startRotation();
    EXPECT_EQ(installed.clock.frameSubscribers(), 1);
    EXPECT_DOUBLE_EQ(view.rotationAngle(), 0.0);
    installed.clock.advance(2500);
    EXPECT_NEAR(view.rotationAngle(), std::numbers::pi / 2, 1e-9);

    view.removeAllAnimations();
    EXPECT_EQ(installed.clock.frameSubscribers(), 0);
    EXPECT_DOUBLE_EQ(view.rotationAngle(), 0.0);
    trimblytest::writePictureOn(view, Qt::black, "kit-animationImageView-still", 12);
}

TEST(SetTitleColor, RecoloursTheTitleAndKeepsItsFont) {
    QPushButton button("OK");
    QFont font = button.font();
    font.setPointSize(17);
    button.setFont(font);
    setTitleColor(&button, hexColor("#34D178", 1));
    EXPECT_EQ(button.palette().color(QPalette::ButtonText), QColor(52, 209, 120));
    EXPECT_EQ(button.font().pointSize(), 17);
    EXPECT_EQ(button.text(), "OK");

    QPushButton empty;
    setTitleColor(&empty, Qt::white);
    EXPECT_TRUE(empty.text().isEmpty());
}
