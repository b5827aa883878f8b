// The catalogue's pages as the user meets them: real widgets offscreen with
// real mouse, wheel and key events, against the test service, on a real
// SQLite file; pictures of each page in each state.
#include <QAbstractItemModelTester>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "Common/animationClock.h"
#include "Common/commonNetErrorView.h"
#include "Common/dqFocusAwareTextField.h"
#include "Common/dqHoverButton.h"
#include "Common/gameImageLoader.h"
#include "Common/kwCycleScrollView.h"
#include "Common/kwToastView.h"
#include "Main/GameList/accGamesListViewController.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/GameStore/zvAllGameRootViewController.h"
#include "Main/GameStore/zvAllGameTopSegmentView.h"
#include "Main/Search/zvMainSearchView.h"
#include "Main/Search/zvSearchResultViewController.h"
#include "Main/Search/zvSubmitGameWindowController.h"
#include "services/catalogue/externalLink.h"
#include "services/net/networkManager.h"
#include "services/report/dataUploadManager.h"
#include "tests/app/catalogue/catalogueRig.h"
#include "tests/app/support/widgetPicture.h"

using namespace catalogueTest;
using trimbly::GameImageLoader;

namespace {

// Nearly every page and window here is laid out at this size, so the fixed click points, the
// column checks and the written pictures all depend on it. In the search test, for example, the
// results get the 1000 by 600 area that starts 80 below the window's top.
constexpr QSize kPage(1000, 680);

// Fixture for the page tests. It owns the clock, the picture loader and the toasts, and the pages
// only get pointers to them through kitActions(). A page must therefore not outlive the fixture,
// which holds because the tests make their pages as locals of the test body.
class CatalogueWidgetTest : public CatalogueTest {
  protected:
    // What the pages are handed: the report client and the kit (this test's
    // clock unless another is given, its picture loader and toasts).
    CatalogueActions kitActions(trimbly::AnimationClock* clock = nullptr) {
        // The callbacks stay unset here. A test that wants to see accelerating, tab changes or
        // sign-in fills them in on its own copy before it builds the page.
        CatalogueActions actions;
        actions.reports = &DataUploadManager::shared();
        // Another clock replaces m_clock for the page only. The toasts were built on m_clock and
        // keep running on it.
        actions.kit = trimbly::UiKit{clock != nullptr ? clock : &m_clock, &m_pictures, &m_toasts};
        return actions;
    }
    GameImageLoader& pictures() { return m_pictures; }

    // Every visible tile's picture has finished loading (or failing).
    bool picturesSettled(QAbstractItemView* view) {
        // A failed picture counts as settled, and so does one in any state other than loading,
        // even if it was never asked for. The answer therefore means something only after the view
        // has painted, which is why settle() repaints before each check. An empty model is settled
        // at once.
        QAbstractItemModel* model = view->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            // Tiles scrolled out of view are skipped, since they do not appear in the written
            // picture and must not hold it up.
            if (!view->viewport()->rect().intersects(view->visualRect(index))) {
                continue;
            }
            for (const int role : {int(GameListModel::ImageUrlRole), int(GameListModel::LogoUrlRole)}) {
                const QString url = index.data(role).toString();
                if (!url.isEmpty() && m_pictures.state(url) == GameImageLoader::State::loading) {
                    return false;
                }
            }
        }
        return true;
    }
    void settle(QWidget& page, QAbstractItemView* view) {
        // No toast of an earlier case over the picture.
        if (KWToastView* toast = m_toasts.existing()) {
            toast->dismiss();
        }
        // The page is painted and its pending events run before the first check, so the layout is
        // current when visible tiles are looked up. The result of waitFor is ignored: a view that
        // does not settle delays the test but does not fail it here. The last repaint covers the
        // whole page, not just the grid's viewport.
        page.repaint();
        QCoreApplication::processEvents();
        waitFor([&] {
            view->viewport()->repaint();
            return picturesSettled(view);
        });
        page.repaint();
    }
    static QPoint centreOf(const QRectF& rect) { return rect.center().toPoint(); }
    // A grid's first row of tiles ends within a small part of a tile of the
    // grid's right edge (under the overlay scroller): no column's worth left.
    static void expectColumnsFillTheWidth(QAbstractItemView* grid) {
        // Walks along the first row until a cell has a different top, then measures from the last
        // cell's right edge to the viewport's. QRect::right() is left + width - 1, so a cell that
        // ends flush with the edge still gives 1. The grid needs at least one row, because the
        // first cell sets both the row's top and the tolerance.
        const auto slack = [grid] {
            const QRect first = grid->visualRect(grid->model()->index(0, 0));
            int right = first.right();
            for (int row = 1; row < grid->model()->rowCount(); ++row) {
                const QRect cell = grid->visualRect(grid->model()->index(row, 0));
                if (cell.top() != first.top()) {
                    break;
                }
                right = cell.right();
            }
            return grid->viewport()->width() - right;
        };
        EXPECT_TRUE(waitFor([&] {
            // Measured afresh on each poll, because the grid may lay itself out again some time
            // after a resize. The division is of whole numbers: a cell 240 wide allows up to 30
            // left free.
            return slack() <= grid->visualRect(grid->model()->index(0, 0)).width() / 8;
        })) << "viewport "
            << grid->viewport()->width() << ", cell " << grid->visualRect(grid->model()->index(0, 0)).width()
            << ", left free " << slack();
    }
    // Sends one wheel event to the middle of the target. The deltas are angle deltas in eighths of
    // a degree, so 120 is one notch of an ordinary wheel; negative dy scrolls down. sendEvent
    // delivers before it returns, so callers can check the effect on the next line.
    static void wheel(QWidget* target, int dx, int dy) {
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(dx, dy), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &event);
    }

    // Must stay declared before m_toasts, which is built from it. Members are built in order of
    // declaration and destroyed in reverse, so the clock also outlives the toasts.
    trimbly::AnimationClock m_clock;
    // No disk cache: every test fetches its pictures afresh.
    GameImageLoader m_pictures{NetworkManager::shared(), QString()};
    trimbly::Toasts m_toasts{m_clock};
};

