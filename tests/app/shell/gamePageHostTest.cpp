// The game page hosted in the real main window, offscreen, with real clicks:
// a card of my games or of the store slides the page in over the my-games
// page, back and the store tab take it out; accelerate while signed out asks
// for the sign-in; another running game asks first through the app's real
// alert; the search field finds the service's games and a result opens its
// page. The user's games and the store come from the test service, on a real
// SQLite file; the session is as rude as the manager and the daemon side
// waits, so no acceleration really starts here.
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include "Common/dqFocusAwareTextField.h"
#include "Common/kwCycleScrollView.h"

#include "Common/alertWindowPresenter.h"
#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Common/kwToastView.h"
#include "Main/Content/gameOperateContentView.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameList/accGamesListViewController.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/GameStore/zvAllGameRootViewController.h"
#include "Main/GameStore/zvAllGameTopSegmentView.h"
#include "Main/Search/zvMainSearchView.h"
#include "Main/Search/zvSearchResultViewController.h"
#include "Main/appWindows.h"
#include "Main/gamePageHost.h"
#include "services/acceleration/accelerationController.h"
#include "services/catalogue/gameListModel.h"
#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/net/networkManager.h"
#include "services/report/dataUploadManager.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/app/shell/shellTestSupport.h"
#include "tests/app/support/keyboardReach.h"
#include "tests/app/support/widgetPicture.h"
#include "tests/probe/privateNetwork.h"

using namespace trimbly;
using namespace shellTest;
using gamePageTest::FakeSession;
using S = EAcceleratorStatus;
using U = EAcceleratorUIStatus;

namespace {

QPoint centreOf(const QRectF& rect) {
    return rect.center().toPoint();
}

class GamePageHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static QTemporaryDir cache;
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        ServiceEnvironment::get().resetSettings();
        AppSettings::shared().setValue("kWebPageHost", "https://www.example.test");
        AppSettings::shared().setValue("kWebSiteAddress", "https://www.example.test");
        JXLocalizationManager::resetCachedLanguage();
        chooseLanguage();
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
        storeGames({1001, 1002});
        AppStyle::apply(*qApp);

        session = std::make_shared<FakeSession>();
        daemon = std::make_shared<chainTest::FakeDaemon>();
        // The daemon side never answers: a started page stays at its first step.
        daemon->holdConnect = true;
        GamePageHostServices pageServices;
        pageServices.kit = kit;
        pageServices.alerts = &alerts;
        pageServices.isSignedIn = [this] { return signedIn; };
        pageServices.showLogin = [this] { ++logins; };
        pageServices.mainView = [this]() -> MainViewController* {
            return windows ? windows->mainWindow()->contentViewController() : nullptr;
        };
        // The chooser window has tests of its own; here it answers a little
        // later, as a person does.
        pageServices.chooseZoneAndNode = [this](const ZVGameInfo&, bool, bool force,
                                                GamePageHooks::Choice done) {
            ++choosers;
            forced = force;
            QTimer::singleShot(50, qApp, [done] {
                done(gamePageTest::zoneNamed(11, "Europe", false),
                     gamePageTest::loopbackNode("Frankfurt 1", "127.0.0.61", 7788));
            });
        };
        acceleration = std::make_unique<AccelerationController>(*session, daemon);
        acceleration->chain().startDelayMs = 3'600'000;
        acceleration->lineMeter().probeInterval = 0.3;
        pageServices.acceleration = acceleration.get();
        host = std::make_unique<GamePageHost>(pageServices);

