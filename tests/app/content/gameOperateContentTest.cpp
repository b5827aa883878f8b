// Mouse events go through the window, as in the app.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include "Main/Content/accBannerScrollView.h"
#include "Main/Content/accNewsInfoView.h"
#include "Main/Content/carouselTrack.h"
#include "Main/Content/gameOperateContentView.h"
#include "services/content/operateContentService.h"
#include "services/content/operateContentStore.h"
#include "tests/app/content/contentStage.h"
#include "tests/app/content/contentTestSupport.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;
using contentTest::InstalledClock;
using contentTest::Page;
using contentTest::RoutedDestinations;
using contentTest::ServiceEnvironment;
using contentTest::TestImageLoader;
using contentTest::waitFor;

namespace {

class GameOperateContent : public ::testing::Test {
  protected:
    void SetUp() override { ServiceEnvironment::get().resetSettings(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    void emptyList(const char* path) {
        testService::Override forced;
        forced.reply = {200, R"({"ret":0,"list":[]})"};
        service().setOverride(testService::Host::Api, path, forced);
    }
    bool settled(OperateContentStore& store) { return !store.isLoading(); }
};

TEST_F(GameOperateContent, TheAreaTakesTheHeightOfWhatArrived) {
    struct Case {
        const char* name;
        bool banners;
        bool news;
        int height;
    };
    // Banner 124, spacing 20, four news rows capped at 124.
    const Case cases[] = {
        {"both", true, true, 124 + 20 + 124},
        {"banners only", true, false, 124},
        {"news only", false, true, 124},
        {"neither", false, false, 0},
    };
    for (const Case& c : cases) {
        service().clearOverrides();
        if (!c.banners)
            emptyList(OperateContentService::kBannerPath);
        if (!c.news)
            emptyList(OperateContentService::kNewsPath);
        OperateContentStore store;
        TestImageLoader loader;
        GameOperateContentView view(&store, loader.source());
        view.resize(600, 300);
        QSignalSpy heights(&view, &GameOperateContentView::contentHeightChanged);
        store.reload(42);
        ASSERT_TRUE(waitFor([&] { return settled(store); })) << c.name;
        EXPECT_EQ(view.contentHeight(), c.height) << c.name;
        if (c.height > 0) {
            ASSERT_FALSE(heights.isEmpty()) << c.name;
            EXPECT_EQ(heights.last().at(0).toInt(), c.height) << c.name;
        }
        EXPECT_EQ(view.bannerView()->orgDataList.size(), c.banners ? 4 : 0) << c.name;
        EXPECT_EQ(view.newsView()->dataSources().size(), c.news ? 4 : 0) << c.name;
        EXPECT_EQ(store.notices().size(), 3) << c.name;
    }
}

TEST_F(GameOperateContent, ANewerReloadWinsAndAnotherGameNeverShowsTheOldContent) {
    OperateContentStore store;
    store.reload(1);
    ASSERT_TRUE(waitFor([&] { return settled(store); }));
    ASSERT_EQ(store.banners().size(), 4);
    EXPECT_EQ(store.banners()[0].game_id, 1);

    // The next game's banners hang: its page shows none of game 1's meanwhile.
    testService::Override stall;
    stall.kind = testService::Override::Stall;
    stall.uses = 1;
    service().setOverride(testService::Host::Api, OperateContentService::kBannerPath, stall);
    QSignalSpy cleared(&store, &OperateContentStore::bannersChanged);
    store.reload(2);
    EXPECT_TRUE(store.banners().isEmpty());
    EXPECT_EQ(cleared.size(), 1);
    // A reload before the stalled reply drops it; the second fetch answers.
    store.reload(2);
    ASSERT_TRUE(waitFor([&] { return settled(store); }));
    ASSERT_EQ(store.banners().size(), 4);
    EXPECT_EQ(store.banners()[0].game_id, 2);
    EXPECT_EQ(service().requestsTo(OperateContentService::kBannerPath).size(), 3);

    // A failed reload of the same game leaves no stale list either.
    testService::Override failure;
    failure.reply = {500, R"({"ret":-1,"msg":"down"})"};
    service().setOverride(testService::Host::Api, OperateContentService::kNewsPath, failure);
    store.reload(2);
    ASSERT_TRUE(waitFor([&] { return settled(store); }));
    EXPECT_TRUE(store.news().isEmpty());
    EXPECT_EQ(store.banners().size(), 4);
}

TEST_F(GameOperateContent, FilledFromTheServiceAndClickable) {
    InstalledClock installed;
    RoutedDestinations routed;
    OperateContentStore store;
    TestImageLoader loader;
    Page page;
    auto* view = new GameOperateContentView(&store, loader.source());
    page.host(view, {480, 124 + 20 + 124});
    store.reload(9);
    ASSERT_TRUE(waitFor([&] { return settled(store) && loader.inFlight() == 0; }));
    QApplication::processEvents();
    page.picture("GameOperateContentView-filled");
    // A press on the banner in view (the first: an outside page) and on news row 1.
    QTest::mouseClick(&page, Qt::LeftButton, {}, view->bannerView()->mapTo(&page, QPoint(200, 60)));
    AccNewsInfoView* news = view->newsView();
    const QRect row = news->tableView()->visualRect(news->model()->index(1));
    QTest::mouseClick(&page, Qt::LeftButton, {}, news->tableView()->viewport()->mapTo(&page, row.center()));
    EXPECT_EQ(routed.browser, (QList<QUrl>{QUrl(store.banners()[0].redirect_content),
                                           QUrl("https://127.0.0.1/testbed/outside/2")}));
}

}  // namespace
