/*
 * Steps the animated widgets of the game acceleration page through time with a manual clock, so
 * that every value can be checked at an exact moment. The widgets subscribe to the clock for
 * frames, and the number of subscribers shows whether one has really stopped. The progress ring
 * reports directly as the clock advances, whereas the view that combines ring, spinner and icon
 * posts those reports to the event loop, so its tests call runPosted() before looking at results.
 * Curves that depend on time alone are checked without running a widget. A Stage shows the widgets
 * and saves their pictures.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <numeric>
#include <vector>

#include "Common/animationClock.h"
#include "Common/appImage.h"
#include "Common/hexColor.h"
#include "Main/GameAccDetail/circularProgressBarView.h"
#include "Main/GameAccDetail/gameAccAnimatedView.h"
#include "Main/GameAccDetail/gameAccLoadingView.h"
#include "Main/GameAccDetail/gameAccStyle.h"
#include "Main/GameAccDetail/zvAccAnimationView.h"
#include "tests/app/gameAccDetail/gameAccStage.h"
#include "tests/app/support/widgetPicture.h"

using gameacctest::grabImage;
using gameacctest::runPosted;
using gameacctest::Stage;
using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Starts at 500 instead of zero, so a widget that took the clock's reading for its own elapsed
// time would fail.
struct InstalledClock {
    ManualAnimationClock clock{500.0};
};

class GameAccAnimation : public ::testing::Test {
  protected:
    InstalledClock installed;
    // A shorthand for the installed clock. It is bound to a member of installed and so has to be
    // declared after it.
    ManualAnimationClock& clock = installed.clock;
};

// A stand-in for a game's art: a diagonal gradient with a few shapes.
QPixmap gameArt(QSize size) {
    QPixmap art(size);
    QPainter p(&art);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(0x2B, 0x5C, 0xC8));
    g.setColorAt(1, QColor(0xC8, 0x3E, 0x7A));
    // Covers the whole pixmap, whose pixels are undefined until something is painted.
    p.fillRect(art.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 60));
    p.drawEllipse(QPointF(size.width() * 0.3, size.height() * 0.4), 60, 60);
    p.drawEllipse(QPointF(size.width() * 0.75, size.height() * 0.65), 90, 90);
    return art;
}

// The largest difference in any one colour channel, leaving alpha out. (50, 200, 120) and (52,
// 209, 120) are 9 apart, which passes a limit of 10.
int distance(QColor a, QColor b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace

// The percentage never reaches the ring's stroke: the widest text, "100%",
// shrinks to fit the hole; short ones keep the full size.
TEST_F(GameAccAnimation, RingTextStaysInsideTheHole) {
    struct Case {
        int value;
        bool fullSize;
    };
    for (const Case c : {Case{0, true}, Case{7, true}, Case{49, true}, Case{99, false}, Case{100, false}}) {
        SCOPED_TRACE(c.value);
        CircularProgressBarView ring(clock, QRect(0, 0, 64, 64));
        // Start and target are the same, so the ring simply comes to show that value; the 100 ms
        // below are well past the 10 ms run.
        ring.animate(c.value, c.value, 0.01);
        clock.advance(100);
        ASSERT_EQ(ring.progressText(), QString::number(c.value) + "%");
        const QRect label = ring.progressLabel()->geometry();
        // Its text, as laid out, fits the hole with its margin.
        const int textWidth = (ring.progressLabel()->sizeHint().width() - 2 * ring.progressLabel()->margin());
        EXPECT_LE(textWidth, std::ceil(ring.innerTextWidth()) + 2);
        EXPECT_NEAR(label.center().x(), 32, 1);
        EXPECT_NEAR(label.center().y(), 32, 1);
        // Full size is recognised by the digit font's pixel size in the label's rich text. For 99
        // and 100 only the width is checked, not which smaller size was chosen.
        if (c.fullSize) {
            EXPECT_TRUE(ring.progressLabel()->text().contains(
                QStringLiteral("font-size:%1px").arg(CircularProgressBarView::digitFont().pixelSize())));
        }
    }
}

TEST_F(GameAccAnimation, RingRunTo100Reports0To99ThenFinishesOnce) {
    auto* ring = new CircularProgressBarView(clock, QRect(0, 0, 64, 64));
    Stage stage(ring);
    EXPECT_EQ(ring->progressText(), "0%");
    // The ring is inset by 6 on each side: 64 - 2 * 6 = 52.
    EXPECT_EQ(ring->ringRect(), QRectF(6, 6, 52, 52));
    EXPECT_EQ(ring->viewWH(), 64);
    stage.picture("progressRing", "0");

    std::vector<int> reports;
    int finished = 0;
    ring->progressBlock = [&](int value) { reports.push_back(value); };
    // Called once when a run reaches 100. The value 100 is never passed to progressBlock; this
    // call takes its place, so the last report before it is 99.
    ring->fininskBlock = [&] {
        ++finished;
        // The end follows the last report.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 99);
    };
    ring->animate(0, 100, 1.0);
    EXPECT_TRUE(ring->isTicking());
    EXPECT_DOUBLE_EQ(ring->strokeEnd(), 0.0);

    // Thirty-one frames of 16 ms. The stroke stands at 496 of 1000 ms, while the reported value is
    // a whole number and is only held to a lower bound.
    clock.advance(496);
    EXPECT_NEAR(ring->strokeEnd(), 0.496, 1e-9);
    EXPECT_EQ(ring->progressText(), QString::number(reports.back()) + "%");
    EXPECT_GE(reports.back(), 48);
    stage.picture("progressRing", "half");

    clock.advance(1000);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(ring->isTicking());
    EXPECT_EQ(ring->progressText(), "100%");
    EXPECT_DOUBLE_EQ(ring->progress(), ring->totalTime());
    EXPECT_DOUBLE_EQ(ring->strokeEnd(), 1.0);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100), 0);
    EXPECT_EQ(reports.back(), 99);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    // After 16 of 1000 ms the value is 1.6 and is reported as 1, so fractions are cut off and not
    // rounded.
    EXPECT_EQ(reports.front(), 1);  // the first frame comes 16 ms in
    stage.picture("progressRing", "100");

    // More time after the end must neither finish the run again nor leave the ring subscribed to
    // frames.
    clock.advance(1000);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(clock.frameSubscribers(), 0);
}

// Only a run to 100 calls fininskBlock. A lower target is itself the last report, and the ring
// then rests on it so that another run can carry on from there.
TEST_F(GameAccAnimation, RingRunToALowerTargetEndsSilentlyAndTheNextContinuesFromIt) {
    CircularProgressBarView ring(clock, QRect(0, 0, 64, 64));
    std::vector<int> reports;
    int finished = 0;
    ring.progressBlock = [&](int value) { reports.push_back(value); };
    ring.fininskBlock = [&] { ++finished; };

    ring.animate(0, 30, 3.0);
    clock.advance(3200);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(reports.back(), 30);
    EXPECT_EQ(ring.progressText(), "30%");
    EXPECT_DOUBLE_EQ(ring.shownValue(), 30);
    EXPECT_FALSE(ring.isTicking());

    // From the shown value: the stroke starts where the ring stands.
    ring.animate(ring.shownValue(), 60, 0.5);
    EXPECT_NEAR(ring.strokeEnd(), 0.30, 1e-9);
    EXPECT_DOUBLE_EQ(ring.startingValue(), 30);
    EXPECT_DOUBLE_EQ(ring.progress(), 0);
    EXPECT_DOUBLE_EQ(ring.totalTime(), 0.5);
    clock.advance(16);
    // The first frame gives 30 + 30 * 0.016 / 0.5 = 30.96, reported as 30, so the number does not
    // jump when the second run begins.
    EXPECT_EQ(reports.back(), 30);
    clock.advance(600);
    EXPECT_EQ(reports.back(), 60);
    EXPECT_EQ(finished, 0);

    // A run from 0 empties the ring at once.
    ring.animate(0, 10, 1.0);
    EXPECT_DOUBLE_EQ(ring.strokeEnd(), 0.0);
}

TEST_F(GameAccAnimation, RingRunStartedMidRunRestartsTheElapsedTime) {
    CircularProgressBarView ring(clock, QRect(0, 0, 64, 64));
    ring.animate(0, 100, 10.0);
    // Two of ten seconds bring the ring to about 20, where the next run takes over.
    clock.advance(2000);
    EXPECT_NEAR(ring.progress(), 2.0, 1e-6);
    ring.animate(ring.shownValue(), 80, 4.0);
    EXPECT_DOUBLE_EQ(ring.progress(), 0);
    EXPECT_DOUBLE_EQ(ring.totalTime(), 4.0);
    EXPECT_NEAR(ring.startingValue(), 20, 0.2);
    // The new run replaces the old one; a second subscription would move the ring twice in each
    // frame.
    EXPECT_EQ(clock.frameSubscribers(), 1);
    clock.advance(1008);
    EXPECT_NEAR(ring.progress(), 1.008, 1e-6);
    // Progress is linear over the new run only: from 20 to 80 after 1.008 of 4 seconds is 20 + 60
    // * 0.252 = 35.12.
    EXPECT_NEAR(ring.shownValue(), ring.startingValue() + (80 - ring.startingValue()) * 1.008 / 4.0, 1e-9);
}

TEST_F(GameAccAnimation, RingKeepsItsFirstGeometryAndDrawsTrackAndStroke) {
    auto* ring = new CircularProgressBarView(clock, QRect(0, 0, 64, 64));
    // The ring's measurements are taken when it is built and do not follow a resize. The size is
    // put back before drawing, because the pixel positions below assume 64 by 64.
    ring->resize(120, 120);
    EXPECT_EQ(ring->viewWH(), 64);
    EXPECT_EQ(ring->ringRect(), QRectF(6, 6, 52, 52));
    ring->resize(64, 64);
    ring->animate(0, 25, 0.1);
    clock.advance(200);
    const QImage image = grabImage(*ring);
    // The stroke runs clockwise from twelve o'clock: a quarter covers the top
    // right, the track alone shows at the bottom.
    const QColor topRight = image.pixelColor(32 + 18, 32 - 18);
    EXPECT_LE(distance(topRight, GameAccStyle::green()), 10);
    EXPECT_GT(topRight.alpha(), 200);
    const QColor bottom = image.pixelColor(32, 58);
    // The two limits tell the translucent track apart from both the stroke and an empty
    // background.
    EXPECT_LT(bottom.alpha(), 90);
    EXPECT_GT(bottom.alpha(), 20);
    // The label: digits then "%" in their fonts, white.
    EXPECT_EQ(CircularProgressBarView::digitFont().pixelSize(), 18);
    EXPECT_EQ(CircularProgressBarView::percentFont().pixelSize(), 10);
    EXPECT_TRUE(CircularProgressBarView::digitFont().bold());  // no Gilroy here: the bold system font
    EXPECT_EQ(ring->progressLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(ring->progressLabel()->geometry().center(), ring->rect().center());
    delete ring;
}

TEST_F(GameAccAnimation, SpinnerArcsCoverTheirShareAndBreatheInStepWhileTurning) {
    auto* spinner = new GameAccLoadingView(clock, QRect(0, 0, 75, 75));
    Stage stage(spinner);
    double covered = 0;
    // Each arc spans 0.36, and the total of 1.44 checked below means that there are four.
    for (const auto& arc : GameAccLoadingView::kArcs) {
        EXPECT_NEAR(arc.endAngle - arc.startAngle, 0.36, 1e-12);
        covered += arc.endAngle - arc.startAngle;
    }
    EXPECT_NEAR(covered, 1.44, 1e-12);
    EXPECT_DOUBLE_EQ(spinner->radius(), 31.5);
    EXPECT_DOUBLE_EQ(spinner->strokeEnd(), 1.0);
    stage.picture("spinner", "stopped");

    const auto& values = GameAccLoadingView::strokeEndValues();
    EXPECT_EQ(values.size(), 26u);
    EXPECT_DOUBLE_EQ(GameAccLoadingView::strokeEndAt(0), 0.02);
    EXPECT_DOUBLE_EQ(GameAccLoadingView::strokeEndAt(1.0), 1.0);
    EXPECT_NEAR(GameAccLoadingView::strokeEndAt(2.0), 0.02, 1e-9);
    // Autoreversing: the way back mirrors the way there.
    EXPECT_NEAR(GameAccLoadingView::strokeEndAt(0.3), GameAccLoadingView::strokeEndAt(1.7), 1e-9);
    // Ease in and out: slow at the ends.
    EXPECT_LT(GameAccLoadingView::strokeEndAt(0.1), 0.06);

    spinner->startAnimating();
    EXPECT_TRUE(spinner->isAnimating());
    // A quarter of the 2.5 second turn, hence a quarter circle in the negative direction. The 1875
    // ms further down complete the turn, and the angle is back at 0.
    clock.advance(625);
    EXPECT_NEAR(spinner->rotation(), -kPi / 2, 1e-9);
    EXPECT_NEAR(spinner->strokeEnd(), GameAccLoadingView::strokeEndAt(0.625), 1e-12);
    stage.picture("spinner", "turning");
    clock.advance(1875);
    EXPECT_NEAR(spinner->rotation(), 0, 1e-9);  // a whole turn in 2.5 s

    spinner->stopAnimating();
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_EQ(clock.frameSubscribers(), 0);
    EXPECT_DOUBLE_EQ(spinner->rotation(), 0);
}

// Each of the ring's frames repaints the game's picture beneath it: it draws
// 30 frames a second of the clock's 60, each at its own time's turn.
TEST_F(GameAccAnimation, SpinnerRepaintsThirtyTimesASecond) {
    // Counts the paint events on their way to the spinner. Returning false lets them through, so
    // the spinner still draws itself.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    auto* spinner = new GameAccLoadingView(clock, QRect(0, 0, 75, 75));
    Stage stage(spinner);
    stage.show();
    spinner->installEventFilter(&counter);
    spinner->startAnimating();
    QCoreApplication::processEvents();
    // Paints caused by showing and starting the spinner have been handled by now and are left out
    // of the count.
    counter.paints = 0;
    // Events are processed after each 4 ms step, because Qt merges repaint requests that are still
    // pending and would otherwise count several frames as one. Two seconds at 30 frames make 60
    // paints, and the limits allow four either way.
    for (int ms = 0; ms < 2000; ms += 4) {
        clock.advance(4);
        QCoreApplication::processEvents();
    }
    EXPECT_GE(counter.paints, 56);
    EXPECT_LE(counter.paints, 64);
    spinner->stopAnimating();
}

TEST_F(GameAccAnimation, AnimatedViewBuildsItsPartsAndHandsRingCallbacksToTheMainLoop) {
    auto* view = new GameAccAnimatedView(clock, QRect(0, 0, 420, 220));
    Stage stage(view);
    EXPECT_EQ(view->bgView()->geometry(), view->rect());
    EXPECT_EQ(view->gameIconView()->parentWidget(), view->bgView());
    EXPECT_TRUE(view->gameIconView()->hasScaledContents());
    EXPECT_TRUE(view->blurImageView()->isHidden());
    EXPECT_EQ(view->effectView()->parentWidget(), view->blurImageView());
    EXPECT_EQ(view->effectView()->palette().color(QPalette::Window), hexColor("#000000", 0.4));
    EXPECT_TRUE(view->progressView()->isHidden());
    // Ring, spinner and icon are each centred in the 420 by 220 view: (420 - 64) / 2 = 178 and
    // (220 - 64) / 2 = 78. The spinner's 172.5 and 72.5 are cut to 172 and 72.
    EXPECT_EQ(view->progressView()->geometry(), QRect(178, 78, 64, 64));
    EXPECT_EQ(view->accingView()->geometry(), QRect(172, 72, 75, 75));
    EXPECT_EQ(view->iconView()->geometry(), QRect(185, 85, 50, 50));
    EXPECT_EQ(view->accingView()->alphaValue(), 0.0);
    EXPECT_EQ(GameAccStyle::alpha(view->iconView()), 0.0);

    view->gameIconView()->setPixmap(gameArt(view->size()));
    // Shrinking the art to a tenth and smoothly enlarging it again blurs it well enough for the
    // picture.
    view->blurImageView()->setPixmap(
        gameArt(view->size())
            .scaled(42, 22, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .scaled(view->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    view->iconView()->setPixmap(trimbly::appImage("zv_acc_animation_center_icon", QSize(50, 50)));
    stage.picture("animatedView", "idle");

    // Connecting: the blurred art under the overlay, the ring running.
    std::vector<int> reports;
    int finished = 0;
    view->progressBlock = [&](int value) { reports.push_back(value); };
    // The view hides the ring itself before it passes the end on, so a handler may rely on the
    // ring being out of sight.
    view->fininskBlock = [&] {
        ++finished;
        EXPECT_TRUE(view->progressView()->isHidden());
    };
    view->blurImageView()->show();
    view->progressView()->show();
    view->progressView()->animate(0, 100, 2.0);
    // 1216 of 2000 ms is 60.8 percent, so the last report is 60 once the posted calls have run.
    clock.advance(1216);
    EXPECT_TRUE(reports.empty());  // posted, not yet run
    runPosted();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 60);
    stage.picture("animatedView", "connecting");

    // Brings the run to 2200 ms, past its end; the finish is posted like the reports and waits for
    // runPosted().
    clock.advance(984);
    EXPECT_EQ(finished, 0);
    runPosted();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reports.back(), 99);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 100), 0);

    // Accelerating: the spinner and the icon faded in.
    view->accingView()->setAlphaValue(1);
    GameAccStyle::setAlpha(view->iconView(), 1);
    view->accingView()->startAnimating();
    clock.advance(400);
    stage.picture("animatedView", "accelerating");
    view->accingView()->stopAnimating();

    // A view gone before its posted callbacks run drops them.
    auto* gone = new GameAccAnimatedView(clock, QRect(0, 0, 200, 200));
    int goneCalls = 0;
    gone->fininskBlock = [&] { ++goneCalls; };
    gone->progressView()->animate(0, 100, 0.1);
    clock.advance(200);
    // Deleted after the finish was posted but before it is delivered. The posted call must be
    // dropped along with the view, since it would otherwise run on a destroyed object.
    delete gone;
    runPosted();
    EXPECT_EQ(goneCalls, 0);
}

TEST_F(GameAccAnimation, PulseButtonRepeatsThreeRingsASecondApartAndReportsClicks) {
    auto* pulse = new ZVAccAnimationView(clock, QRect(0, 0, 110, 110));
    Stage stage(pulse);
    EXPECT_EQ(pulse->wh, 50);
    // Image and button are centred in the 110 wide view: (110 - 50) / 2 = 30.
    EXPECT_EQ(pulse->accCenterImage()->geometry(), QRect(30, 30, 50, 50));
    EXPECT_EQ(pulse->actionBtn()->geometry(), QRect(30, 30, 50, 50));
    EXPECT_TRUE(pulse->actionBtn()->text().isEmpty());
    EXPECT_EQ(pulse->replicatorPosition(), QPointF(55, 55));
    // The button lies on top of everything.
    EXPECT_EQ(pulse->childAt(55, 55), pulse->actionBtn());

    // Each instance starts one second after the one before it and stays invisible until then. A
    // cycle takes three seconds, in which the scale grows by a third per second while the opacity
    // fades from 0.5. At t = 1.5 instance 1 is half a second in, giving 1 + 0.5 / 3; at t = 4.5
    // instance 0 is 1.5 seconds into its second cycle and looks as it did at 1.5.
    const struct {
        double t;
        int instance;
        double scale;
        double opacity;
    } cases[] = {
        {0.0, 0, 1.0, 0.5},  {0.0, 1, 1.0, 0.0},
        {1.5, 0, 1.5, 0.25}, {1.5, 1, 1.0 + 0.5 / 3, 0.5 * (1 - 0.5 / 3)},
        {1.5, 2, 1.0, 0.0},  {2.4, 2, 1.0 + 0.4 / 3, 0.5 * (1 - 0.4 / 3)},
        {4.5, 0, 1.5, 0.25},
    };
    for (const auto& c : cases) {
        const auto ring = ZVAccAnimationView::ringAt(c.instance, c.t);
        EXPECT_NEAR(ring.scale, c.scale, 1e-9) << c.t << " " << c.instance;
        EXPECT_NEAR(ring.opacity, c.opacity, 1e-9) << c.t << " " << c.instance;
    }
    EXPECT_EQ(clock.frameSubscribers(), 0);  // frames only while shown
    stage.show();
    EXPECT_EQ(clock.frameSubscribers(), 1);
    clock.advance(2500);
    // Time is counted from when the view was shown, so ring 0 is 2.5 seconds into its first cycle.
    EXPECT_NEAR(pulse->ring(0).scale, 1.0 + 2.5 / 3, 1e-9);
    stage.picture("pulseButton", "pulsing");

    int clicks = 0;
    QTest::mouseClick(pulse->actionBtn(), Qt::LeftButton);  // no callback yet: nothing happens
    pulse->accClickCallback = [&] { ++clicks; };
    QTest::mouseClick(pulse->actionBtn(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    // Hiding must give the frame subscription back, or an unseen button would keep asking for
    // frames.
    pulse->hide();
    EXPECT_EQ(clock.frameSubscribers(), 0);
}