        CatalogueActions catalogue;
        catalogue.reports = &DataUploadManager::shared();
        catalogue.kit = kit;
        catalogue.selectMainTab = [this](int tab) { main()->selectMainTab(tab); };
        catalogue.selectedTab = [this] { return main()->selectedItemIndex().value_or(0); };
        catalogue.isSignedIn = pageServices.isSignedIn;
        catalogue.showLogin = pageServices.showLogin;
        services.users = &ZVUserManager::shared();
        services.settings = &AppSettings::shared();
        services.reports = &DataUploadManager::shared();
        services.kit = kit;
        services.alerts = &alerts;
        host->hostIn(services, catalogue);
        windows = std::make_unique<AppWindows>(services);
        windows->mainWindow()->show();
        QApplication::setActiveWindow(windows->mainWindow());
    }
    void TearDown() override {
        // The main window holds the page by now; it goes first, as in the app.
        windows.reset();
        host.reset();
        acceleration.reset();
        RecordStore::shared().tearDown();
        JXLocalizationManager::saveLanguage(0);
        JXLocalizationManager::resetCachedLanguage();
    }
    // The language the windows are made in (the app's own choice: automatic).
    virtual void chooseLanguage() {}

    void storeGames(const QList<qint64>& ids) {
        testService::Service& service = ServiceEnvironment::get().service();
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            ZVGameInfo game(service.catalogue().game(*it, service.apiBase()));
            bool done = false;
            DataBaseManager::saveMyAccGame(game, [&](bool, const std::optional<QString>&) { done = true; });
            ASSERT_TRUE(waitFor([&] { return done; }));
        }
    }

    MainViewController* main() { return windows->mainWindow()->contentViewController(); }
    AccGamesListViewController* myGames() {
        return qobject_cast<AccGamesListViewController*>(main()->accGamesListVC());
    }
    GameAccDetailView* page() { return host->page(); }
    void clickTab(int row) {
        QListView* tabs = main()->mainTableView;
        click(tabs->viewport(), tabs->visualRect(tabs->model()->index(row, 0)).center());
    }
    // The my-games row with its two games (and the add tile).
    GameGridView* myGamesRow() {
        GameGridView* row = myGames()->collectionView1();
        EXPECT_TRUE(waitFor([&] { return row->model()->rowCount() == 3; }));
        return row;
    }
    MineGameListItem::Layout tile(int at) {
        GameGridView* row = myGames()->collectionView1();
        return myGames()->rowDelegate()->layoutFor(row->visualRect(row->model()->index(at, 0)));
    }
    void clickTile(const QRectF& part) {
        QTest::mouseClick(myGames()->collectionView1()->viewport(), Qt::LeftButton, {}, centreOf(part));
    }
    // Low on a card's picture, away from its buttons: opens the game's page.
    void openTile(int at) {
        QTest::mouseClick(myGames()->collectionView1()->viewport(), Qt::LeftButton, {},
                          (tile(at).picture.bottomLeft() + QPointF(30, -30)).toPoint());
    }
    bool pageIn() {
        return page()->isVisible() && page()->parentWidget() == main()->accGamesListVC() &&
               page()->pos() == QPoint(0, 0);
    }
    template <typename T>
    T* named(const char* name) {
        return windows->mainWindow()->findChild<T*>(QString::fromLatin1(name));
    }
    ZVSearchResultViewController* results() { return main()->searchResultVC(); }
    DQFocusAwareTextField* searchField() { return main()->searchView->searchTextField(); }
    int searches() {
        return int(ServiceEnvironment::get()
                       .service()
                       .requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword")
                       .size());
    }
    // Clicks the field, types and presses Return, as a person does.
    void searchFor(const QString& text) {
        click(searchField());
        EXPECT_TRUE(searchField()->hasFocus());
        searchField()->selectAll();
        QTest::keyClick(searchField(), Qt::Key_Backspace);
        QTest::keyClicks(searchField(), text);
        QTest::keyClick(searchField(), Qt::Key_Return);
    }
    // The results list once the reply is in.
    GameGridView* resultGrid() {
        GameGridView* grid = results()->collectionView();
        EXPECT_TRUE(waitFor([&] { return !results()->feed()->isLoading() && grid->isVisible(); }));
        return grid;
    }
    // The main window's top row (the search field and the two buttons) must
    // not cover any of these widgets of a page.
    void expectClearOfTopRow(const QList<QWidget*>& widgets) {
        const QList<QWidget*> top = {main()->searchView.data(), main()->chatBtn.data(),
                                     main()->settingButton.data()};
        for (QWidget* widget : widgets) {
            ASSERT_TRUE(widget->isVisible()) << widget->metaObject()->className();
            const QRect at(widget->mapTo(main(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(main()->rect().contains(at)) << widget->metaObject()->className();
            for (QWidget* item : top) {
                EXPECT_FALSE(at.intersects(item->geometry()))
                    << widget->metaObject()->className() << " under " << item->objectName().toStdString();
            }
        }
    }

    QTemporaryDir m_dir;
    // The kit of the app's widgets: the clock, the pictures (no disk cache:
    // each test fetches afresh) and the toasts.
    AnimationClock clock;
    GameImageLoader pictures{NetworkManager::shared(), QString()};
    Toasts toasts{clock};
    UiKit kit{&clock, &pictures, &toasts};
    AlertWindowPresenter alerts;
    AppWindowServices services;
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<chainTest::FakeDaemon> daemon;
    std::unique_ptr<AccelerationController> acceleration;
    std::unique_ptr<GamePageHost> host;
    std::unique_ptr<AppWindows> windows;
    BrowserCatcher browser;
    bool signedIn = true;
    bool forced = false;
    int logins = 0;
    int choosers = 0;
};

TEST_F(GamePageHostTest, CardsSlideThePageInAndBackAndTheStoreTabTakeItOut) {
    GameGridView* row = myGamesRow();
    ASSERT_EQ(row->model()->index(0, 0).data(GameListModel::GameIdRole).toLongLong(), 1001);
    EXPECT_EQ(row->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
              row->model()->index(0, 0).data(Qt::DisplayRole).toString());
    EXPECT_FALSE(page()->isVisible());

    // A click on the card's picture opens the page (no start): the chooser
    // gives the pair, the page slides in from the right over my games and
    // their lists step aside under it.
    openTile(0);
    ASSERT_TRUE(waitFor([&] { return page()->isVisible(); }));
    EXPECT_GT(page()->pos().x(), 0);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    EXPECT_EQ(choosers, 1);
    EXPECT_FALSE(forced);
    EXPECT_EQ(page()->gameInfo().game_id, 1001);
    EXPECT_EQ(page()->uiStatus(), U::off);
    EXPECT_EQ(page()->size(), main()->accGamesListVC()->size());
    ASSERT_TRUE(waitFor([&] { return row->isHidden(); }));
    // The search field makes way for the page's back button.
    EXPECT_TRUE(main()->searchView->isHidden());
    EXPECT_EQ(named<QWidget>("gamePageAccelerateButton"), page()->btnView()->startView());
    EXPECT_EQ(named<QWidget>("gamePageBackButton")->accessibleName(), "Back");

    // Back: it slides out and the lists come back.
    click(named<QWidget>("gamePageBackButton"));
    ASSERT_TRUE(waitFor([&] { return page()->isHidden(); }));
    EXPECT_TRUE(row->isVisible());
    EXPECT_TRUE(main()->searchView->isVisible());

    // A store card opens it too, and brings the my-games tab back.
    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    GameGridView* grid = store->collectionView();
    ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() >= 3; }));
    const qint64 third = grid->model()->index(2, 0).data(GameListModel::GameIdRole).toLongLong();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(2, 0)).topLeft() + QPoint(30, 30));
    ASSERT_TRUE(waitFor([&] { return pageIn() && main()->selectedItemIndex() == 0; }));
    EXPECT_EQ(page()->gameInfo().game_id, third);
    EXPECT_TRUE(main()->accGamesListVC()->isVisible());
    // The store game joined the user's games.
    ASSERT_TRUE(waitFor([&] { return DataBaseManager::isMyAccGame(third); }));
    ASSERT_TRUE(waitFor([&] { return row->model()->rowCount() == 4; }));

    // Choosing the store tab closes the page.
    clickTab(1);
    ASSERT_TRUE(waitFor([&] { return page()->isHidden(); }));
    EXPECT_TRUE(main()->allGameVC()->isVisible());
}

