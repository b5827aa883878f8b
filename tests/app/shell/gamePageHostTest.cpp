// The game page hosted in the real main window, offscreen, with real clicks:
// a card of my games or of the store slides the page in over the my-games
// page, back and the store tab take it out; accelerate while signed out asks
// for the sign-in; another running game asks first through the app's real
// alert. The user's games and the store come from the test service, on a real
// SQLite file; the session is as rude as the manager and the daemon side
// waits, so no acceleration really starts here.
#include <QTemporaryDir>

#include "Common/alertWindowPresenter.h"
#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameList/accGamesListViewController.h"
#include "Main/GameList/gameGridView.h"
#include "Main/GameList/mineGameListItem.h"
#include "Main/GameStore/zvAllGameRootViewController.h"
#include "Main/appWindows.h"
#include "Main/gamePageHost.h"
#include "services/catalogue/gameListModel.h"
#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/app/shell/shellTestSupport.h"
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
        GameImageLoader::shared().clearMemory();
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
        storeGames({1001, 1002});
        AppStyle::apply(*qApp);

        session = std::make_shared<FakeSession>();
        daemon = std::make_shared<chainTest::FakeDaemon>();
        // The daemon side never answers: a started page stays at its first step.
        daemon->holdConnect = true;
        GamePageHostServices pageServices;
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
        pageServices.session = session;
        pageServices.daemon = daemon;
        host = std::make_unique<GamePageHost>(pageServices);
        host->page()->chain().startDelayMs = 3'600'000;
        host->page()->lineProbeInterval = 0.3;

        CatalogueActions catalogue;
        catalogue.selectMainTab = [this](int tab) { main()->selectMainTab(tab); };
        catalogue.selectedTab = [this] { return main()->selectedItemIndex().value_or(0); };
        catalogue.isSignedIn = pageServices.isSignedIn;
        catalogue.showLogin = pageServices.showLogin;
        services.users = &ZVUserManager::shared();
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
        RecordStore::shared().tearDown();
    }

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

    QTemporaryDir m_dir;
    AlertWindowPresenter alerts;
    AppWindowServices services;
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<chainTest::FakeDaemon> daemon;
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
    page()->handleDuration("00:12:41");
    ASSERT_TRUE(waitFor([&] { return gamePageTest::plain(page()->delayValueLabel()) != "-- ms"; }, 8000));
    ASSERT_TRUE(waitFor([&] { return page()->overlayView()->isHidden(); }, 8000));
    EXPECT_EQ(page()->uiStatus(), U::on);
    gamePageTest::settle(600);
    EXPECT_FALSE(
        trimblytest::writePicture(*windows->mainWindow(), "shell-main-window-game-page-on").isEmpty());
    session->report(S::off, "IDLE");
}

}  // namespace
