// The recording switch: its parts as built, and a click animated through the
// stepped clock to the knob's, the track's and the image's end values.
#include "Main/UserCenter/zvUploadLogSwitchView.h"
#include "tests/app/support/widgetPicture.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace trimbly;

TEST(UploadLogSwitch, BuiltOffWithItsThreeParts) {
    ManualAnimationClock clock;
    ZVUploadLogSwitchView view(clock, QRect(0, 0, 50, 30));
    EXPECT_FALSE(view.isOpen);
    // The knob fills the height less a margin of 3 on each side: 30 - 2 * 3 = 24. The radii 15 and
    // 12 below are half of the track's and the knob's height, which makes their ends round.
    EXPECT_EQ(view.swithPointWidth, 24);
    EXPECT_EQ(view.backgroundView()->geometry(), QRect(0, 0, 50, 30));
    EXPECT_EQ(view.backgroundView()->backgroundColor(), QColor(255, 255, 255, 33));
    EXPECT_EQ(view.backgroundView()->cornerRadius(), 15);
    EXPECT_EQ(view.knobView()->geometry(), QRect(3, 3, 24, 24));
    EXPECT_EQ(view.knobView()->backgroundColor(), QColor(13, 13, 13));
    EXPECT_EQ(view.knobView()->cornerRadius(), 12);
    EXPECT_EQ(view.openImageView()->geometry(), QRect(7, 10, 10, 10));
    EXPECT_EQ(view.openImageView()->opacity(), 0);
    // Added in this order: track, knob, image on top.
    const QObjectList children = view.children();
    // Qt paints sibling widgets in child order, later ones on top, so these positions are also the
    // stacking order.
    EXPECT_EQ(children.indexOf(view.backgroundView()), 0);
    EXPECT_EQ(children.indexOf(view.knobView()), 1);
    EXPECT_EQ(children.indexOf(view.openImageView()), 2);
}

TEST(UploadLogSwitch, ClickAnimatesToOnAndBack) {
    ManualAnimationClock clock;
    QWidget host;
    host.resize(80, 50);
    // The track is partly transparent while off, so the pictures need a known dark background
    // behind it.
    host.setStyleSheet(QStringLiteral("background: #1f1f1f;"));
    auto* view = new ZVUploadLogSwitchView(clock, QRect(15, 10, 50, 30), &host);
    std::vector<bool> reported;
    view->switchChangeBlock = [&](bool open) { reported.push_back(open); };
    host.show();
    trimblytest::writePicture(host, "dialogs-uploadLogSwitch-off");

    QTest::mouseClick(view, Qt::LeftButton);
    EXPECT_TRUE(view->isOpen);
    EXPECT_EQ(reported, std::vector<bool>{true});  // reported at once, not at the end
    // The knob, track and image animations share a single frame subscription.
    EXPECT_EQ(clock.frameSubscribers(), 1);
    // Seven frames of 16 ms, enough to catch the knob strictly between its resting places, 3 and
    // 23.
    clock.advance(112);
    const int midX = view->knobView()->x();
    EXPECT_GT(midX, 3);
    EXPECT_LT(midX, 23);
    EXPECT_GT(view->openImageView()->opacity(), 0);
    trimblytest::writePicture(host, "dialogs-uploadLogSwitch-moving");
    // At 412 ms in total the knob and the image have arrived, but the track's colour follows a
    // longer spring.
    clock.advance(300);
    EXPECT_EQ(view->knobView()->x(), 23);  // 50 - 3 - 24
    EXPECT_EQ(view->openImageView()->opacity(), 1);
    EXPECT_TRUE(
        view->animator().isRunning(QStringLiteral("backgroundColorChange")));  // the spring still settles
    // Now 1612 ms after the click: the spring has ended too, and the view must have given up its
    // frames.
    clock.advance(1200);
    EXPECT_EQ(view->backgroundView()->backgroundColor(), QColor(52, 209, 120));
    EXPECT_TRUE(view->animator().isIdle());
    EXPECT_EQ(clock.frameSubscribers(), 0);
    trimblytest::writePicture(host, "dialogs-uploadLogSwitch-on");

    // Calls the click handler directly; the way back must reach exactly the values the view was
    // built with.
    view->viewClicked();
    clock.advance(1600);
    EXPECT_FALSE(view->isOpen);
    EXPECT_EQ(view->knobView()->x(), 3);
    EXPECT_EQ(view->backgroundView()->backgroundColor(), QColor(255, 255, 255, 33));
    EXPECT_EQ(view->openImageView()->opacity(), 0);
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
}

TEST(UploadLogSwitch, SpringOvershootsThenSettles) {
    double peak = 0;
    // Samples the curve every 10 ms. A peak above 1.1 means it runs more than a tenth past its
    // target.
    for (double t = 0; t <= LayerAnimator::kSpringDuration; t += 0.01) {
        peak = std::max(peak, LayerAnimator::progress(LayerAnimator::Curve::spring, t));
    }
    EXPECT_GT(peak, 1.1);
    // Just before the end the curve is already within 0.002 of 1, so the final step to exactly 1
    // cannot be seen.
    EXPECT_NEAR(LayerAnimator::progress(LayerAnimator::Curve::spring, LayerAnimator::kSpringDuration - 0.01),
                1, 0.002);
    EXPECT_EQ(LayerAnimator::progress(LayerAnimator::Curve::spring, LayerAnimator::kSpringDuration), 1);
    // Colours never leave 0..255 while overshooting.
    const QColor over = LayerAnimator::mix(QColor(255, 255, 255, 33), QColor(52, 209, 120), 1.2);
    EXPECT_EQ(over.alpha(), 255);
    EXPECT_GE(over.red(), 0);
}