// The service has no banners, notices or news for the game page: the page's
// fill (on the stop, as on the stop button) asks for none and leaves its
// content area empty, also when a list was left from before.
TEST_F(GamePageHostTest, ThePageAsksForNoBannerOrNewsAndShowsNone) {
    testService::Service& service = ServiceEnvironment::get().service();
    GameOperateContentView* content = host->contentView();
    ASSERT_NE(content, nullptr);
    BannerDataInfo left;
    left.name = "left from another game";
    content->bannerDatas = {left};
    content->layoutOperateData(EOperateDataType::banner);
    ASSERT_GT(content->contentHeight(), 0);
    myGamesRow();
    service.clearLog();

    openTile(0);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    EXPECT_EQ(page()->gameInfo().game_id, 1001);
    page()->stopForRestart();
    QTest::qWait(300);
    EXPECT_TRUE(content->bannerDatas.isEmpty());
    EXPECT_TRUE(content->newsDatas.isEmpty());
    EXPECT_EQ(content->contentHeight(), 0);
    for (const QJsonObject& request : service.requests()) {
        const QString path = request.value("path").toString();
        EXPECT_FALSE(path.startsWith("/api/common_bll/v1/operate/")) << path.toStdString();
        EXPECT_FALSE(request.value("problems").toArray().contains(QJsonValue("no such route")))
            << "asked the service for what it does not have: " << path.toStdString();
    }
}

