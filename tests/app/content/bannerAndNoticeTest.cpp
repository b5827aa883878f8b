// Mouse events go through the window, so they reach the widget under the
// pointer (past the shade) with enter and leave as in the app.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QWheelEvent>

#include "Common/aspectFillImageView.h"
#include "Common/zvHoverButton.h"
#include "Main/Content/accBannerScrollView.h"
#include "Main/Content/carouselTrack.h"
#include "Main/Content/noticeCycleScrollView.h"
#include "Main/Content/noticePageControl.h"
#include "tests/app/content/contentStage.h"
#include "tests/app/content/contentTestSupport.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;
using contentTest::InstalledClock;
using contentTest::Page;
using contentTest::pointerOver;
using contentTest::RoutedDestinations;
using contentTest::ServiceEnvironment;
using contentTest::TestImageLoader;
using contentTest::waitFor;

namespace {

// One step longer than the move itself, so a test that waits this long finds the move finished.
constexpr int kMoveMs = CarouselTrack::kMoveStepMs * (CarouselTrack::kMoveSteps + 1);
// Also covers the jump from a copy at either end to the real item it stands for.
constexpr int kMoveAndSettleMs = kMoveMs + CarouselTrack::kSettleMs;
// The zoom's last frame: frames come every kFrameIntervalMs.
constexpr int kZoomDoneMs = AccBannerScrollView::kZoomMs + AnimationClock::kFrameIntervalMs;

// Without content each banner gets an address that ends in its own name, so no two names share a
// target.
BannerDataInfo banner(const QString& name, const QString& way = "EXTERNAL_WEB", const QString& content = {}) {
    BannerDataInfo info;
    info.name = name;
    info.redirect_way = way;
    info.redirect_content = content.isEmpty() ? "https://a.example/" + name : content;
    return info;
}

// Names run A, B, C and so on, which lets a test read the order of the shown list directly.
QList<BannerDataInfo> banners(int n) {
    QList<BannerDataInfo> list;
    for (int i = 0; i < n; ++i) {
        list.append(banner(QString(QChar('A' + i))));
    }
    return list;
}

QStringList namesOf(const QList<BannerDataInfo>& list) {
    QStringList names;
    for (const BannerDataInfo& info : list) {
        names.append(info.name);
    }
    return names;
}

// The lists the content area is tested with (their pictures on the test
// service).
QList<BannerDataInfo> ownBanners() {
    ServiceEnvironment::get().resetSettings();
    return contentTest::sampleBanners();
}

// Builds a strip on a hand-driven clock, with its redirects recorded and its pictures coming from
// a test loader. clock refers into installed, so installed has to be declared first. Members are
// destroyed in reverse order, so the page goes before the loader, the routes and the clock.
class Banner : public ::testing::Test {
  protected:
    InstalledClock installed;
    ManualAnimationClock& clock = installed.clock;
    RoutedDestinations routed;
    TestImageLoader loader;
    Page page;
    AccBannerScrollView* strip = nullptr;

