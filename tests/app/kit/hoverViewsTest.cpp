// Hover views, the click-through label, the click-swallowing view, the window
// dragging image, the thin scrollers and the wheel rules of the scroll views.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <vector>

#include "Common/appImage.h"
#include "Common/appStyle.h"
#include "Common/customHoverButton.h"
#include "Common/customLabel.h"
#include "Common/customListenScrollContainerView.h"
#include "Common/customListenScrollView.h"
#include "Common/customScrollView.h"
#include "Common/hexColor.h"
#include "Common/jxBaseImageView.h"
#include "Common/jxVericalScroller.h"
#include "Common/noBounceScrollView.h"
#include "Common/zvCustomHoverView.h"
#include "Common/zvCustomScroller.h"
#include "Common/zvCustomView.h"
#include "tests/app/support/widgetPicture.h"

namespace {

// A plain view that counts what reaches it.
class Recorder : public QWidget {
  public:
    using QWidget::QWidget;
    // Counts presses of any button. Accepting each one ends its way up, so a parent Recorder does
    // not count it as well.
    int presses = 0;
    std::vector<QPointF> wheels;
    // While true, the wheel event stops here; when false, it is left unaccepted and Qt offers it
    // to the parent widget.
    bool acceptWheel = true;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }
    void wheelEvent(QWheelEvent* event) override {
        wheels.push_back(event->position());
        event->setAccepted(acceptWheel);
    }
};

// Builds a wheel event for sending straight to target, with pos in target's coordinates. The angle
// delta is in eighths of a degree, so 40 pixels become 320, or 40 degrees. A negative y scrolls
// towards the end of the content.
QWheelEvent wheelAt(QWidget* target, QPoint pos, QPoint pixels) {
    return QWheelEvent(QPointF(pos), QPointF(target->mapToGlobal(pos)), pixels, pixels * 8, Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
}

// Hover reports of ZVCustomHoverView need the active window, so a test has to wait until
// activation has settled before it moves the pointer. The function returns void because
// ASSERT_TRUE leaves it with a bare return.
void showActive(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

}  // namespace

TEST(ZVCustomHoverView, ReportsEachCrossingOnceAtItsCurrentEdges) {
    QWidget window;
    window.resize(300, 200);
    auto* view = new ZVCustomHoverView(&window);
    view->setGeometry(20, 20, 40, 40);
    std::vector<bool> reports;
    view->hoverStateCallback = [&](bool in) { reports.push_back(in); };
    showActive(window);

    // Starts the pointer outside both the first bounds and the later ones, so the first crossing
    // comes from a move made below.
    QTest::mouseMove(&window, QPoint(200, 150));
    // The bounds change several times before the pointer comes.
    view->setGeometry(20, 20, 60, 60);
    // The view now covers 100 to 149 on both axes. The point (40, 40) was inside both earlier
    // bounds, so a report there would come from stale edges.
    view->setGeometry(100, 100, 50, 50);
    QTest::mouseMove(&window, QPoint(40, 40));  // the old place
    EXPECT_TRUE(reports.empty());
    QTest::mouseMove(&window, QPoint(120, 120));
    QTest::mouseMove(&window, QPoint(130, 125));
    EXPECT_TRUE(view->hover);
    QTest::mouseMove(&window, QPoint(250, 20));
    EXPECT_FALSE(view->hover);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));

    // Without a callback only the flag follows.
    view->hoverStateCallback = nullptr;
    QTest::mouseMove(&window, QPoint(120, 120));
    EXPECT_TRUE(view->hover);
    QTest::mouseMove(&window, QPoint(250, 20));
    EXPECT_FALSE(view->hover);
}

TEST(CustomHoverButton, ReportsHoverEvenWhenItsWindowIsNotActive) {
    QWidget other;
    QWidget window;
    window.resize(200, 100);
    auto* button = new CustomHoverButton("Settings", &window);
    button->setGeometry(10, 10, 104, 32);
    auto* view = new ZVCustomHoverView(&window);
    view->setGeometry(120, 10, 60, 60);
    std::vector<bool> buttonReports;
    std::vector<bool> viewReports;
    button->hoverStateCallback = [&](bool in) { buttonReports.push_back(in); };
    view->hoverStateCallback = [&](bool in) { viewReports.push_back(in); };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Comes after the first window is exposed, so that activating the second one takes the active
    // state away and leaves the first shown yet inactive.
    showActive(other);
    ASSERT_FALSE(window.isActiveWindow());

    QTest::mouseMove(&window, QPoint(180, 90));
    // Into the button, which covers x 10 to 113; the next move goes into the view, from x 120 to
    // 179, and the last one outside both.
    QTest::mouseMove(&window, QPoint(30, 20));
    QTest::mouseMove(&window, QPoint(150, 30));
    QTest::mouseMove(&window, QPoint(190, 95));
    EXPECT_EQ(buttonReports, (std::vector<bool>{true, false}));
    EXPECT_TRUE(viewReports.empty());  // its reports need the active window
    EXPECT_TRUE(button->isFlat());
    // In the main window's left column, where its buttons sit.
    trimblytest::writePictureOn(*button, trimbly::appColor(trimbly::AppStyle::Role::sidebar),
                                "kit-customHoverButton-normal");
}

