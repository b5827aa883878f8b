// Mouse events go through the window, so a press reaches the row under the
// pointer as in the app.
#define QTEST_QPA_MOUSE_HANDLING
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "Common/appImage.h"
#include "Main/Content/accNewsInfoView.h"
#include "tests/app/content/contentStage.h"
#include "tests/app/content/contentTestSupport.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;
using contentTest::Page;
using contentTest::pointerOver;
using contentTest::RoutedDestinations;
using contentTest::ServiceEnvironment;
using contentTest::TestImageLoader;
using contentTest::waitFor;

namespace {

// The lists the content area is tested with (their pictures on the test
// service).
QList<NewsDataInfo> ownNews() {
    // The plain NewsList tests have no fixture to do this, so the reset comes with the list.
    ServiceEnvironment::get().resetSettings();
    return contentTest::sampleNews();
}

// Fields other than these three keep the defaults of NewsDataInfo. The title differs from the
// name, so showing the wrong one of the two can be told apart.
NewsDataInfo item(const QString& name, const QString& image = {}) {
    NewsDataInfo info;
    info.name = name;
    info.title = "title of " + name;
    info.image = image;
    return info;
}

// Compares as images because QPixmap has no equality operator for its pixels.
bool isPlaceholder(const QPixmap& pixmap) {
    return pixmap.toImage() == trimbly::appImage("acc_new_icon_img").toImage();
}

TEST(NewsList, ModelHoldsTheItemsThroughResetsAndLateIcons) {
    TestImageLoader loader;
    // Has to be set before the model gets its list; otherwise the loader sends each request as
    // soon as it is asked, and the loading state could not be held for the checks.
    loader.hold = true;
    AccNewsListModel model(loader.source());
    // Follows the model through the whole test and aborts it as soon as a reset or a change signal
    // breaks the rules of item models.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    const QList<NewsDataInfo> news = ownNews();
    ASSERT_EQ(news.size(), 4);
    model.setDataSources(news);
    ASSERT_EQ(model.rowCount(), 4);
    // The row shows the name, not the title, and the name is its tool tip.
    const QModelIndex first = model.index(0);
    EXPECT_EQ(first.data(Qt::DisplayRole).toString(), news[0].name);
    EXPECT_EQ(first.data(Qt::ToolTipRole).toString(), news[0].name);
    EXPECT_TRUE(first.data(AccNewsListModel::IconLoadingRole).toBool());
    EXPECT_TRUE(isPlaceholder(first.data(AccNewsListModel::IconRole).value<QPixmap>()));
    // The fourth names no picture: the app's icon, nothing to load.
    EXPECT_FALSE(model.index(3).data(AccNewsListModel::IconLoadingRole).toBool());
    // Three requests for four rows: the model never asks the source for the row without an
    // address, and the loader keeps the others back.
    EXPECT_EQ(loader.waiting(), 3);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    loader.release();
    // One dataChanged for each picture that arrives, so the three rows with addresses give three.
    ASSERT_TRUE(waitFor([&] { return changed.size() == 3; }));
    for (int row = 0; row < 3; ++row) {
        EXPECT_FALSE(model.index(row).data(AccNewsListModel::IconLoadingRole).toBool());
        EXPECT_FALSE(isPlaceholder(model.index(row).data(AccNewsListModel::IconRole).value<QPixmap>()))
            << row;
    }
    EXPECT_TRUE(isPlaceholder(model.index(3).data(AccNewsListModel::IconRole).value<QPixmap>()));

    // Icons of an old list that arrive after a new list are dropped.
    loader.hold = true;
    // The three requests of this list are still held when the next list replaces it. The new
    // single item has no picture and adds none, so the release below sends old requests only.
    model.setDataSources(news);
    model.setDataSources({item("only")});
    changed.clear();
    loader.release();
    // release() counts each request as in flight before it returns, so a count of 0 here means
    // that all the old replies have come in, not that they have yet to start.
    ASSERT_TRUE(waitFor([&] { return loader.inFlight() == 0; }));
    QApplication::processEvents();
    // Row 0 exists in both lists, so a late icon matched by row number alone would show up here as
    // a change.
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(model.rowCount(), 1);
    model.setDataSources({});
    EXPECT_EQ(model.rowCount(), 0);
}

// Two ways to end at the app's icon: an address that is turned down before any load, and a load
// that fails. failAll still sends a real request, for an address the loader has altered.
TEST(NewsList, IconsThatAreNotAddressesOrFailShowTheAppIcon) {
    TestImageLoader loader;
    loader.failAll = true;
    AccNewsListModel model(loader.source());
    const QString base = ServiceEnvironment::get().service().apiBase();
    model.setDataSources({item("a", ""), item("b", "not a url"), item("c", "file:///etc/hosts"),
                          item("d", base + "/testbed/pictures/news/1")});
    // Only "d" reaches the loader; the empty text, the text that is no address and the file
    // address are refused by the model itself.
    EXPECT_EQ(loader.requested, 1);
    // A failed load hands over a null pixmap, and that too must end the loading state.
    ASSERT_TRUE(waitFor([&] { return !model.index(3).data(AccNewsListModel::IconLoadingRole).toBool(); }));
    for (int row = 0; row < 4; ++row) {
        EXPECT_TRUE(isPlaceholder(model.index(row).data(AccNewsListModel::IconRole).value<QPixmap>())) << row;
    }
}

TEST(NewsList, AreaHeightByRowCount) {
    // The first row takes 56, which is 34 for the row and 22 around the rows. Each further row
    // adds 34: 56 + 34 = 90, 90 + 34 = 124. There it stops, as a fourth would need 158 and the
    // list scrolls instead. No rows give 0, not 22.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 56}, {2, 90}, {3, 124}, {4, 124}, {12, 124}};
    for (const auto& [rows, height] : cases) {
        EXPECT_EQ(AccNewsInfoView::areaHeight(rows), height) << rows;
    }
}

// The order of the members matters: the page is destroyed first and takes the hosted view with it,
// while the loader and the recorder still exist.
class NewsView : public ::testing::Test {
  protected:
    RoutedDestinations routed;
    TestImageLoader loader;
    Page page;
    AccNewsInfoView* view = nullptr;