    // Overwrites strip without deleting the old one, so a test that builds several deletes each
    // before the next call. The pointer is parked off the strip at the end, because a hover would
    // pause the automatic moves.
    void make(const QList<BannerDataInfo>& list, QSize size = {400, AccBannerScrollView::kHeight}) {
        strip = new AccBannerScrollView(clock, loader.source());
        page.host(strip, size);
        strip->setBanners(list);
        away();
    }
    CarouselTrack* track() { return strip->track(); }
    // The current dot, counted over the real banners from 0, whereas the track's origin counts
    // shown items including the copies.
    int page_() { return strip->pageControl()->currentPage(); }
    void away() { pointerOver(&page, QPoint(2, 2)); }
    QPoint centre() { return strip->rect().center(); }
};

TEST_F(Banner, ShownListAndFirstPositionByCount) {
    struct Case {
        int n;
        QStringList shown;
        double origin;
    };
    // From two banners on, the shown list is the last one, then all of them, then the first: 4
    // banners give 6 items, and the real first sits at index 1. Shown index i is then page i - 1.
    // With none or one there are no copies and the origin stays 0.
    const Case cases[] = {
        {0, {}, 0},
        {1, {"A"}, 0},
        {2, {"B", "A", "B", "A"}, 1},
        {4, {"D", "A", "B", "C", "D", "A"}, 1},
    };
    for (const Case& c : cases) {
        make(banners(c.n));
        EXPECT_EQ(namesOf(strip->showDataList()), c.shown) << c.n;
        EXPECT_EQ(track()->shownCount(), c.shown.size()) << c.n;
        EXPECT_DOUBLE_EQ(track()->origin(), c.origin) << c.n;
        EXPECT_EQ(page_(), 0) << c.n;
        // The dots count the real banners, not the copies: 4 for the 6 shown items.
        EXPECT_EQ(strip->pageControl()->pageCount(), c.n) << c.n;
        // Filling again never piles up copies.
        strip->setBanners(banners(c.n));
        EXPECT_EQ(track()->shownCount(), c.shown.size()) << c.n;
        delete strip;
    }
}

TEST_F(Banner, MovesEveryFiveSecondsAndLoopsOneWay) {
    make(banners(3));
    away();
    // One millisecond short of the period, to pin the exact moment at which the move starts.
    clock.advance(CarouselTrack::kAutoScrollMs - 1);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    clock.advance(1);
    // The dot changes as the move starts; the move takes 20 steps.
    EXPECT_EQ(page_(), 1);
    clock.advance(CarouselTrack::kMoveStepMs * 10);
    // Halfway through the steps the origin should lie near 1.5; the wide range leaves the exact
    // curve of the move open.
    EXPECT_GT(track()->origin(), 1.3);
    EXPECT_LT(track()->origin(), 1.7);
    clock.advance(CarouselTrack::kMoveStepMs * 10);
    EXPECT_DOUBLE_EQ(track()->origin(), 2);

    // The period runs from the start of one move to the start of the next, so the 20 steps already
    // spent are taken off. The second move then starts at twice kAutoScrollMs.
    clock.advance(CarouselTrack::kAutoScrollMs - CarouselTrack::kMoveStepMs * 20);
    clock.advance(kMoveMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 3);
    EXPECT_EQ(page_(), 2);
    // From the last banner the move goes on to the copy of the first, then
    // jumps back to the real first 0.1 s after it ends.
    clock.advance(CarouselTrack::kAutoScrollMs - kMoveMs);
    EXPECT_EQ(page_(), 0);
    clock.advance(kMoveMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 4);
    clock.advance(CarouselTrack::kSettleMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    EXPECT_EQ(page_(), 0);
}

TEST_F(Banner, FewerThanTwoNeverMove) {
    for (int n : {0, 1}) {
        make(banners(n));
        away();
        // Three whole periods plus a move, so that even a late or repeated start would show.
        clock.advance(CarouselTrack::kAutoScrollMs * 3 + kMoveAndSettleMs);
        EXPECT_DOUBLE_EQ(track()->origin(), 0) << n;
        EXPECT_FALSE(track()->isMoving()) << n;
        delete strip;
    }
}

TEST_F(Banner, HoverPausesZoomsAndShowsTheControls) {
    make(banners(3));
    away();
    pointerOver(strip, centre());
    // Checked first, since the zoom and the controls below mean nothing if the simulated pointer
    // did not reach the strip.
    ASSERT_TRUE(strip->underMouse());
    clock.advance(kZoomDoneMs);
    EXPECT_DOUBLE_EQ(track()->zoom(), AccBannerScrollView::kZoomScale);
    EXPECT_TRUE(strip->pageControl()->isVisible());
    EXPECT_TRUE(strip->leftBtn()->isVisible());
    EXPECT_TRUE(strip->rightBtn()->isVisible());
    EXPECT_TRUE(strip->coverView()->isVisible());
    // The hover lasts for three periods and the origin must not change.
    clock.advance(CarouselTrack::kAutoScrollMs * 3);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);

    away();
    clock.advance(kZoomDoneMs);
    EXPECT_DOUBLE_EQ(track()->zoom(), 1.0);
    EXPECT_FALSE(strip->pageControl()->isVisible());
    EXPECT_FALSE(strip->leftBtn()->isVisible());
    EXPECT_FALSE(strip->coverView()->isVisible());
    // Five seconds after the pointer left, the strip moves on.
    clock.advance(CarouselTrack::kAutoScrollMs - kZoomDoneMs - 1);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    clock.advance(1 + kMoveMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 2);
}

// The zoom depends on the pointer alone, the controls on the pointer and the number of banners.
TEST_F(Banner, HoverOverASingleBannerZoomsWithoutControls) {
    make(banners(1));
    pointerOver(strip, centre());
    clock.advance(kZoomDoneMs);
    EXPECT_DOUBLE_EQ(track()->zoom(), AccBannerScrollView::kZoomScale);
    EXPECT_FALSE(strip->pageControl()->isVisible());
    EXPECT_FALSE(strip->leftBtn()->isVisible());
    EXPECT_FALSE(strip->coverView()->isVisible());
    // New lists arriving under the pointer: controls for two or more only.
    strip->setBanners(banners(3));
    EXPECT_TRUE(strip->underMouse());
    EXPECT_TRUE(strip->pageControl()->isVisible());
    EXPECT_TRUE(strip->coverView()->isVisible());
    strip->setBanners(banners(1));
    EXPECT_FALSE(strip->pageControl()->isVisible());
    EXPECT_FALSE(strip->leftBtn()->isVisible());
    EXPECT_FALSE(strip->coverView()->isVisible());
}

// With two banners the shown list is B, A, B, A. The second move goes from index 2 to the copy of
// A at index 3, and must then jump to the real A at index 1. If the hover stopped the move or the
// jump along with the timer, the strip would rest between two banners or on the copy.
TEST_F(Banner, PointerEnteringDuringAMoveLetsItFinishAndSettle) {
    make(banners(2));
    away();
    clock.advance(CarouselTrack::kAutoScrollMs + kMoveMs);  // on shown index 2 (B)
    EXPECT_DOUBLE_EQ(track()->origin(), 2);
    // Halfway into the move onto the copy of A.
    clock.advance(CarouselTrack::kAutoScrollMs - kMoveMs + CarouselTrack::kMoveStepMs * 10);
    EXPECT_GT(track()->origin(), 2);
    pointerOver(strip, centre());
    clock.advance(kMoveAndSettleMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    EXPECT_EQ(page_(), 0);
    EXPECT_FALSE(track()->isMoving());
}

// The shown list is C, A, B, C, A. A left press goes from A at index 1 to the copy of C at index
// 0, and after the settle time the track jumps to the real C at index 3.
TEST_F(Banner, LeftArrowOnTheFirstBannerWrapsToTheLast) {
    make(banners(3));
    pointerOver(strip, centre());
    ASSERT_TRUE(strip->leftBtn()->isVisible());
    QTest::mouseClick(strip->leftBtn(), Qt::LeftButton);
    EXPECT_FALSE(strip->leftBtn()->isEnabled());
    // The last dot from the start of the move.
    EXPECT_EQ(page_(), 2);
    clock.advance(AccBannerScrollView::kArrowRestartMs - 1);
    EXPECT_FALSE(strip->leftBtn()->isEnabled());
    clock.advance(1);
    EXPECT_TRUE(strip->leftBtn()->isEnabled());
    // The arrow is enabled again before the move ends, so the wait since the press is topped up to
    // kMoveMs here.
    clock.advance(kMoveMs - AccBannerScrollView::kArrowRestartMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 0);
    clock.advance(CarouselTrack::kSettleMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 3);
    EXPECT_EQ(page_(), 2);

    // The next automatic move comes 5 s after the arrow is enabled again.
    const int sincePress = kMoveAndSettleMs;
    clock.advance(AccBannerScrollView::kArrowRestartMs + CarouselTrack::kAutoScrollMs - sincePress - 1);
    EXPECT_DOUBLE_EQ(track()->origin(), 3);
    clock.advance(1);
    EXPECT_EQ(page_(), 0);
    // From C at index 3 on to the copy of A at index 4, then the jump to index 1.
    clock.advance(kMoveAndSettleMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
}

TEST_F(Banner, RightArrowMovesOnAndAFastSecondPressContinuesFromWhereTheFirstGot) {
    make(banners(4));
    pointerOver(strip, centre());
    QTest::mouseClick(strip->rightBtn(), Qt::LeftButton);
    clock.advance(kMoveAndSettleMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 2);
    EXPECT_EQ(page_(), 1);
    // The banners sliding under the pointer do not end the hover.
    EXPECT_TRUE(strip->underMouse());
    EXPECT_TRUE(strip->coverView()->isVisible());
    clock.advance(AccBannerScrollView::kArrowRestartMs);
    QTest::mouseClick(strip->rightBtn(), Qt::LeftButton);
    // Five of the 20 steps: the second move is under way from index 2 to 3 when the other arrow is
    // pressed. Its own end and settle must not take effect later, or the track would not stay at
    // 1.
    clock.advance(CarouselTrack::kMoveStepMs * 5);
    QTest::mouseClick(strip->leftBtn(), Qt::LeftButton);
    clock.advance(kMoveAndSettleMs);
    // The left press starts from the index in view (2) and goes back to 1.
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    EXPECT_EQ(page_(), 0);
}

TEST_F(Banner, APressRoutesTheBannerUnderTheCoverByItsRedirect) {
    const QList<BannerDataInfo> list = ownBanners();
    ASSERT_EQ(list.size(), 4);
    make(list);
    // The counts are running totals over the loop, not per press. The second banner raises browser
    // from 1 to 2, the third raises inApp to 1, and the fourth leaves both as they were.
    struct Case {
        int shown;
        int browser;
        int inApp;
    };
    // Shown 1..4 are the sample banners: the outside page, the link form
    // for the browser, an in-app page and no redirect.
    const Case cases[] = {{1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {4, 2, 1}};
    for (const Case& c : cases) {
        track()->showIndex(c.shown);
        pointerOver(strip, centre());
        ASSERT_TRUE(strip->underMouse()) << c.shown;
        ASSERT_TRUE(strip->coverView()->isVisible()) << c.shown;
        // Sent to the window and not to a banner, so the press lands on whatever lies on top, here
        // the cover, which has to pass it on to the banner below.
        QTest::mousePress(strip->window(), Qt::LeftButton, {}, strip->mapTo(strip->window(), centre()));
        QTest::mouseRelease(strip->window(), Qt::LeftButton, {}, strip->mapTo(strip->window(), centre()));
        EXPECT_EQ(routed.browser.size(), c.browser) << c.shown;
        EXPECT_EQ(routed.inApp.size(), c.inApp) << c.shown;
    }
    EXPECT_EQ(routed.browser[0], QUrl(list[0].redirect_content));
    // Compared with a literal address because this banner's content is the link form that wraps
    // the address, whereas the other two hold it plainly.
    EXPECT_EQ(routed.browser[1], QUrl("https://127.0.0.1/testbed/outside/2"));
    EXPECT_EQ(routed.inApp[0], QUrl(list[2].redirect_content));
}

TEST_F(Banner, WheelNeitherMovesTheStripNorScrollsThePageBehind) {
    // Qt hands a wheel event that a widget ignores on to its parent. With this counter as the
    // parent, a count of 0 shows that the strip kept the event.
    struct Behind : QWidget {
        int wheels = 0;
        void wheelEvent(QWheelEvent*) override { ++wheels; }
    };
    auto* behind = new Behind;
    page.host(behind, {432, 156});
    // Built by hand because make() gives the strip no parent of the test's choosing. The explicit
    // show() matters, as a child added to a visible widget stays hidden until it is shown.
    strip = new AccBannerScrollView(clock, loader.source(), defaultRedirectHandler(), behind);
    strip->setGeometry(16, 16, 400, AccBannerScrollView::kHeight);
    strip->show();
    strip->setBanners(banners(3));
    // Index 1 is the real first banner, the one in view.
    QWidget* item = strip->itemViews()[1];
    const QPointF at = item->rect().center();
    QWheelEvent wheel(at, item->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(item, &wheel);
    EXPECT_EQ(behind->wheels, 0);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 1);
}

TEST_F(Banner, NothingMovesWhileHidden) {
    make(banners(3));
    away();
    page.hide();
    clock.advance(CarouselTrack::kAutoScrollMs * 4);
    EXPECT_DOUBLE_EQ(track()->origin(), 1);
    // The timer is disarmed while hidden, not merely ignored, so the hidden periods are not made
    // up later.
    EXPECT_FALSE(track()->timerArmed());
    page.show();
    QApplication::processEvents();
    // One full period counted from the show moves the strip by exactly one banner, to 2.
    clock.advance(CarouselTrack::kAutoScrollMs + kMoveMs);
    EXPECT_DOUBLE_EQ(track()->origin(), 2);
}

TEST_F(Banner, PicturesLoadFromTheServiceWithAPlaceholderMeanwhileAndOnFailure) {
    const QList<BannerDataInfo> list = ownBanners();
    // Has to be set before make(), because setBanners starts the loads and the loading state could
    // otherwise be over before it is checked.
    loader.hold = true;
    make(list);
    away();
    const auto items = strip->itemViews();
    for (AccBannerItemView* item : items) {
        EXPECT_TRUE(item->isLoading());
        EXPECT_TRUE(item->bannerImageView()->image().isNull());
    }
    page.picture("AccBannerScrollView-loading");
    loader.release();
    // These loads are real requests, so they need the event loop and real time; advancing the
    // manual clock would not finish them.
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(items.begin(), items.end(), [](AccBannerItemView* i) { return !i->isLoading(); });
    }));
    for (AccBannerItemView* item : items) {
        EXPECT_FALSE(item->bannerImageView()->image().isNull());
    }
    page.picture("AccBannerScrollView-filled");
    pointerOver(strip, centre());
    clock.advance(kZoomDoneMs);
    page.picture("AccBannerScrollView-hover");
    away();
    delete strip;

    // A failed load and a banner without a picture keep the placeholder.
    loader.hold = false;
    loader.failAll = true;
    QList<BannerDataInfo> failing = list.mid(0, 2);
    failing[1].image = "not a url";
    make(failing);
    // The image stays null on failure, so only the loader's count can tell that the loads are
    // over.
    ASSERT_TRUE(waitFor([&] { return loader.inFlight() == 0; }));
    for (AccBannerItemView* item : strip->itemViews()) {
        // A null image alone does not mean loading: after a failure the flag is cleared while the
        // placeholder stays.
        EXPECT_FALSE(item->isLoading());
        EXPECT_TRUE(item->bannerImageView()->image().isNull());
    }
    page.picture("AccBannerScrollView-failed");
    delete strip;

    make({});
    page.picture("AccBannerScrollView-empty");
}

// --- notices ---

NoticeDataInfo notice(const QString& title, const QString& content) {
    NoticeDataInfo info;
    info.notice_title = title;
    info.notice_begin_time = "2026-12-11 08:00:00";
    info.redirect_way = "LINK";
    info.redirect_content = content;
    return info;
}

// The same set-up as for the banners, without a loader since notices are given no picture source.
// The two sample notices open different addresses, so a recorded route tells which one was
// pressed.
class Notice : public ::testing::Test {
  protected:
    InstalledClock installed;
    ManualAnimationClock& clock = installed.clock;
    RoutedDestinations routed;
    Page page;
    NoticeCycleScrollView* strip = nullptr;