// ---- my games ----

TEST_F(CatalogueWidgetTest, MyGamesFoldsAndUnfoldsByCountBoxAndWheel) {
    // One stored list and what it should lead to: the number of games, the tiles in the folded
    // row, and whether the page can unfold.
    struct Case {
        int games;
        int rowItems;
        bool unfolds;
    };
    // The folded row holds the games and the add tile, four tiles at most: 0 games give 1, 3 give
    // 4, and 4 or 10 still give 4. Unfolding starts at four games, the first count at which the
    // five tiles no longer fit in the row.
    for (const Case& c : {Case{0, 1, false}, Case{3, 4, false}, Case{4, 4, true}, Case{10, 4, true}}) {
        SCOPED_TRACE(c.games);
        // The cases share one database, so each starts by emptying it. The blocking save makes
        // sure the old games are gone before the new ones are stored.
        RecordStore::shared().saveBlocking(
            [](RecordContext& context) { DataBaseManager::deleteAllMyAccGames(context); });
        QList<qint64> ids;
        for (int i = 0; i < c.games; ++i) {
            ids.append(1001 + i);
        }
        storeGames(ids);
        // Without this the wait for exactly one request would also count those of the cases
        // before.
        service().clearLog();
        AccGamesListViewController page(kitActions());
        page.resize(kPage);
        page.show();
        // With nothing stored there are no ids to ask details for, so the wait would not be met in
        // the first case.
        if (c.games > 0) {
            ASSERT_TRUE(waitFor(
                [&] { return requestsTo("/api/common_bll/v1/game/mac_game_list/by_game_ids") == 1; }));
        }
        // The unfolded grid's model is filled even while the page is folded. The extra row is the
        // add tile.
        ASSERT_TRUE(waitFor([&] { return page.feed()->gridModel()->rowCount() == c.games + 1; }));
        EXPECT_EQ(page.collectionView1()->model()->rowCount(), c.rowItems);
        EXPECT_EQ(page.gameCountLabel()->text(), QString::number(c.games));
        // The box's click.
        QTest::mouseClick(page.myGameGroupView(), Qt::LeftButton, {}, QPoint(30, 30));
        EXPECT_EQ(page.unfold(), c.unfolds);
        // The click is reported in every case, also with 0 or 3 games, where it unfolds nothing.
        ASSERT_TRUE(waitFor([&] { return clickNames().contains("homepage_mygame_click"); }));
        // Folds the page again so that the wheel steps start from the same state whatever the
        // click did.
        page.setUnfold(false);
        // A horizontal wheel never unfolds; a downward one does with four games.
        wheel(page.collectionView1()->viewport(), -240, -20);
        EXPECT_FALSE(page.unfold());
        // One notch straight down. The event before it also had a small downward part, -20 against
        // -240 sideways, and had to leave the page folded.
        wheel(page.collectionView1()->viewport(), 0, -120);
        EXPECT_EQ(page.unfold(), c.unfolds);
        if (c.unfolds) {
            // An upward wheel with the grid at its top folds again.
            wheel(page.collectionView2()->viewport(), 0, 120);
            EXPECT_FALSE(page.unfold());
        }
    }
}

TEST_F(CatalogueWidgetTest, LikeAndDeleteOnTilesResortTheStoredListThatSurvivesARestart) {
    storeGames({1001, 1002, 1003, 1004, 1005});
    {
        AccGamesListViewController page(kitActions());
        page.resize(kPage);
        page.show();
        page.setUnfold(true);
        GameGridView* grid = page.collectionView2();
        ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() == 6; }));
        // Watches the model through the reordering and removal below and aborts the test if its
        // signals and its rows ever disagree.
        QAbstractItemModelTester tester(grid->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Works out the rectangles on each call. Liking and deleting move the rows, so a layout
        // kept from before such a step would point at the wrong tile.
        auto layoutOf = [&](int row) {
            return page.gridDelegate()->layoutFor(grid->visualRect(grid->model()->index(row, 0)));
        };
        auto idAt = [&](int row) {
            return grid->model()->index(row, 0).data(GameListModel::GameIdRole).toLongLong();
        };

        // Like the fourth game: it goes to the top, liked.
        QTest::mouseMove(grid->viewport(), centreOf(layoutOf(3).picture));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(3).like));
        ASSERT_TRUE(waitFor([&] { return idAt(0) == 1004; }));
        EXPECT_TRUE(grid->model()->index(0, 0).data(GameListModel::LikedRole).toBool());
        // Delete the third shown game (1002): gone at once.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(2).remove));
        // Checked without waiting: the tile goes within the click itself. Five rows are the four
        // games left and the add tile.
        EXPECT_EQ(grid->model()->rowCount(), 5);
        EXPECT_EQ(page.gameCountLabel()->text(), "4");
        // Unlike 1004: back into its group, no event for it.
        // (It is then the newest of the unliked games, so it stays first.)
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(0).like));
        ASSERT_TRUE(
            waitFor([&] { return !grid->model()->index(0, 0).data(GameListModel::LikedRole).toBool(); }));
        EXPECT_EQ(idAt(0), 1004);
        // Click events reach the service some time after the click, so their names are waited for
        // rather than checked at once.
        ASSERT_TRUE(waitFor([&] {
            const QStringList names = clickNames();
            return names.contains("exclusive_game_like_click") &&
                   names.contains("exclusive_game_delete_click");
        }));
        EXPECT_EQ(clickNames().count("exclusive_game_like_click"), 1);
    }
    // The page went out of scope just above, so nothing it held in memory can answer for the
    // store: the order checked next is the one read back after reopening. It comes from 1001 to
    // 1005 with 1004 moved to the front and 1002 deleted.
    reopenStore();
    EXPECT_EQ(idsOf(DataBaseManager::myAccGames()), (QList<qint64>{1004, 1001, 1003, 1005}));
    expectCleanRequests();
}