TEST_F(GamePageHostTest, SearchFieldShowsTheServicesGamesAndAResultOpensItsPage) {
    myGamesRow();
    // The field stands in the top row, under its accessible name.
    ZVMainSearchView* box = main()->searchView;
    ASSERT_TRUE(box->isVisible());
    EXPECT_EQ(searchField()->accessibleName(), "Search games");
    EXPECT_EQ(box->geometry(), QRect(main()->contentView->x() + 42, 20, 316, 40));
    EXPECT_EQ(QRectF(box->geometry()).center().y(), QRectF(main()->chatBtn->geometry()).center().y());
    EXPECT_FALSE(results()->isVisible());

    // Typing a name and Return: the results page covers my games with the
    // service's matches, the field and buttons stay above it.
    searchFor("Legends");
    EXPECT_FALSE(searchField()->hasFocus());
    ASSERT_TRUE(results()->isVisible());
    EXPECT_TRUE(main()->accGamesListVC()->isHidden());
    EXPECT_EQ(results()->geometry(), main()->contentView->geometry());
    GameGridView* grid = resultGrid();
    ASSERT_GE(grid->model()->rowCount(), 2);
    EXPECT_EQ(searches(), 1);
    for (int row = 0; row < grid->model()->rowCount(); ++row) {
        const QModelIndex index = grid->model()->index(row, 0);
        EXPECT_TRUE(index.data(Qt::DisplayRole).toString().contains("Legends"));
        EXPECT_EQ(index.data(Qt::AccessibleTextRole).toString(), index.data(Qt::DisplayRole).toString());
    }
    EXPECT_TRUE(results()->gameCountLabel()->text().contains(QString(">%1<").arg(grid->model()->rowCount())));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(windows->mainWindow()->childAt(box->mapTo(windows->mainWindow(), QPoint(100, 20))),
              searchField());
    expectClearOfTopRow(
        {results()->backButton(), results()->gameCountLabel(), results()->tellUsButton(), grid});

    // Escape while typing gives up focus and searches nothing; the field
    // keeps its text and the list stays.
    click(searchField());
    QTest::keyClicks(searchField(), " Star");
    QTest::keyClick(searchField(), Qt::Key_Escape);
    EXPECT_FALSE(searchField()->hasFocus());
    EXPECT_EQ(searchField()->text(), "Legends Star");
    QTest::qWait(200);
    EXPECT_EQ(searches(), 1);
    EXPECT_TRUE(grid->isVisible());
    // A cleared field: Return does nothing.
    searchFor("");
    QTest::qWait(200);
    EXPECT_EQ(searches(), 1);
    EXPECT_TRUE(results()->isVisible());
    EXPECT_GT(grid->model()->rowCount(), 0);
    // Spaces only: the empty state without a request.
    searchFor("   ");
    ASSERT_TRUE(waitFor([&] { return results()->searchEmptyView()->isVisible(); }));
    EXPECT_EQ(searches(), 1);
    EXPECT_TRUE(results()->gameCountLabel()->text().contains(">0<"));

    // The page's back button brings my games back; a tab switch hides the
    // results too.
    click(results()->backButton());
    EXPECT_FALSE(results()->isVisible());
    EXPECT_TRUE(main()->accGamesListVC()->isVisible());
    searchFor("Legends");
    resultGrid();
    clickTab(1);
    EXPECT_FALSE(results()->isVisible());
    EXPECT_TRUE(main()->allGameVC()->isVisible());

    // From the store: a click on a result opens the game as a store card
    // does (the chooser, then the page over my games); the results close
    // and the field makes way for the page's back button.
    searchFor("Legends");
    EXPECT_TRUE(main()->allGameVC()->isHidden());
    grid = resultGrid();
    EXPECT_EQ(searches(), 3);
    const QModelIndex second = grid->model()->index(1, 0);
    const qint64 picked = second.data(GameListModel::GameIdRole).toLongLong();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(second).topLeft() + QPoint(30, 30));
    ASSERT_TRUE(waitFor([&] { return pageIn() && main()->selectedItemIndex() == 0; }));
    EXPECT_EQ(choosers, 1);
    EXPECT_FALSE(forced);
    EXPECT_EQ(page()->gameInfo().game_id, picked);
    EXPECT_EQ(page()->uiStatus(), U::off);
    EXPECT_FALSE(results()->isVisible());
    EXPECT_TRUE(main()->accGamesListVC()->isVisible());
    EXPECT_TRUE(box->isHidden());
    click(named<QWidget>("gamePageBackButton"));
    ASSERT_TRUE(waitFor([&] { return page()->isHidden(); }));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(searchField()->text(), "Legends");
}