    void make(const QList<NoticeDataInfo>& list) {
        strip = new NoticeCycleScrollView(clock);
        page.host(strip, {420, NoticeCycleScrollView::kHeight});
        strip->setNotices(list);
        pointerOver(&page, QPoint(2, 2));
    }
    QList<NoticeDataInfo> ab() {
        return {notice("A", "external_browser&url=https://a.example/"),
                notice("B", "external_browser&url=https://b.example/")};
    }
};

TEST_F(Notice, TwoNoticesLoopThroughTheCopyOfTheFirst) {
    make(ab());
    QStringList shown;
    for (const NoticeDataInfo& info : strip->showDataList()) {
        shown.append(info.notice_title);
    }
    EXPECT_EQ(shown, (QStringList{"B", "A", "B", "A"}));
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 1);
    clock.advance(CarouselTrack::kAutoScrollMs + kMoveMs);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 2);
    EXPECT_EQ(strip->pageControl()->currentPage(), 1);
    // The first move's time is part of the period, so the second move starts right here and goes
    // from B at index 2 to the copy of A at index 3.
    clock.advance(CarouselTrack::kAutoScrollMs - kMoveMs);
    clock.advance(kMoveMs);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 3);
    clock.advance(CarouselTrack::kSettleMs);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 1);
    EXPECT_EQ(strip->pageControl()->currentPage(), 0);
    EXPECT_TRUE(strip->pageControl()->pageItems()[0]->selected());
}