TEST_F(CatalogueWidgetTest, TilesActThroughTheActionsWithTheirOriginsEvents) {
    storeGames({1001, 1002});
    // Each call as the pair of game id and detailOnly flag, which tells the accelerate button from
    // a click on the picture.
    QList<std::pair<qint64, bool>> accelerated;
    int stops = 0;
    int tab = -1;
    CatalogueActions actions = kitActions();
    actions.accelerateGame = [&](const ZVGameInfo& game, bool detailOnly) {
        accelerated.append({game.game_id, detailOnly});
    };
    actions.stopAcceleration = [&] { ++stops; };
    actions.selectMainTab = [&](int index) { tab = index; };
    actions.selectedTab = [] { return 0; };
    AccGamesListViewController page(actions);
    page.resize(kPage);
    page.show();
    GameGridView* row = page.collectionView1();
    ASSERT_TRUE(waitFor([&] { return row->model()->rowCount() == 3; }));
    // The folded row has its own delegate, separate from the grid's, so its button rectangles must
    // come from rowDelegate(). Rows 0 and 1 are the two games and row 2 is the add tile.
    auto layoutOf = [&](int at) {
        return page.rowDelegate()->layoutFor(row->visualRect(row->model()->index(at, 0)));
    };

    QTest::mouseClick(row->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(1).accelerate));
    // Low on the picture, away from every button.
    QTest::mouseClick(row->viewport(), Qt::LeftButton, {},
                      (layoutOf(0).picture.bottomLeft() + QPointF(30, -30)).toPoint());
    QTest::mouseClick(row->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(2).picture));
    // The accelerate button of row 1 gave {1002, false} and the picture of row 0 gave {1001,
    // true}. The add tile's click is not in the list; it went to selectMainTab instead.
    EXPECT_EQ(accelerated, (QList<std::pair<qint64, bool>>{{1002, false}, {1001, true}}));
    EXPECT_EQ(tab, 1);  // the add tile opens the store

    // Acceleration on for 1002: it comes first and alone shows the time.
    page.acceleratorStatusDidChange(true, 1002);
    page.acceleratorDurationDidChange("00:01:07");
    EXPECT_EQ(row->model()->index(0, 0).data(GameListModel::GameIdRole).toLongLong(), 1002);
    EXPECT_EQ(row->model()->index(0, 0).data(GameListModel::DurationRole).toString(), "00:01:07");
    EXPECT_EQ(row->model()->index(1, 0).data(GameListModel::DurationRole).toString(), "");
    // Row 0 is 1002 by now, since the running game moved to the front, so this presses the stop
    // button of the game that is running.
    QTest::mouseClick(row->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(0).stop));
    EXPECT_EQ(stops, 1);
    settle(page, row);
    trimblytest::writePicture(page, "catalogue-myGames-accelerating");
    ASSERT_TRUE(waitFor([&] { return clickNames().contains("homepage_game_acct_click"); }));
}