TEST(CustomLabel, PressesReachTheViewBeneath) {
    Recorder window;
    window.resize(200, 80);
    auto* label = new CustomLabel("Click through", &window);
    label->setGeometry(10, 10, 150, 30);
    label->setTextColor(hexColor("#DFECFD", 0.6));
    auto* swallower = new ZVCustomView(&window);
    swallower->setGeometry(10, 45, 60, 30);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Sent to the native window, not to a widget, so Qt itself picks the receiver under the point.
    // The label covers (40, 20), so the count rises only if it lets the press through.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(40, 20));
    EXPECT_EQ(window.presses, 1);
    // A press on the swallowing view goes no further up.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(30, 60));
    EXPECT_EQ(window.presses, 1);
    EXPECT_FALSE(label->autoFillBackground());
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);

    QWidget dark;
    dark.resize(180, 40);
    dark.setStyleSheet("background: #141414");
    auto* shown = new CustomLabel("CustomLabel", &dark);
    shown->setGeometry(0, 0, 180, 40);
    shown->setAlignment(Qt::AlignCenter);
    shown->setTextColor(hexColor("#DFECFD", 0.6));
    trimblytest::writePicture(dark, "kit-customLabel-normal");
}

TEST(JXBaseImageView, DraggingTheImageMovesTheWindow) {
    QWidget window;
    window.setGeometry(100, 100, 200, 120);
    auto* image = new JXBaseImageView(&window);
    image->setGeometry(10, 10, 48, 48);
    image->setPixmap(trimbly::appImage("icon_commonAlert_tips", QSize(48, 48)));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(JXBaseImageView::mouseDownCanMoveWindow());
    // Read after the window is exposed, since the desktop may place it somewhere other than asked.
    const QPoint before = window.pos();

    QTest::mousePress(image, Qt::LeftButton, {}, QPoint(10, 10));
    // Built by hand to carry the left button as held and a global position. From the press at (10,
    // 10) to (40, 30) the pointer goes 30 right and 20 down, which is how far the window has to
    // move.
    QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), QPointF(image->mapToGlobal(QPoint(40, 30))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(image, &move);
    QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(40, 30));
    EXPECT_EQ(window.pos(), before + QPoint(30, 20));
}

TEST(Scrollers, DrawTheirKnobsAsThinBarsOnTheirBackground) {
    ZVCustomScroller scroller;
    EXPECT_DOUBLE_EQ(scroller.knobWidth, 4);
    EXPECT_EQ(scroller.bgColor, QColor(Qt::transparent));
    // The bar keeps its width of 4 and is centred in the 11 given: 10 + (11 - 4) / 2 = 13.5. Top
    // and height pass through unchanged.
    const QRectF bar = scroller.knobShape(QRectF(10, 20, 11, 50));
    EXPECT_DOUBLE_EQ(bar.left(), 13.5);
    EXPECT_DOUBLE_EQ(bar.right(), 17.5);
    EXPECT_DOUBLE_EQ(bar.top(), 20);
    EXPECT_DOUBLE_EQ(bar.height(), 50);

    scroller.bgColor = hexColor("#181818", 1);
    // Without a range there is nothing to scroll, so range and page step are set before the bar is
    // drawn and its knob measured.
    scroller.setRange(0, 100);
    scroller.setPageStep(50);
    scroller.resize(11, 200);
    const QImage drawn = scroller.grab().toImage();
    const QRectF knob = scroller.knobRect();
    ASSERT_FALSE(knob.isEmpty());
    const QPoint inKnob = knob.center().toPoint();
    EXPECT_EQ(QColor(drawn.pixel(1, inKnob.y())), QColor(0x18, 0x18, 0x18));  // background beside the bar
    EXPECT_GT(qRed(drawn.pixel(inKnob)), 0x18);                               // the light bar
    trimblytest::writePicture(scroller, "kit-zvCustomScroller-normal");

    JXVericalScroller tagBar;
    EXPECT_DOUBLE_EQ(tagBar.knobHeight, 1);
    EXPECT_EQ(tagBar.bgColor, QColor(20, 20, 20));
    // Lying flat, the bar is thin in height instead: its top is (11 - 1) / 2 = 5, and the width of
    // 40 stays.
    const QRectF flat = tagBar.knobShape(QRectF(30, 0, 40, 11));
    EXPECT_DOUBLE_EQ(flat.top(), 5);
    EXPECT_DOUBLE_EQ(flat.width(), 40);
    tagBar.setRange(0, 100);
    tagBar.setPageStep(30);
    tagBar.resize(200, 11);
    const QImage plain = tagBar.grab().toImage();
    // Row 5 is the middle of the 11 pixel high bar. With samples 20 pixels apart, a knob longer
    // than 20 would be hit at least once.
    for (int x = 0; x < 200; x += 20) {
        EXPECT_EQ(QColor(plain.pixel(x, 5)), QColor(20, 20, 20)) << x;  // no knob shows
    }
    trimblytest::writePicture(tagBar, "kit-jxVericalScroller-normal");
}