TEST_F(GamePageHostTest, ResultTilesFollowTheRunningAcceleration) {
    searchFor("Legends");
    GameGridView* grid = resultGrid();
    ASSERT_GE(grid->model()->rowCount(), 3);
    const QModelIndex second = grid->model()->index(1, 0);
    session->gameId = second.data(GameListModel::GameIdRole).toLongLong();
    session->report(S::on);
    emit session->durationChanged("00:03:07", 187);
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = grid->model()->index(row, 0);
        EXPECT_EQ(index.data(GameListModel::AcceleratingRole).toBool(), row == 1) << row;
        EXPECT_EQ(index.data(GameListModel::DurationRole).toString(), row == 1 ? "00:03:07" : "") << row;
    }
    session->report(S::off);
    EXPECT_FALSE(second.data(GameListModel::AcceleratingRole).toBool());
    EXPECT_EQ(second.data(GameListModel::DurationRole).toString(), "");
    session->gameId = 0;
}

TEST_F(GamePageHostTest, PagesClearTheTopRow) {
    // My games: the banner (or its stand-in), the my-games box and the row.
    myGamesRow();
    AccGamesListViewController* mine = myGames();
    QWidget* banner = mine->bannerView()->parentWidget()->isVisible() ? mine->bannerView()->parentWidget()
                                                                      : mine->bannerDefaultImg();
    expectClearOfTopRow({banner, mine->myGameGroupView(), mine->collectionView1()});
    for (int at = 0; at < 3; ++at) {
        GameGridView* row = mine->collectionView1();
        const QRect tileAt = row->visualRect(row->model()->index(at, 0));
        const QRect inMain(row->viewport()->mapTo(main(), tileAt.topLeft()), tileAt.size());
        EXPECT_TRUE(main()->rect().contains(inMain)) << at;
    }

    // The store: its tag strip, each chip and the cards.
    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    ASSERT_TRUE(waitFor([&] { return store->collectionView()->model()->rowCount() >= 3; }));
    ASSERT_TRUE(waitFor([&] { return store->topsegmentView()->isVisible(); }));
    expectClearOfTopRow({store->topsegmentView(), store->collectionView()});
    for (QWidget* chip : store->topsegmentView()->chips()) {
        if (chip->isVisible()) {
            expectClearOfTopRow({chip});
        }
    }
}

TEST_F(GamePageHostTest, PicturesOfTheMainWindowWithTheSearchField) {
    myGamesRow();
    gamePageTest::settle(400);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-search-idle").isEmpty());

    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    ASSERT_TRUE(waitFor([&] { return store->collectionView()->model()->rowCount() >= 3; }));
    gamePageTest::settle(600);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-store").isEmpty());

    // Typing again over the results of the first search.
    searchFor("Legends");
    resultGrid();
    click(searchField());
    QTest::keyClicks(searchField(), " 2");
    gamePageTest::settle(600);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-search-results").isEmpty());
}

TEST_F(GamePageHostTest, AccelerateSignedOutAsksForTheSignInAndSignedInStarts) {
    myGamesRow();
    signedIn = false;
    clickTile(tile(1).accelerate);
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(choosers, 0);
    QTest::qWait(400);
    EXPECT_FALSE(page()->isVisible());

    // Signed in, the same press opens the page and starts the chain.
    signedIn = true;
    clickTile(tile(1).accelerate);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    EXPECT_EQ(page()->gameInfo().game_id, 1002);
    EXPECT_EQ(page()->uiStatus(), U::getAccInfo);
    EXPECT_EQ(logins, 1);
}