// The tiles of the my-games grid in the states a gamer meets: a liked game
// (its mark and its red heart), the running game with its spinner and time,
// the running game under the pointer (stop and zone), a liked game under the
// pointer (its pulse and all its buttons), and the keyboard on a button.
TEST_F(CatalogueWidgetTest, TilePicturesLikedRunningAndUnderThePointer) {
    storeGames({1001, 1002, 1003, 1004});
    AccGamesListViewController page(kitActions());
    page.resize(kPage);
    page.show();
    page.setUnfold(true);
    GameGridView* grid = page.collectionView2();
    ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() == 5; }));
    auto layoutOf = [&](int row) {
        return page.gridDelegate()->layoutFor(grid->visualRect(grid->model()->index(row, 0)));
    };
    // Finds a game's present row, since liking and accelerating reorder the tiles. It gives -1 for
    // an id that is not in the model, so callers ask only for games that are stored.
    auto rowOf = [&](qint64 id) {
        for (int row = 0; row < grid->model()->rowCount(); ++row) {
            if (grid->model()->index(row, 0).data(GameListModel::GameIdRole).toLongLong() == id) {
                return row;
            }
        }
        return -1;
    };
    // Like 1003, then accelerate 1001.
    QTest::mouseMove(grid->viewport(), centreOf(layoutOf(rowOf(1003)).picture));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centreOf(layoutOf(rowOf(1003)).like));
    ASSERT_TRUE(waitFor([&] { return rowOf(1003) == 0; }));
    page.acceleratorStatusDidChange(true, 1001);
    page.acceleratorDurationDidChange("00:03:12");
    // Takes the pointer off the tiles for the first picture. The Leave event is sent by hand as
    // well, so the grid's viewport sees the pointer go whether or not the simulated move produced
    // such an event.
    QTest::mouseMove(page.window(), QPoint(5, 5));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(grid->viewport(), &leave);
    settle(page, grid);
    trimblytest::writePicture(page, "catalogue-tiles-likedAndRunning");

    // Under the pointer: the running tile offers stop and zone.
    QTest::mouseMove(grid->viewport(),
                     (layoutOf(rowOf(1001)).picture.bottomLeft() + QPointF(30, -40)).toPoint());
    QTest::qWait(300);  // the logo's scale runs its course
    settle(page, grid);
    trimblytest::writePicture(page, "catalogue-tiles-runningUnderThePointer");

    // The liked tile under the pointer, over its accelerate button.
    QTest::mouseMove(grid->viewport(), centreOf(layoutOf(rowOf(1003)).accelerate));
    QTest::qWait(300);
    settle(page, grid);
    trimblytest::writePicture(page, "catalogue-tiles-likedUnderThePointer");

    // The keyboard on the liked tile's heart: Tab to the grid, then through
    // the tile's buttons.
    QEvent away(QEvent::Leave);
    QCoreApplication::sendEvent(grid->viewport(), &away);
    grid->setFocus(Qt::TabFocusReason);
    // Makes the liked tile the current one, so that the Tab presses below walk through its buttons
    // and not another tile's.
    grid->setCurrentIndex(grid->model()->index(rowOf(1003), 0));
    // Four presses end on the like button, as the check after the loop confirms. The count depends
    // on how many buttons the tile offers and in what order, so a change to either changes it.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(grid, Qt::Key_Tab);
    }
    EXPECT_EQ(page.gridDelegate()->keyboardAction(), MineGameListItem::Action::like);
    QTest::qWait(300);
    settle(page, grid);
    trimblytest::writePicture(page, "catalogue-tiles-keyboardOnTheHeart");
    page.acceleratorStatusDidChange(false, 0);
}

TEST_F(CatalogueWidgetTest, MyGamesPictures) {
    // The opener is shared by the whole program, so it is replaced here to keep a stray banner
    // click from opening a real browser. It is set back to empty at the end of the test.
    ExternalLink::setOpener([](const QUrl&) {});
    {
        AccGamesListViewController page(kitActions());
        page.resize(kPage);
        page.show();
        ASSERT_TRUE(waitFor([&] { return requestsTo("/api/common_bll/v2/client_advertisements") == 1; }));
        waitFor([&] { return page.bannerView()->isVisible(); });
        settle(page, page.collectionView1());
        trimblytest::writePicture(page, "catalogue-myGames-empty");
    }
    storeGames({1001, 1013, 1026, 1040, 1055, 1067, 1079, 1090, 1100});
    {
        // Pictures held back: the tiles wait with their placeholders.
        service().catalogue().setPicturesFail(true);
        AccGamesListViewController page(kitActions());
        page.resize(kPage);
        page.show();
        // Nine games are stored, but the folded row stops at four tiles.
        ASSERT_TRUE(waitFor([&] { return page.feed()->rowModel()->rowCount() == 4; }));
        settle(page, page.collectionView1());
        trimblytest::writePicture(page, "catalogue-myGames-picturesFailed");
        // The service must answer with pictures again before the last page is built, or its tiles
        // would fail as well.
        service().catalogue().setPicturesFail(false);
    }
    // The loader belongs to the fixture and outlives the page above, so the failures of that page
    // can still be known to it. The memory is cleared and each address is asked for again, so that
    // the pictures below show real images instead of placeholders.
    pictures().clearMemory();
    for (qint64 id : {1001, 1013, 1026, 1040, 1055, 1067, 1079, 1090, 1100}) {
        pictures().retry(service().apiBase() + "/testbed/picture/" + QString::number(id));
    }
    for (int i = 0; i < 7; ++i) {
        pictures().retry(service().apiBase() + "/testbed/picture/" + QString::number(9001 + i));
    }
    AccGamesListViewController page(kitActions());
    page.resize(kPage);
    page.show();
    ASSERT_TRUE(waitFor([&] { return page.feed()->advertisements().size() == 5; }));
    // settle() looks only at the tiles of the view it is given. The banner's picture is not among
    // them and has to be waited for separately.
    ASSERT_TRUE(waitFor([&] {
        return pictures().state(page.feed()->advertisements().first().resourceURI) ==
               GameImageLoader::State::loaded;
    }));
    settle(page, page.collectionView1());
    trimblytest::writePicture(page, "catalogue-myGames-folded");
    page.setUnfold(true);
    settle(page, page.collectionView2());
    trimblytest::writePicture(page, "catalogue-myGames-unfolded");
    ExternalLink::setOpener({});
}

