/*
 * Drives the bottom bar and the select item as real widgets on a Stage and checks their geometry,
 * colours, visibility and callbacks. The bar's tests each build a Bar, whose hand-driven clock is
 * passed to the view and whose counters show which closure ran. State changes are posted to the
 * main thread, so a test calls runPosted before it reads visibility or clicks. Hover is simulated
 * by sending enter and leave events straight to a widget.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLabel>
#include <QTest>

#include <thread>

#include "Common/animationClock.h"
#include "Common/hexColor.h"
#include "Common/zvCustomHoverView.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameAccDetail/gameAccSelectItemView.h"
#include "Main/GameAccDetail/gameAccSpinner.h"
#include "Main/GameAccDetail/gameAccStyle.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/gameAccDetail/gameAccStage.h"
#include "tests/app/support/widgetPicture.h"

using gameacctest::grabImage;
using gameacctest::runPosted;
using gameacctest::Stage;
using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;

namespace {

struct InstalledClock {
    ManualAnimationClock clock{500.0};
};

// Hover views hear the pointer only in the active window.
void enter(QWidget* widget) {
    widget->window()->activateWindow();
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(QTest::qWaitForWindowActive(widget->window()));
    // The event is delivered by hand, so the real cursor need not move.
    QEnterEvent event(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
    QApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(widget, &event);
}

// Takes the largest channel difference and ignores alpha. For the start button's two colours,
// #4650F0 and #757FF5, it gives max(47, 47, 5) = 47, so a tolerance of 3 tells hover from rest.
int distance(QColor a, QColor b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The bar as the game page sizes it.
struct Bar {
    // Member order matters: the clock is built before the bar that receives it. Destruction runs
    // in reverse, so the stage deletes its child bar while the clock still exists.
    InstalledClock installed;
    GameAccBottomBtnView* bar = new GameAccBottomBtnView(installed.clock);
    // The comma expression sizes the bar before Stage sees it, because Stage takes its own size
    // from the child: 520 + 2 * 16 = 552 wide and 48 + 2 * 16 = 80 high. Stage also becomes the
    // bar's parent and so its owner.
    Stage stage{(bar->resize(520, 48), bar)};
    int starts = 0, stops = 0, opens = 0;
    Bar() {
        // The closures capture this, so a Bar must stay where it was built; copying it would leave
        // them counting in the old object.
        bar->startAccBlock = [this] { ++starts; };
        bar->stopAccBlock = [this] { ++stops; };
        bar->openGameBlock = [this] { ++opens; };
        stage.show();
    }
    // Which of the four parts show: start, accelerating, stopping, stop.
    std::array<bool, 4> shown() const {
        // isVisible also needs visible ancestors, which is why the constructor shows the stage
        // first.
        return {bar->startView()->isVisible(), bar->accingView()->isVisible(),
                bar->stopingView()->isVisible(), bar->stopView()->isVisible()};
    }
};

}  // namespace

TEST(GameAccBottomBtnView, BuildsItsPartsHiddenWithTheirGeometryAndColours) {
    Bar b;
    GameAccBottomBtnView* bar = b.bar;
    // The stage is already shown here, so the parts are hidden on their own account until a state
    // is applied.
    EXPECT_EQ(b.shown(), (std::array<bool, 4>{false, false, false, false}));
    EXPECT_EQ(bar->accTimeStr, "00:00:00");
    // 174 is the stop button's 154 plus a gap of 20: start covers 0 to 346 and stop begins at 366.
    EXPECT_EQ(bar->startView()->geometry(), QRect(0, 0, 520 - 174, 48));
    EXPECT_EQ(bar->stopView()->geometry(), QRect(520 - 154, 0, 154, 48));
    EXPECT_EQ(bar->accingView()->geometry(), bar->rect());
    EXPECT_EQ(bar->stopingView()->geometry(), bar->rect());
    EXPECT_EQ(bar->startView()->backgroundColor(), QColor("#4650F0"));
    EXPECT_EQ(bar->startView()->cornerRadius(), 8);
    EXPECT_EQ(bar->stopView()->backgroundColor(), hexColor("#FFFFFF", 0.1));

    EXPECT_EQ(bar->startLabel()->text(), DQBundle::text("wlm_acc_deatil_plat_game"));
    EXPECT_EQ(bar->startLabel()->font().pixelSize(), 16);
    EXPECT_EQ(bar->startLabel()->x(), 20 + 22 + 8);
    // QRect::right() is x + width - 1, so 1 is added to get the true edge, here 346 - 20 = 326.
    EXPECT_EQ(bar->startLabel()->geometry().right() + 1, bar->startView()->width() - 20);
    EXPECT_EQ(bar->accingLabel()->text(), DQBundle::text("wlm_acc_deatil_accing_text"));
    EXPECT_EQ(bar->accingLabel()->font().pixelSize(), 18);
    EXPECT_EQ(bar->accingImageView()->geometry(), QRect(24, 12, 24, 24));
    EXPECT_EQ(bar->accingLabel()->x(), 24 + 24 + 10);
    EXPECT_EQ(bar->stopingLabel()->text(), DQBundle::text("wlm_acc_deatil_stoping_text"));
    EXPECT_EQ(bar->accTimeLabel()->text(), "00:00:00");
    EXPECT_EQ(bar->accTimeLabel()->x(), 24 + 22 + 8);
    EXPECT_EQ(bar->accTimeLabel()->geometry().right() + 1, 154 - 24);
    EXPECT_EQ(bar->accTimeLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The start button keeps its width while the stop button is hidden.
    bar->resize(600, 48);
    EXPECT_EQ(bar->startView()->width(), 600 - 174);
}

TEST(GameAccBottomBtnView, StatesApplyOnTheNextTurnOfTheMainLoopFromAnyThread) {
    Bar b;
    GameAccBottomBtnView* bar = b.bar;
    // Order counts, as each row starts from the state the previous one left. Start comes again at
    // the end to check the way back from stopping, and to finish with both spinners at rest.
    const struct {
        const char* name;
        void (GameAccBottomBtnView::*show)();
        std::array<bool, 4> shown;
        bool accSpinning, stopSpinning;
    } states[] = {
        {"start", &GameAccBottomBtnView::showStartState, {true, false, false, false}, false, false},
        {"accelerating",
         &GameAccBottomBtnView::showAcceleratingState,
         {false, true, false, false},
         true,
         false},
        {"running", &GameAccBottomBtnView::showRunningState, {true, false, false, true}, false, false},
        {"stopping", &GameAccBottomBtnView::showStoppingState, {false, false, true, false}, false, true},
        {"start", &GameAccBottomBtnView::showStartState, {true, false, false, false}, false, false},
    };
    for (const auto& state : states) {
        const auto before = b.shown();
        // join makes sure the call has returned before visibility is read, so an unchanged result
        // means the work was posted and not merely late.
        std::thread([&] { (bar->*state.show)(); }).join();
        EXPECT_EQ(b.shown(), before) << state.name;
        runPosted();
        EXPECT_EQ(b.shown(), state.shown) << state.name;
        EXPECT_EQ(bar->accingImageView()->isAnimating(), state.accSpinning) << state.name;
        EXPECT_EQ(bar->stopingImageView()->isAnimating(), state.stopSpinning) << state.name;
        // The clock is moved by hand, so the pictures don't depend on how fast the test runs.
        b.installed.clock.advance(250);
        b.stage.picture("bottomBar", state.name);
    }
    // Both spinners have run and stopped by now; one that stayed subscribed to the clock's frames
    // would show up here.
    EXPECT_EQ(b.installed.clock.frameSubscribers(), 0);
}

TEST(GameAccBottomBtnView, BigButtonStartsWhileTheStopButtonIsHiddenAndOpensTheGameOtherwise) {
    Bar b;
    GameAccBottomBtnView* bar = b.bar;
    bar->showStartState();
    // Without this the stop button's visibility, which decides what the big button does, would not
    // be settled before the click.
    runPosted();
    QTest::mouseClick(bar->startView(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_EQ(b.starts, 1);
    EXPECT_EQ(b.opens, 0);

    bar->showRunningState();
    runPosted();
    // The same click at the same point now opens the game, because the running state shows the
    // stop button; starts must stay at 1.
    QTest::mouseClick(bar->startView(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_EQ(b.starts, 1);
    EXPECT_EQ(b.opens, 1);
    QTest::mouseClick(bar->stopView(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_EQ(b.stops, 1);

    // A press that is released outside is no click.
    QTest::mousePress(bar->stopView(), Qt::LeftButton, {}, QPoint(30, 20));
    // x = 300 lies beyond the button's width of 154. The release still goes to stopView, so the
    // view has to check the position itself.
    QTest::mouseRelease(bar->stopView(), Qt::LeftButton, {}, QPoint(300, 20));
    EXPECT_EQ(b.stops, 1);

    // Without closures the actions do nothing.
    bar->startAccBlock = nullptr;
    bar->stopAccBlock = nullptr;
    bar->openGameBlock = nullptr;
    // Called directly, without the mouse, so each action has to cope with its own empty closure.
    bar->accClicked();
    bar->stopAccClicked();
    bar->startAccClicked();
    bar->openClicked();
    // The sum is still the one start, one stop and one open counted above.
    EXPECT_EQ(b.starts + b.stops + b.opens, 3);
}

TEST(GameAccBottomBtnView, HoverShowsTheStopTextAndLeavingTheLatestTime) {
    Bar b;
    GameAccBottomBtnView* bar = b.bar;
    bar->showRunningState();
    runPosted();
    // Two steps: the string is stored first, then updateTimeLabel brings it to the label unless
    // the pointer is over the stop button.
    bar->accTimeStr = "00:12:07";
    bar->updateTimeLabel();
    EXPECT_EQ(bar->accTimeLabel()->text(), "00:12:07");
    b.stage.picture("bottomBar", "runningTime");

    enter(bar->stopView());
    EXPECT_TRUE(bar->stopView()->hover);
    EXPECT_EQ(bar->accTimeLabel()->text(), DQBundle::text("wlm_acc_deatil_stop_acc"));
    EXPECT_EQ(bar->stopView()->backgroundColor(), hexColor("#FFFFFF", 0.15));
    b.stage.picture("bottomBar", "stopHover");

    // The page ticks on while the pointer stays; leaving shows the newest time.
    bar->accTimeStr = "00:12:09";
    bar->updateTimeLabel();
    EXPECT_EQ(bar->accTimeLabel()->text(), DQBundle::text("wlm_acc_deatil_stop_acc"));
    // No updateTimeLabel follows, so leaving must itself put the stored time back.
    leave(bar->stopView());
    EXPECT_EQ(bar->accTimeLabel()->text(), "00:12:09");
    EXPECT_EQ(bar->stopView()->backgroundColor(), hexColor("#FFFFFF", 0.1));

    enter(bar->startView());
    EXPECT_EQ(bar->startView()->backgroundColor(), QColor("#757FF5"));
    const QImage start = grabImage(*bar->startView());
    // Samples x = 340 of 346 at half height, right of the label's edge at 326 and clear of the
    // rounded corners, so only the background colour is measured.
    EXPECT_LE(distance(start.pixelColor(start.width() - 6, 24), QColor("#757FF5")), 3);
    b.stage.picture("bottomBar", "startHover");
    leave(bar->startView());
    EXPECT_EQ(bar->startView()->backgroundColor(), QColor("#4650F0"));
    // The corners are rounded: the very corner pixel is left clear.
    EXPECT_LT(grabImage(*bar->startView()).pixelColor(0, 0).alpha(), 128);
}

TEST(GameAccSelectItemView, ShowsTheValueInWhiteOrTheGreyPlaceholderAndReportsPresses) {
    // Stage takes the item as its child and deletes it with itself.
    auto* zone = new GameAccSelectItemView;
    zone->resize(180, 32);
    Stage stage(zone, QColor(0x2A, 0x2B, 0x33));
    stage.show();
    EXPECT_TRUE(zone->isEnabled);
    EXPECT_EQ(zone->contentLabel()->font().pixelSize(), 12);
    EXPECT_EQ(zone->contentLabel()->x(), 0);
    EXPECT_EQ(zone->contentLabel()->geometry().right() + 1, 180 - 12);
    // Twice the top offset plus the height equals the item's height only when the label is
    // vertically centred, whatever the font's line height.
    EXPECT_EQ(zone->contentLabel()->y() * 2 + zone->contentLabel()->height(), 32);

    // The first argument is the placeholder, shown only while the second, the value, is empty.
    zone->setContent("Choose a zone", "");
    EXPECT_EQ(zone->contentLabel()->shownText(), "Choose a zone");
    EXPECT_TRUE(zone->contentLabel()->toolTip().isEmpty());
    EXPECT_EQ(zone->contentLabel()->palette().color(QPalette::WindowText), QColor(157, 157, 158));
    stage.picture("selectItem", "placeholder");

    const QString longName = "Europe West · Frankfurt 3 · Premium low-latency line for ranked matches";
    zone->setContent("Choose a zone", longName);
    EXPECT_EQ(zone->contentLabel()->fullText(), longName);
    EXPECT_EQ(zone->contentLabel()->toolTip(), longName);
    // U+2026 is the ellipsis: the drawn text is cut to fit, while fullText and the tooltip keep
    // the whole value.
    EXPECT_TRUE(zone->contentLabel()->shownText().endsWith(QChar(0x2026)));
    EXPECT_LT(zone->contentLabel()->shownText().size(), longName.size());
    EXPECT_EQ(zone->contentLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
    stage.picture("selectItem", "longValue");

    // Going back to an empty value must also clear the tooltip, or the old name would linger on
    // the placeholder.
    zone->setContent("Choose a zone", "");
    EXPECT_TRUE(zone->contentLabel()->toolTip().isEmpty());

    int clicks = 0;
    QTest::mousePress(zone, Qt::LeftButton, {}, QPoint(10, 10));  // no closure: nothing
    zone->clickBlock = [&] { ++clicks; };
    // The closure runs on the press, so two presses without a release count as two.
    QTest::mousePress(zone, Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mousePress(zone, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 2);
    zone->isEnabled = false;
    QTest::mousePress(zone, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(clicks, 3);  // the item itself does not look at isEnabled

    // The node selector's placement: 12 in from the leading edge, up to the
    // trailing one.
    zone->setPlacement(GameAccSelectItemView::Placement::Node);
    // Both placements leave the label 168 wide: 0 to 168 by default, 12 to 180 here.
    EXPECT_EQ(zone->contentLabel()->x(), 12);
    EXPECT_EQ(zone->contentLabel()->geometry().right() + 1, 180);
    zone->setContent("Choose a node", "fra-03.relay.example");
    stage.picture("selectItem", "node");

    bool hovered = false;
    zone->hoverStateCallback = [&](bool hover) { hovered = hover; };
    enter(zone);
    // Hover is reported twice, through the callback and in the public field, and both must agree.
    EXPECT_TRUE(hovered);
    EXPECT_TRUE(zone->hover);
    leave(zone);
    EXPECT_FALSE(hovered);
    EXPECT_FALSE(zone->hover);
}