    // Replaces `view` without deleting the old one, so a test that calls this twice deletes the
    // first view itself. The height is at least 40 because an empty list would give 0 and leave
    // nothing to picture.
    void make(const QList<NewsDataInfo>& list, int width = 320) {
        view = new AccNewsInfoView(loader.source());
        view->setDataSources(list);
        page.host(view, {width, std::max(AccNewsInfoView::areaHeight(static_cast<int>(list.size())), 40)});
        // Parks the pointer in the page's 16 point padding, so that no row is drawn as hovered by
        // chance.
        pointerOver(&page, QPoint(2, 2));
    }
    // Gives the centre in page coordinates for the present scroll position, so it has to be called
    // again after scrolling.
    QPoint rowCentre(int row) {
        const QRect rect = view->tableView()->visualRect(view->model()->index(row));
        return view->tableView()->viewport()->mapTo(&page, rect.center());
    }
};

TEST_F(NewsView, APressOnARowRoutesThatItem) {
    const QList<NewsDataInfo> news = ownNews();
    make(news);
    // Row 0 opens the outside page, row 1 the link form's address, row 2 an
    // in-app page, row 3 (no redirect) nothing; four rows scroll in 124 points.
    QTest::mouseClick(&page, Qt::LeftButton, {}, rowCentre(0));
    QTest::mouseClick(&page, Qt::LeftButton, {}, rowCentre(1));
    // Four rows of 34 need 136 points and the whole view has 124, so the last rows are brought
    // into view before they are pressed.
    view->tableView()->scrollToBottom();
    QTest::mouseClick(&page, Qt::LeftButton, {}, rowCentre(2));
    QTest::mouseClick(&page, Qt::LeftButton, {}, rowCentre(3));
    EXPECT_EQ(routed.browser,
              (QList<QUrl>{QUrl(news[0].redirect_content), QUrl("https://127.0.0.1/testbed/outside/2")}));
    EXPECT_EQ(routed.inApp, QList<QUrl>{QUrl(news[2].redirect_content)});
    EXPECT_EQ(view->height(), 124);
    EXPECT_GT(view->tableView()->verticalScrollBar()->maximum(), 0);
}

TEST_F(NewsView, RowsAre34PointsAndAPressBelowTheLastRowDoesNothing) {
    make({item("one"), item("two")}, 320);
    EXPECT_EQ(view->tableView()->visualRect(view->model()->index(0)).height(), 34);
    // The second row starts where the first ends, with no gap, which agrees with the 34 that
    // areaHeight adds for a further row.
    EXPECT_EQ(view->tableView()->visualRect(view->model()->index(1)).top(), 34);
    view->setFixedHeight(124);
    QTest::mouseClick(&page, Qt::LeftButton, {}, view->mapTo(&page, QPoint(100, 110)));
    EXPECT_TRUE(routed.browser.isEmpty());
    EXPECT_TRUE(routed.inApp.isEmpty());
}

TEST_F(NewsView, Pictures) {
    make({});
    page.picture("AccNewsInfoView-empty");
    // Takes the view off the page, so the next one is hosted alone.
    delete view;

    QList<NewsDataInfo> news = ownNews();
    news[1].name = "A news name far too long for the row, which ends in an ellipsis at the right edge";
    loader.hold = true;
    // The first three rows are the ones with pictures, and three fit in 124 without scrolling.
    make(news.mid(0, 3));
    page.picture("AccNewsInfoView-loading");
    loader.release();
    ASSERT_TRUE(waitFor([&] { return loader.inFlight() == 0 && loader.waiting() == 0; }));
    QApplication::processEvents();
    page.picture("AccNewsInfoView-filled");
    pointerOver(&page, rowCentre(1));
    page.picture("AccNewsInfoView-hover");
    delete view;

    // `hold` is still set, so these rows are pictured while their icons are loading.
    make(news);
    page.picture("AccNewsInfoView-scrolling");
}

}  // namespace