TEST_F(CatalogueWidgetTest, AdvertisementClicksOpenOnlyHttpsAddresses) {
    QList<QUrl> opened;
    // The callback holds a reference to the local list, so the opener must be emptied again before
    // the test returns.
    ExternalLink::setOpener([&](const QUrl& url) { opened.append(url); });
    // With a clock moved by hand the carousel cannot turn a page by itself between two clicks. It
    // is declared outside the block so that it outlives the page that uses it.
    trimbly::ManualAnimationClock clock;
    {
        AccGamesListViewController page(kitActions(&clock));
        page.resize(kPage);
        page.show();
        ASSERT_TRUE(waitFor([&] { return page.feed()->advertisements().size() == 5; }));
        KWCycleScrollView* banner = page.bannerView();
        // Pages 0 (https), 1 (http), 2 (file:), 3 (no address), 4 (https).
        for (int pageIndex = 0; pageIndex < 5; ++pageIndex) {
            QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(banner->width() / 2, banner->height() / 2));
            banner->rightAction();
            // Longer than the slide, which takes about 250 ms, so the next click lands on a page
            // at rest.
            clock.advance(400);
        }
        // All five clicks are reported, although just two of them, on pages 0 and 4, open an
        // address.
        ASSERT_TRUE(waitFor([&] { return clickNames().count("homepage_banner_click") == 5; }));
    }
    EXPECT_EQ(opened, (QList<QUrl>{QUrl("https://www.example.test/spring-sale"),
                                   QUrl("https://news.example.test/patch")}));
    ExternalLink::setOpener({});
}

// ---- the carousel ----

