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

// The complete set for loadOperateData. Banner and news have to be named for a fill to empty those
// two lists; a fill that names just notice leaves them as they are.
const QList<EOperateDataType> kEveryKind = {EOperateDataType::banner, EOperateDataType::news,
                                            EOperateDataType::notice};

// Puts the service environment's settings back before each test. It also gives the tests a way to
// show chosen lists without loadOperateData, which would empty them.
class GameOperateContent : public ::testing::Test {
  protected:
    void SetUp() override { ServiceEnvironment::get().resetSettings(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    // Assigns both lists first and lays out afterwards, because layoutOperateData takes only a
    // kind and so works from the lists the view holds. An empty list is laid out as well, so that
    // its part gives up its height.
    static void show(GameOperateContentView& view, const QList<BannerDataInfo>& banners,
                     const QList<NewsDataInfo>& news) {
        view.bannerDatas = banners;
        view.newsDatas = news;
        view.layoutOperateData(EOperateDataType::banner);
        view.layoutOperateData(EOperateDataType::news);
    }
};

// The spacing counts only when both parts are there: 124 + 20 + 124 = 268 with both lists, but
// plain 124 with either one alone and 0 with none.
TEST_F(GameOperateContent, TheAreaTakesTheHeightOfItsLists) {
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
        // The clock and the loader stand before the view so that they are destroyed after it; the
        // function from source() holds a bare pointer to the loader.
        InstalledClock installed;
        TestImageLoader loader;
        GameOperateContentView view(installed.clock, loader.source());
        view.resize(600, 300);
        QSignalSpy heights(&view, &GameOperateContentView::contentHeightChanged);
        show(view, c.banners ? contentTest::sampleBanners() : QList<BannerDataInfo>{},
             c.news ? contentTest::sampleNews() : QList<NewsDataInfo>{});
        EXPECT_EQ(view.contentHeight(), c.height) << c.name;
        // Each of the two layouts may announce a height, so only the last signal has to carry the
        // final one. With no lists the height may stay at 0 from the start, so no signal is
        // demanded.
        if (c.height > 0) {
            ASSERT_FALSE(heights.isEmpty()) << c.name;
            EXPECT_EQ(heights.last().at(0).toInt(), c.height) << c.name;
        }
        EXPECT_EQ(view.bannerView()->orgDataList.size(), c.banners ? 4 : 0) << c.name;
        EXPECT_EQ(view.newsView()->dataSources().size(), c.news ? 4 : 0) << c.name;
        // The view is never shown here, which would make isVisible() false for every child.
        // isVisibleTo asks whether the child would appear if the view did.
        EXPECT_EQ(view.bannerView()->isVisibleTo(&view), c.banners) << c.name;
        EXPECT_EQ(view.newsBgView()->isVisibleTo(&view), c.news) << c.name;
    }
}

// The page's fill on every show of a game: the service has no banners or
// news for it, so the lists are emptied (another game's never stays) and
// nothing is asked of the network.
TEST_F(GameOperateContent, AFillEmptiesBannerAndNewsAndAsksNothing) {
    InstalledClock installed;
    TestImageLoader loader;
    GameOperateContentView view(installed.clock, loader.source());
    view.resize(600, 300);
    show(view, contentTest::sampleBanners(1), contentTest::sampleNews(1));
    ASSERT_EQ(view.contentHeight(), 124 + 20 + 124);
    // Picture requests still under way would reach the log after it is cleared.
    ASSERT_TRUE(waitFor([&] { return loader.inFlight() == 0; }));
    service().clearLog();
    QSignalSpy heights(&view, &GameOperateContentView::contentHeightChanged);

    view.loadOperateData(kEveryKind);
    EXPECT_TRUE(view.bannerDatas.isEmpty());
    EXPECT_TRUE(view.newsDatas.isEmpty());
    EXPECT_EQ(view.contentHeight(), 0);
    // Exactly one signal: going from 268 to 0 must not announce a height in between while one list
    // is already empty and the other is not.
    ASSERT_EQ(heights.size(), 1);
    EXPECT_EQ(heights.last().at(0).toInt(), 0);
    EXPECT_TRUE(view.bannerView()->orgDataList.isEmpty());
    EXPECT_TRUE(view.newsView()->dataSources().isEmpty());
    EXPECT_FALSE(view.bannerView()->isVisibleTo(&view));
    EXPECT_FALSE(view.newsBgView()->isVisibleTo(&view));
    // A notice-only fill (after a state change) keeps what the page has.
    show(view, contentTest::sampleBanners(1), {});
    view.loadOperateData({EOperateDataType::notice});
    EXPECT_EQ(view.contentHeight(), 124);

    // That no request comes cannot be waited for as a condition, so a fixed pause gives a stray
    // one time to reach the log. The second show asks for banner pictures again, hence the
    // exception for picture paths.
    QTest::qWait(200);
    for (const QJsonObject& request : service().requests()) {
        EXPECT_TRUE(request.value("path").toString().startsWith("/testbed/pictures/"))
            << "only pictures are fetched: " << request.value("path").toString().toStdString();
    }
}

TEST_F(GameOperateContent, FilledWithItsListsAndClickable) {
    InstalledClock installed;
    RoutedDestinations routed;
    TestImageLoader loader;
    Page page;
    // The page becomes the view's parent in host() and deletes it. Page is declared after the
    // loader, so the view goes before the loader it uses.
    auto* view = new GameOperateContentView(installed.clock, loader.source());
    page.host(view, {480, 124 + 20 + 124});
    show(*view, contentTest::sampleBanners(9), contentTest::sampleNews(9));
    ASSERT_TRUE(waitFor([&] { return loader.inFlight() == 0 && loader.waiting() == 0; }));
    QApplication::processEvents();
    page.picture("GameOperateContentView-filled");
    // A press on the banner in view (the first: an outside page) and on news row 1.
    QTest::mouseClick(&page, Qt::LeftButton, {}, view->bannerView()->mapTo(&page, QPoint(200, 60)));
    AccNewsInfoView* news = view->newsView();
    const QRect row = news->tableView()->visualRect(news->model()->index(1));
    // visualRect is in the viewport's coordinates, so the point is mapped from the viewport and
    // not from the list widget.
    QTest::mouseClick(&page, Qt::LeftButton, {}, news->tableView()->viewport()->mapTo(&page, row.center()));
    // In order of the presses: banner 0 is EXTERNAL_WEB and opens its whole content, news row 1 is
    // LINK and opens what follows its url= part.
    EXPECT_EQ(routed.browser, (QList<QUrl>{QUrl(view->bannerDatas[0].redirect_content),
                                           QUrl("https://127.0.0.1/testbed/outside/2")}));
}

}  // namespace