TEST_F(GamePageHostTest, AnotherRunningGameIsStoppedOnlyAfterTheQuestion) {
    myGamesRow();
    session->state = S::on;
    session->gameId = 1001;
    session->accSuccess = true;
    JXCommonAlertWindowController* open = nullptr;
    QString asked;
    bool proceed = false;
    QObject::connect(&alerts, &AlertWindowPresenter::alertOpened, [&](JXCommonAlertWindowController* alert) {
        open = alert;
        asked = alert->contentLabel->text();
        // A user who reads it a while, from inside the alert's loop.
        QTimer::singleShot(300, alert, [alert, &proceed] {
            click(proceed ? alert->highlightButton.data() : alert->cancelButton.data());
        });
    });

    // Cancelled: the running game goes on and no page opens.
    clickTile(tile(1).accelerate);
    ASSERT_TRUE(waitFor([&] { return open != nullptr; }));
    EXPECT_EQ(asked, GameAccDetailView::pageText("wlm_acc_game_start_acc_when_accing"));
    QTest::qWait(800);
    EXPECT_EQ(session->stops, 0);
    EXPECT_FALSE(page()->isVisible());

    // Proceed: the running game stops, the other one shows and starts.
    open = nullptr;
    proceed = true;
    clickTile(tile(1).accelerate);
    ASSERT_TRUE(waitFor([&] { return session->stops == 1; }));
    session->report(S::off, "IDLE");
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    EXPECT_EQ(page()->gameInfo().game_id, 1002);
    EXPECT_EQ(logins, 0);
}

// Every control a mouse reaches in the main window is reached by Tab and has
// a name on the accessibility bus: my games with its tiles and their buttons,
// the store with its chips and tiles, the game page.
TEST_F(GamePageHostTest, TabReachesEveryControlOfTheMainWindowStoreAndPageWithAName) {
    const auto check = [&](const char* where) {
        gamePageTest::settle(300);
        const trimblytest::KeyboardReport report = trimblytest::keyboardReport(windows->mainWindow());
        EXPECT_TRUE(report.unreached.isEmpty())
            << where << ": not reached by Tab: " << report.unreached.join(", ").toStdString();
        EXPECT_TRUE(report.unnamed.isEmpty())
            << where << ": no accessible name: " << report.unnamed.join(", ").toStdString();
        QStringList names;
        for (const trimblytest::KeyStop& stop : report.stops) {
            names.append(stop.name);
        }
        return names;
    };
    myGamesRow();
    const QStringList home = check("my games");
    // The tiles' buttons are places of their own.
    EXPECT_TRUE(home.contains("Star Legends")) << home.join(" | ").toStdString();
    EXPECT_TRUE(home.contains("Boost Star Legends")) << home.join(" | ").toStdString();
    EXPECT_TRUE(home.contains("Choose zone for Star Legends")) << home.join(" | ").toStdString();

    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    ASSERT_TRUE(waitFor([&] { return store->collectionView()->model()->rowCount() >= 3; }));
    const QStringList shop = check("the store");
    EXPECT_TRUE(shop.contains("Popular")) << shop.join(" | ").toStdString();
    EXPECT_TRUE(shop.contains("Shooter")) << shop.join(" | ").toStdString();

    clickTab(0);
    openTile(0);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    check("the game page");
}

// The keyboard presses what it is on: Return on a tile opens its game's page,
// Tab to its accelerate button and Space starts it, Space on a chip picks
// the chip's tag.
TEST_F(GamePageHostTest, KeysPressTilesTheirButtonsAndChips) {
    GameGridView* row = myGamesRow();
    signedIn = false;
    row->setFocus(Qt::TabFocusReason);
    row->setCurrentIndex(row->model()->index(0, 0));
    QTest::keyClick(row, Qt::Key_Tab);
    EXPECT_EQ(myGames()->rowDelegate()->keyboardAction(), MineGameListItem::Action::accelerate);
    int accelerations = 0;
    QObject::connect(myGames()->rowDelegate(), &MineGameListItem::actionTriggered, row,
                     [&](MineGameListItem::Action action, const QModelIndex&) {
                         accelerations += action == MineGameListItem::Action::accelerate ? 1 : 0;
                     });
    QTest::keyClick(row, Qt::Key_Space);
    EXPECT_EQ(accelerations, 1);
    EXPECT_TRUE(waitFor([&] { return logins == 1; })) << "accelerate signed out asks for the sign-in";
    QTest::keyClick(row, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));

    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    ZVAllGameTopSegmentView* bar = store->topsegmentView();
    ASSERT_TRUE(waitFor([&] { return bar->chips().size() > 1; }));
    ZVAllFGameTopSegmentTag* second = bar->chips().at(1);
    second->setFocus(Qt::TabFocusReason);
    QTest::keyClick(second, Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return bar->showSegmentArray().at(1).isSelected; }));
}