TEST(CarouselTest, MovesOnItsPeriodAtFrameRateAndWrapsAroundThroughTheCopies) {
    trimbly::ManualAnimationClock clock;
    GameImageLoader pictures(NetworkManager::shared(), QString());
    {
        std::unique_ptr<KWCycleScrollView> carousel(KWCycleScrollView::loadFromNib(clock, pictures));
        // The width is also the length of one step: at index n the offset is n times 600.
        carousel->resize(600, 240);
        carousel->show();
        QList<int> clicks;
        carousel->itemClick = [&](int page) { clicks.append(page); };
        carousel->setImagesGroup(
            {"https://a.example.test/1.png", "https://a.example.test/2.png", "https://a.example.test/3.png"});
        // Three pictures become five, with a copy of the last in front and a copy of the first
        // behind. Index 1 is thus the first real picture, and the page number is the index less
        // one, except on the copies.
        EXPECT_EQ(carousel->showImages().size(), 5);
        EXPECT_EQ(carousel->showImages().first(), "https://a.example.test/3.png");
        EXPECT_EQ(carousel->currentIndex(), 1);
        EXPECT_TRUE(carousel->timerRunning());

        // The period is 4000 ms: at 3990 nothing has moved yet, and at 4010 the slide has begun.
        clock.advance(3990);
        EXPECT_FALSE(carousel->isMoving());
        clock.advance(20);
        EXPECT_TRUE(carousel->isMoving());
        // Paced by frames: each frame moves the offset by a bounded step, and
        // the move takes about 0.25 s whatever the frame rate.
        QList<double> offsets;
        // The limit of 20 frames ends the loop even if the carousel never comes to rest; the check
        // after it then fails instead of the test hanging.
        for (int frame = 0; frame < 20 && carousel->isMoving(); ++frame) {
            clock.advance(trimbly::AnimationClock::kFrameIntervalMs);
            offsets.append(carousel->offset());
        }
        EXPECT_FALSE(carousel->isMoving());
        // At 60 frames a second a move of 0.25 s takes 15 frames. The range leaves room for the
        // frame on which it starts or ends.
        EXPECT_GE(offsets.size(), 14);
        EXPECT_LE(offsets.size(), 17);
        // The offset must never go back, and no frame may move it more than 60, a tenth of the
        // width. An even slide over 15 frames would move 40 each time.
        for (qsizetype i = 1; i < offsets.size(); ++i) {
            EXPECT_GE(offsets[i], offsets[i - 1]);
            EXPECT_LE(offsets[i] - offsets[i - 1], 600.0 * 0.1);
        }
        EXPECT_EQ(carousel->currentIndex(), 2);
        EXPECT_EQ(carousel->currentPage(), 1);

        // Two more periods end on the copy of the first picture, then jump back.
        clock.advance(4000);
        clock.advance(4000);
        // Index 4 is the copy of the first picture, so the page number is already 0. Once the
        // slide is over the index drops to 1 and the offset to 600, where the same picture stands,
        // so the jump cannot be seen.
        EXPECT_EQ(carousel->currentIndex(), 4);
        EXPECT_EQ(carousel->currentPage(), 0);
        clock.advance(150);
        EXPECT_EQ(carousel->currentIndex(), 1);
        EXPECT_DOUBLE_EQ(carousel->offset(), 600.0);

        // Left from the first picture goes through the copy of the last.
        carousel->leftAction();
        // Pressing an arrow stops the timer, so an automatic move cannot cut into the one asked
        // for. The timer is running again when 600 ms have passed since the press.
        EXPECT_FALSE(carousel->timerRunning());
        clock.advance(400);
        // From index 1 the move goes to index 0, the copy of the last picture, and then jumps to
        // index 3, the picture itself.
        EXPECT_EQ(carousel->currentIndex(), 3);
        EXPECT_EQ(carousel->currentPage(), 2);
        clock.advance(200);
        EXPECT_TRUE(carousel->timerRunning());

        // Wheel events do not move it; a click reports the page shown.
        const double before = carousel->offset();
        QWheelEvent wheelEvent(QPointF(10, 10), carousel->mapToGlobal(QPointF(10, 10)), QPoint(),
                               QPoint(-120, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(carousel.get(), &wheelEvent);
        EXPECT_DOUBLE_EQ(carousel->offset(), before);
        QTest::mouseClick(carousel.get(), Qt::LeftButton, {}, QPoint(300, 120));
        EXPECT_EQ(clicks, QList<int>{2});

        // One picture: nothing moves, no dots, no timer.
        carousel->setImagesGroup({"https://a.example.test/1.png"});
        EXPECT_FALSE(carousel->timerRunning());
        EXPECT_FALSE(carousel->arrowsShown());
        // Two and a half periods, enough to show a timer that was still running. A single picture
        // gets no copies, so its index is 0 and not 1.
        clock.advance(10000);
        EXPECT_EQ(carousel->currentIndex(), 0);
    }
}

// ---- the store ----

TEST_F(CatalogueWidgetTest, StorePagesByTwentyOnScrollWithChipsAndThePlatformPopover) {
    QList<qint64> opened;
    CatalogueActions actions = kitActions();
    // Only calls with detailOnly set are recorded, since those are the ones that open a game's
    // page.
    actions.accelerateGame = [&](const ZVGameInfo& game, bool detailOnly) {
        if (detailOnly) {
            opened.append(game.game_id);
        }
    };
    ZVAllGameRootViewController page(actions);
    page.resize(kPage);
    page.show();
    GameGridView* grid = page.collectionView();
    QAbstractItemModelTester tester(grid->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() == 20; }));
    ZVAllGameTopSegmentView* bar = page.topsegmentView();
    QStringList names;
    for (auto* chip : bar->chips()) {
        names.append(chip->segmentModel().tag_name);
    }
    // Fatal on purpose: the lines below index into the chips and would read past the end of a
    // shorter list. The names are printed to show which tag is missing or extra.
    ASSERT_EQ(bar->chips().size(), 8) << names.join(",").toStdString();  // seven tags and the platform chip
    EXPECT_TRUE(bar->chips().first()->segmentModel().isSelected);
    // The title is cut to its first ten characters, counting the space, followed by three dots.
    // The tooltip keeps the full name.
    EXPECT_EQ(bar->chips()[4]->segmentModel().displayTitle(), "Strategy a...");
    EXPECT_EQ(bar->chips()[4]->toolTip(), "Strategy and Tactics");

    // Scrolling to the bottom asks for page 2 once; at the top nothing.
    grid->verticalScrollBar()->setValue(0);
    page.checkLoadMore();
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/mac_game_list").size(), 1);
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
    // Scrolling and both direct calls happen before the reply can be handled, so together they
    // must lead to a single request. The count goes from 1 to 2 and the rows from 20 to 40.
    page.checkLoadMore();
    page.checkLoadMore();
    ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() == 40; }));
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/mac_game_list").size(), 2);
    // A click on a tile opens the game's page.
    grid->verticalScrollBar()->setValue(0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(0, 0)).topLeft() + QPoint(30, 30));
    EXPECT_EQ(opened, QList<qint64>{1001});

    // Another chip: page 1 of its tag, the same chip again does nothing.
    QTest::mouseClick(bar->chips()[1], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !page.feed()->isLoading() && page.feed()->currentTagId() == 2; }));
    // A new tag replaces the rows instead of adding to them: 20, where the list before had 40.
    EXPECT_EQ(grid->model()->rowCount(), 20);
    const qsizetype sent = service().requestsTo("/api/common_bll/v1/mac_game_list").size();
    QTest::mouseClick(bar->chips()[1], Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/mac_game_list").size(), sent);

    // The platform chip opens the list of seven, six visible.
    QTest::mouseClick(bar->chips().last(), Qt::LeftButton);
    ASSERT_TRUE(bar->isPopoverVisible());
    EXPECT_EQ(bar->popover()->buttons().size(), 7);
    EXPECT_EQ(ZVAllGameSegmentPlatformViewController::contentHeight(7), 320);
    // The full list is 320 high and the popover shows 276 of it. The 44 between them is the
    // seventh entry, which is reached by scrolling.
    EXPECT_EQ(bar->popover()->visibleHeight(), 276);
    trimblytest::writePicture(*bar->popover(), "catalogue-store-platformPopover");
    QTest::mouseClick(bar->popover()->buttons()[2], Qt::LeftButton);
    EXPECT_FALSE(bar->isPopoverVisible());
    // Choosing a platform loads it like any other tag, under its own id. The chip then takes the
    // platform's name and is the selected one, while the first chip is no longer selected.
    ASSERT_TRUE(waitFor([&] { return !page.feed()->isLoading() && page.feed()->currentTagId() == 103; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->chips().last()->segmentModel().tag_name, "Battle.net");
    EXPECT_TRUE(bar->chips().last()->segmentModel().isSelected);
    EXPECT_FALSE(bar->chips().first()->segmentModel().isSelected);
    // Back to an ordinary tag: the platform chip takes its own name again.
    QTest::mouseClick(bar->chips().first(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->chips().last()->segmentModel().tag_name, "Platform");
    expectCleanRequests();
}

TEST_F(CatalogueWidgetTest, StorePicturesAndTheRetryAfterAFailedTagList) {
    {
        // The tag list's reply is held back, so the page stays in its loading state while the
        // picture is taken. The page then leaves its scope with the request still open.
        service().setOverride(testService::Host::Api, "/api/common_bll/v1/game/mac_tag_list",
                              {testService::Override::Stall, {}, 1});
        ZVAllGameRootViewController page{kitActions()};
        page.resize(kPage);
        page.show();
        ASSERT_TRUE(waitFor([&] { return requestsTo("/api/common_bll/v1/game/mac_tag_list") == 1; }));
        EXPECT_TRUE(page.isShowingLoading());
        page.repaint();
        trimblytest::writePicture(page, "catalogue-store-loading");
    }
    // The trailing 1 limits the override to one request: the first tag list fails with a 500, and
    // the one sent by the refresh button gets the ordinary answer.
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/game/mac_tag_list",
                          {testService::Override::Respond, {500, R"({"ret":-1,"msg":"Service busy"})"}, 1});
    ZVAllGameRootViewController page{kitActions()};
    page.resize(kPage);
    page.show();
    // The error view may not exist until it is needed, so the pointer is tested before it is used.
    ASSERT_TRUE(waitFor([&] { return page.netErrorView() != nullptr && page.netErrorView()->isVisible(); }));
    page.repaint();
    trimblytest::writePicture(page, "catalogue-store-error");
    QTest::mouseClick(page.netErrorView()->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return page.collectionView()->model()->rowCount() == 20; }));
    settle(page, page.collectionView());
    trimblytest::writePicture(page, "catalogue-store-filled");
    // The columns fill the grid's width: the first row ends within a tile's
    // gap of its right edge, at every width the window takes.
    for (const int width : {kPage.width(), 1200, 780}) {
        page.resize(width, kPage.height());
        expectColumnsFillTheWidth(page.collectionView());
    }
    page.resize(kPage);
    // The tag without games.
    QTest::mouseClick(page.topsegmentView()->chips()[6], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !page.feed()->isLoading() && page.feed()->currentTagId() == 7; }));
    // The empty label is waited for separately, as it may appear a little after the feed has
    // finished loading.
    ASSERT_TRUE(waitFor([&] { return page.emptyLabel()->isVisible(); }));
    page.repaint();
    trimblytest::writePicture(page, "catalogue-store-empty");
}