TEST_F(Notice, NoneOrOneNeverMoves) {
    for (int n : {0, 1}) {
        make(ab().mid(0, n));
        clock.advance(CarouselTrack::kAutoScrollMs * 3 + kMoveAndSettleMs);
        EXPECT_DOUBLE_EQ(strip->track()->origin(), 0) << n;
        // The timer stays wanted even with nothing to scroll; the pointer clears that wish, while
        // the short list is what prevents the move.
        EXPECT_TRUE(strip->track()->timerWanted()) << n;
        delete strip;
    }
}

TEST_F(Notice, APressOpensTheNoticeOfTheShownPage) {
    make(ab());
    clock.advance(CarouselTrack::kAutoScrollMs + kMoveMs);
    ASSERT_EQ(strip->pageControl()->currentPage(), 1);
    // Anywhere on the strip: the page shown decides, not the item under the pointer.
    QTest::mouseClick(strip->window(), Qt::LeftButton, {}, strip->mapTo(strip->window(), QPoint(30, 30)));
    ASSERT_EQ(routed.browser.size(), 1);
    EXPECT_EQ(routed.browser[0], QUrl("https://b.example/"));
}

TEST_F(Notice, MovingOntoTheCopyOfTheLastSelectsTheLastDotThroughout) {
    QList<NoticeDataInfo> three = ab();
    three.append(notice("C", ""));
    make(three);
    // The shown list is C, A, B, C, A, so index 0 is the copy of C and belongs to page 2. The jump
    // to the real C at index 3 keeps that page, so the dot never flickers to another one.
    strip->track()->scrollToIndex(0);
    EXPECT_EQ(strip->pageControl()->currentPage(), 2);
    clock.advance(kMoveAndSettleMs);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 3);
    EXPECT_EQ(strip->pageControl()->currentPage(), 2);
    // C has no redirect: a press does nothing.
    QTest::mouseClick(strip->window(), Qt::LeftButton, {}, strip->mapTo(strip->window(), QPoint(30, 30)));
    EXPECT_TRUE(routed.browser.isEmpty());
}