// The main window with its real pages, signed out and signed in.
TEST_F(GamePageHostTest, PicturesOfTheMainWindowSignedOutAndSignedIn) {
    myGamesRow();
    gamePageTest::settle(400);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-signed-out").isEmpty());
    ASSERT_TRUE(signIn());
    ASSERT_TRUE(waitFor([&] { return main()->userView->isVisible(); }));
    gamePageTest::settle(400);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-signed-in").isEmpty());
    ZVUserManager::shared().clear();
}

// While one game is being set up, a press on another game's accelerate
// button is turned down with the toast that says so, its icon drawn.
TEST_F(GamePageHostTest, PictureOfAnotherGameBeingSetUp) {
    myGamesRow();
    clickTile(tile(1).accelerate);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    ASSERT_EQ(page()->uiStatus(), U::getAccInfo);
    session->gameId = 1002;
    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    GameGridView* grid = store->collectionView();
    ASSERT_TRUE(waitFor([&] { return grid->model()->rowCount() >= 3; }));
    const QRect first = grid->visualRect(grid->model()->index(0, 0));
    ASSERT_NE(grid->model()->index(0, 0).data(GameListModel::GameIdRole).toLongLong(), 1002);
    QTest::mouseMove(grid->viewport(), first.center());
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      centreOf(store->tileDelegate()->layoutFor(first).accelerate));
    ASSERT_TRUE(waitFor([&] { return toasts.existing() && toasts.existing()->isVisible(); }));
    EXPECT_EQ(choosers, 1) << "only the first press chose a zone";
    gamePageTest::settle(300);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-anotherGameSettingUp")
                     .isEmpty());
    toasts.existing()->dismiss();
}

// The main window in German, whose texts run longer: the sign-in pill, the
// tabs, the store's chips, the tiles and the game page.
class GamePageHostGermanTest : public GamePageHostTest {
  protected:
    void chooseLanguage() override {
        JXLocalizationManager::saveLanguage(JXLocalizationManager::languageIndex("de"));
        JXLocalizationManager::resetCachedLanguage();
    }
};

TEST_F(GamePageHostGermanTest, PicturesOfTheMainWindowInGerman) {
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.61", {7788});
    ASSERT_EQ(JXLocalizationManager::currentLanguage(), "de");
    myGamesRow();
    gamePageTest::settle(400);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-de-myGames").isEmpty());
    clickTab(1);
    auto* store = qobject_cast<ZVAllGameRootViewController*>(main()->allGameVC());
    ASSERT_TRUE(waitFor([&] { return store->collectionView()->model()->rowCount() >= 3; }));
    gamePageTest::settle(600);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-de-store").isEmpty());
    searchFor("Legends");
    resultGrid();
    gamePageTest::settle(600);
    EXPECT_FALSE(trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-de-search").isEmpty());
    clickTab(0);
    openTile(0);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    gamePageTest::settle(400);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-de-gamePage").isEmpty());
}

TEST_F(GamePageHostTest, PicturesOfTheMainWindowWithThePage) {
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.61", {7788});
    myGamesRow();
    openTile(0);
    ASSERT_TRUE(waitFor([&] { return pageIn(); }));
    gamePageTest::settle(400);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-game-page-idle").isEmpty());

    // On, with the line measured against the node and the clock running.
    page()->show(main()->accGamesListVC(), page()->gameInfo(), page()->zone(), page()->node(), true);
    session->gameId = 1001;
    gamePageTest::settle(1500);
    session->report(S::connecting, "CONNECTING");
    session->report(S::on, "CONNECTED");
    emit session->durationChanged("00:12:41", 761);
    ASSERT_TRUE(waitFor([&] { return gamePageTest::plain(page()->delayValueLabel()) != "-- ms"; }, 8000));
    ASSERT_TRUE(waitFor([&] { return page()->overlayView()->isHidden(); }, 8000));
    EXPECT_EQ(page()->uiStatus(), U::on);
    gamePageTest::settle(600);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-game-page-on").isEmpty());
    session->report(S::off, "IDLE");
}

}  // namespace