// ---- search ----

TEST_F(CatalogueWidgetTest, SearchBoxLimitsTextReportsFocusAndSearchesOnReturn) {
    QWidget window;
    window.resize(kPage);
    // The box and the results are children of the window, which deletes them, so neither is
    // deleted here.
    auto* box = new ZVMainSearchView(&DataUploadManager::shared(), &window);
    box->move(20, 20);
    auto* results = new ZVSearchResultViewController(kitActions(), &window);
    results->setGeometry(0, 80, kPage.width(), kPage.height() - 80);
    int closed = 0;
    results->searchViewCloseBlock = [&] { ++closed; };
    QStringList searched;
    box->searchActionBlock = [&](const QString& text) {
        searched.append(text);
        results->runSearch(text);
    };
    window.show();
    window.activateWindow();
    // A widget gets keyboard focus only in an active window; without this wait the focus checks
    // below could fail by chance.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    trimbly::DQFocusAwareTextField* field = box->searchTextField();

    QTest::mouseClick(field, Qt::LeftButton);
    ASSERT_TRUE(field->hasFocus());
    // 25 characters are typed and the field keeps the first 20.
    QTest::keyClicks(field, QString(25, 'x'));
    EXPECT_EQ(field->text(), QString(20, 'x'));
    // Escape gives up focus without searching.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_FALSE(field->hasFocus());
    EXPECT_TRUE(searched.isEmpty());

    // Punctuation only: the empty result, no request.
    QTest::mouseClick(field, Qt::LeftButton);
    field->clear();
    QTest::keyClicks(field, "?!...");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_FALSE(field->hasFocus());
    EXPECT_TRUE(results->isVisible());
    EXPECT_TRUE(results->searchEmptyView()->isVisible());
    // The label holds rich text with the number between two tags, so the search includes the
    // brackets. A bare "0" would also match 10 or 20.
    EXPECT_TRUE(results->gameCountLabel()->text().contains(">0<"));
    EXPECT_EQ(requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword"), 0);
    window.repaint();
    trimblytest::writePicture(*results, "catalogue-search-empty");

    // A real keyword, with its spaces, as typed.
    QTest::mouseClick(field, Qt::LeftButton);
    field->clear();
    QTest::keyClicks(field, " neon ");
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !results->feed()->isLoading(); }));
    EXPECT_EQ(service()
                  .requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword")
                  .last()
                  .value("query")
                  .toObject()
                  .value("keyword")
                  .toString(),
              " neon ");
    // The results view switches between two children: the grid for a search with hits, the empty
    // view for one without.
    EXPECT_TRUE(results->collectionView()->isVisible());
    EXPECT_FALSE(results->searchEmptyView()->isVisible());
    settle(window, results->collectionView());
    expectColumnsFillTheWidth(results->collectionView());
    trimblytest::writePicture(*results, "catalogue-search-filled");

    // A click outside the field gives up focus; every focus reports again.
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(600, 40));
    EXPECT_FALSE(field->hasFocus());
    // Four clicks gave the field focus: before the long text, before the punctuation, before the
    // keyword, and the last one just above. Escape and Return took the focus away in between, so
    // each click counts anew.
    ASSERT_TRUE(waitFor([&] { return clickNames().count("homepage_search_click") == 4; }));

    QTest::mouseClick(results->backButton(), Qt::LeftButton);
    // The back button hides the results and calls the close callback once. The typed text stays in
    // the box.
    EXPECT_FALSE(results->isVisible());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(field->text(), " neon ");
}