TEST_F(Notice, PointerOverPausesUntilItLeaves) {
    make(ab());
    pointerOver(strip, QPoint(100, 30));
    ASSERT_TRUE(strip->underMouse());
    // The hover takes back the wish for the timer, which stops the automatic moves at their
    // source.
    EXPECT_FALSE(strip->track()->timerWanted());
    clock.advance(CarouselTrack::kAutoScrollMs * 3);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 1);
    pointerOver(&page, QPoint(2, 2));
    clock.advance(CarouselTrack::kAutoScrollMs + kMoveMs);
    EXPECT_DOUBLE_EQ(strip->track()->origin(), 2);
}

TEST_F(Notice, Pictures) {
    make({});
    page.picture("NoticeCycleScrollView-empty");
    delete strip;
    QList<NoticeDataInfo> list = ab();
    list[0].notice_title =
        "Scheduled maintenance of the Asia nodes on Saturday from 02:00 to 04:00; acceleration may drop "
        "briefly while the relays restart one by one across every zone.";
    list[1].notice_title = "New relay nodes in Frankfurt and Warsaw.";
    make(list);
    page.picture("NoticeCycleScrollView-filled");
    pointerOver(strip, QPoint(200, 30));
    page.picture("NoticeCycleScrollView-hover");
    pointerOver(&page, QPoint(2, 2));
    // Counted from the moment the pointer left: one full period, then 10 of the 20 steps, so the
    // picture catches the strip between two notices.
    clock.advance(CarouselTrack::kAutoScrollMs + CarouselTrack::kMoveStepMs * 10);
    page.picture("NoticeCycleScrollView-moving");
}