TEST(ScrollViews, FollowTheirWheelRules) {
    // CustomScrollView: the four combinations of its two flags.
    struct Case {
        // The flags act apart: strike alone decides whether the outer view gets the wheel, enable
        // alone whether the view scrolls.
        bool strike, enable;
        size_t outerWheels;
        bool scrolls;
    };
    for (const Case& c : {Case{false, true, 0, true}, Case{true, true, 1, true}, Case{true, false, 1, false},
                          Case{false, false, 0, false}}) {
        // Built anew for each case, so the wheel count and the scroll position start at zero.
        Recorder outer;
        outer.resize(200, 200);
        auto* view = new CustomScrollView(&outer);
        view->setGeometry(0, 0, 200, 100);
        auto* content = new QWidget;
        content->resize(200, 1000);
        view->setWidget(content);
        view->strikeScroll = c.strike;
        view->scrollingEnable = c.enable;
        outer.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&outer));
        QWheelEvent wheel = wheelAt(view->viewport(), {50, 50}, {0, -40});
        QApplication::sendEvent(view->viewport(), &wheel);
        EXPECT_EQ(outer.wheels.size(), c.outerWheels) << c.strike << c.enable;
        EXPECT_EQ(view->verticalScrollBar()->value() > 0, c.scrolls) << c.strike << c.enable;
    }
}

TEST(ScrollViews, ListenViewReportsTheMainDirectionAndPassesTheWheelUp) {
    Recorder outer;
    outer.resize(200, 200);
    auto* listen = new CustomListenScrollView(&outer);
    listen->setGeometry(0, 0, 200, 200);
    std::vector<std::tuple<bool, double, double>> reports;
    listen->scrollWheelCallBack = [&](bool horizontal, double dx, double dy) {
        reports.emplace_back(horizontal, dx, dy);
    };
    QWheelEvent sideways = wheelAt(listen, {20, 20}, {-3, 2});
    QApplication::sendEvent(listen, &sideways);
    // A tie: 2 is not more than 2, so equal amounts count as vertical. The deltas reported are the
    // pixel ones, not the angle ones, which are eight times larger.
    QWheelEvent diagonal = wheelAt(listen, {20, 20}, {2, 2});
    QApplication::sendEvent(listen, &diagonal);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_tuple(true, -3.0, 2.0));
    EXPECT_EQ(reports[1], std::make_tuple(false, 2.0, 2.0));
    EXPECT_EQ(outer.wheels.size(), 2u);

    // The container inside it: the listener hears the wheel first, then the
    // container scrolls.
    auto* container = new CustomListenScrollContainerView(listen);
    container->setGeometry(0, 0, 200, 100);
    auto* rows = new Recorder;
    rows->resize(200, 1000);
    container->setWidget(rows);
    outer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&outer));
    // The scroll bar starts at 0, so -1 can only mean that the callback never ran; 0 means that it
    // ran before the container moved.
    int valueWhenHeard = -1;
    listen->scrollWheelCallBack = [&](bool, double, double) {
        valueWhenHeard = container->verticalScrollBar()->value();
    };
    QWheelEvent down = wheelAt(container->viewport(), {30, 30}, {0, -40});
    QApplication::sendEvent(container->viewport(), &down);
    EXPECT_EQ(valueWhenHeard, 0);
    EXPECT_GT(container->verticalScrollBar()->value(), 0);

    // Not a user interface: neither the container nor its rows take presses.
    QTest::mouseClick(outer.windowHandle(), Qt::LeftButton, {}, QPoint(30, 30));
    // The rows accept the press, so the outer view gets none of this click. Its count of 1 at the
    // end therefore comes from the second click, made after the switch.
    EXPECT_EQ(rows->presses, 1);
    container->setIsUserInterface(false);
    QTest::mouseClick(outer.windowHandle(), Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_EQ(rows->presses, 1);
    EXPECT_EQ(outer.presses, 1);
}

TEST(ScrollViews, NoBounceViewStopsAtItsEnd) {
    NoBounceScrollView view;
    view.resize(200, 100);
    auto* content = new QWidget;
    content->resize(200, 300);
    view.setWidget(content);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 20; ++i) {
        // Twenty steps of 120 pixels ask for 2400, far more than content 300 high can move in a
        // view 100 high.
        QWheelEvent down = wheelAt(view.viewport(), {30, 30}, {0, -120});
        QApplication::sendEvent(view.viewport(), &down);
    }
    EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
    // The content's own place is checked too, because it could be drawn past the end while the
    // bar's value stays at its maximum.
    EXPECT_EQ(content->y(), -view.verticalScrollBar()->maximum());
}