TEST_F(CatalogueWidgetTest, SearchLoadingPicture) {
    // Holds the reply back for 3000 ms, so the search is surely still running when the picture is
    // taken after about 50.
    service().catalogue().setSearchDelay("Storm", 3000);
    ZVSearchResultViewController results{kitActions()};
    results.resize(kPage);
    results.runSearch("Storm");
    EXPECT_TRUE(results.isShowingLoading());
    QTest::qWait(50);
    results.repaint();
    trimblytest::writePicture(results, "catalogue-search-loading");
    // Waits for the delayed reply while the page is still there to receive it, and checks that the
    // loading state gives way to results.
    ASSERT_TRUE(waitFor([&] { return !results.feed()->isLoading(); }));
    EXPECT_GT(results.feed()->model()->rowCount(), 0);
}

// ---- the submission form ----

TEST_F(CatalogueWidgetTest, SubmissionFormNeedsSignInAndKeepsTheNameOnFailure) {
    // The window the toasts appear in, as the main window is in the app.
    QWidget backdrop;
    backdrop.resize(kPage);
    backdrop.setAutoFillBackground(true);
    backdrop.show();
    // The toasts belong to the fixture and outlive this local widget, so the parent is set back to
    // null before the test ends.
    m_toasts.setDefaultParentView(&backdrop);
    int logins = 0;
    CatalogueActions actions = kitActions();
    // Asks the user manager on each call, so the same window first refuses to open and then opens
    // once the member has signed in.
    actions.isSignedIn = [] { return ZVUserManager::shared().isSignedIn(); };
    actions.showLogin = [&] { ++logins; };
    ZVSubmitGameWindowController window(actions);
    window.showSubmitWindow();
    // Signed out, the request leads to the login and the form itself stays hidden.
    EXPECT_EQ(logins, 1);
    EXPECT_FALSE(window.isVisible());

    // A failed ASSERT inside a helper returns only from that helper. The wrapper makes it end this
    // test too, instead of going on signed out.
    ASSERT_NO_FATAL_FAILURE(netTest::signInMember());
    window.showSubmitWindow();
    ASSERT_TRUE(window.isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ZVSubmitGameViewController* form = window.submitVC();
    EXPECT_FALSE(form->submitButton()->isEnabled());
    window.repaint();
    trimblytest::writePicture(window, "catalogue-submitForm-empty");

    QTest::mouseClick(form->inputTextField(), Qt::LeftButton);
    // The two leading spaces matter: the name must be kept, and later sent, exactly as typed.
    QTest::keyClicks(form->inputTextField(), "  Frozen Frontier 3");
    EXPECT_TRUE(form->submitButton()->isEnabled());
    EXPECT_TRUE(form->isFrameShown());
    window.repaint();
    trimblytest::writePicture(window, "catalogue-submitForm-typing");
    QTest::keyClick(form->inputTextField(), Qt::Key_Escape);
    EXPECT_FALSE(form->isFrameShown());

    // The report host fails: the name stays for another try.
    service().setOverride(testService::Host::Report, "/api/data_report/client/click_event",
                          {testService::Override::Respond, {500, R"({"ret":-1,"msg":"busy"})"}, 1});
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !form->isSubmitting(); }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(form->inputTextField()->text(), "  Frozen Frontier 3");
    EXPECT_EQ(requestsTo("/api/data_report/client/click_event"), 1);  // sent once, no retry
    // What the failure shows: the form with the name kept, and the toast that says so.
    ASSERT_TRUE(waitFor([this] { return m_toasts.existing() && m_toasts.existing()->isVisible(); }));
    QTest::qWait(300);  // the toast's fade-in
    window.repaint();
    trimblytest::writePicture(window, "catalogue-submitForm-failed");

    // The failure's toast must go first, or the wait for the thanks below could be met by the old
    // one.
    m_toasts.existing()->dismiss();
    QTest::mouseClick(form->submitButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    // Sent: the window goes and the toast thanks the user.
    ASSERT_TRUE(waitFor([this] { return m_toasts.existing() && m_toasts.existing()->isVisible(); }));
    QTest::qWait(300);
    trimblytest::writePicture(backdrop, "catalogue-submitForm-sent");
    m_toasts.existing()->dismiss();
    m_toasts.setDefaultParentView(nullptr);
    // The last request is the second try, the one that succeeded; the first was answered with a
    // 500. The submission travels as an ordinary click event, with the game's name in its extra
    // information.
    const QJsonObject last = service().requestsTo("/api/data_report/client/click_event").last();
    const QJsonObject record = last.value("json").toArray().first().toObject();
    EXPECT_EQ(record.value("click_name").toString(), "game_apply");
    EXPECT_EQ(record.value("action_extra_info").toObject().value("apply_game_name").toString(),
              "  Frozen Frontier 3");

    // Opened again: the same window, emptied.
    window.showSubmitWindow();
    // The pointer taken before the first submission is still good, because the window and its form
    // are reused and only the text is cleared. With an empty name the submit button is disabled
    // again.
    EXPECT_EQ(form->inputTextField()->text(), "");
    EXPECT_FALSE(form->submitButton()->isEnabled());
    window.hide();
}

}  // namespace