TEST(NoticePageControlDots, RowSizeAndSelectionByPageCount) {
    struct Case {
        int count;
        int current;
        int dots;
        QSize size;
        int selected;  // the selected dot, -1: none
    };
    // Each dot is 10 wide and starts 12 after the one before, so 3 dots take 10 + 2 x 12 = 34. A
    // count of 0 still shows one dot. A current page outside the range, such as 5 or -1 for 3
    // pages, selects none and is not moved to the nearest dot.
    const Case cases[] = {
        {0, 0, 1, {10, 10}, 0}, {1, 0, 1, {10, 10}, 0},  {3, 0, 3, {34, 10}, 0},
        {3, 2, 3, {34, 10}, 2}, {3, 5, 3, {34, 10}, -1}, {3, -1, 3, {34, 10}, -1},
    };
    for (const Case& c : cases) {
        NoticePageControl control;
        control.setPageCount(c.count);
        control.setCurrentPage(c.current);
        ASSERT_EQ(control.pageItems().size(), c.dots) << c.count;
        EXPECT_EQ(control.size(), c.size) << c.count;
        for (int i = 0; i < c.dots; ++i) {
            EXPECT_EQ(control.pageItems()[i]->selected(), i == c.selected) << c.count << " dot " << i;
        }
    }
}

TEST(NoticePageControlDots, Pictures) {
    Page page;
    auto* control = new NoticePageControl;
    control->setPageCount(4);
    control->setCurrentPage(1);
    page.host(control, control->size());
    page.picture("NoticePageControl-page2of4");
    control->setPageCount(1);
    // Hosted again because the page count sets the control's size: four dots need a wider row than
    // one.
    page.host(control, control->size());
    page.picture("NoticePageControl-single");
}

}  // namespace
