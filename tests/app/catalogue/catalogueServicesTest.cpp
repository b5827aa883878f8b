// The catalogue's services against the test service: the my-games sync on a
// real SQLite file, the store's paging and tag switches, search, and the
// rules for text and service addresses.
#include <QAbstractItemModelTester>
#include <QSqlQuery>

#include "services/catalogue/catalogueApi.h"
#include "services/catalogue/catalogueText.h"
#include "services/catalogue/externalLink.h"
#include "services/catalogue/gameStoreFeed.h"
#include "services/catalogue/myGamesFeed.h"
#include "services/catalogue/myGamesSync.h"
#include "tests/app/catalogue/catalogueRig.h"

using namespace catalogueTest;

namespace {

class MyGamesSyncTest : public CatalogueTest {};

// Liked 1005 and 1009, then 1003, 1007, 1001 unliked (stored top first).
void likeGames(const QList<qint64>& ids) {
    for (qint64 id : ids) {
        bool done = false;
        DataBaseManager::setGameLiked(id, true, [&](bool, const std::optional<QString>&) { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
}

TEST_F(MyGamesSyncTest, ServiceReplyKeepsOrderAndLikesDropsMissingAndAppendsNewGames) {
    // 999999 is no longer in the catalogue.
    storeGames({1003, 1007, 1001, 999999});
    storeGames({1009, 1005});
    likeGames({1009, 1005});
    const QList<qint64> before = idsOf(DataBaseManager::myAccGames());
    ASSERT_EQ(before, (QList<qint64>{1005, 1009, 1003, 1007, 1001, 999999}));

    MyGamesFeed feed;
    feed.start();
    ASSERT_TRUE(waitFor([&] { return !feed.originGames().isEmpty() && feed.originGames().size() == 5; }));
    const QList<QJsonObject> sent = service().requestsTo("/api/common_bll/v1/game/mac_game_list/by_game_ids");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.first().value("query").toObject().value("game_ids").toString(),
              "1005,1009,1003,1007,1001,999999");
    EXPECT_EQ(idsOf(feed.originGames()), (QList<qint64>{1005, 1009, 1003, 1007, 1001}));

    // The catalogue answers in its own order and with one game the user never
    // had: it goes below all others, unliked.
    QJsonArray extra = service().catalogue().byIds({1002}, service().apiBase());
    QList<ZVGameInfo> reply;
    for (qint64 id : {1001, 1003, 1005, 1007, 1009}) {
        reply.append(ZVGameInfo(service().catalogue().game(id, service().apiBase())));
    }
    reply.append(ZVGameInfo(extra.first()));
    ASSERT_TRUE(MyGamesSync::applyGames(reply));
    reopenStore();
    const QList<ZVGameInfo> stored = DataBaseManager::myAccGames();
    EXPECT_EQ(idsOf(stored), (QList<qint64>{1005, 1009, 1003, 1007, 1001, 1002}));
    EXPECT_TRUE(stored[0].liked && stored[1].liked);
    EXPECT_FALSE(stored[5].liked);
    EXPECT_EQ(stored[2].name, service().catalogue().game(1003, {}).value("name").toString());
    expectCleanRequests();
}

TEST_F(MyGamesSyncTest, AReplyWithoutAGameListKeepsEveryStoredGame) {
    struct Case {
        const char* name;
        QByteArray body;
        qsizetype storedAfter;
    };
    const Case cases[] = {
        {"no game_list key", R"({"ret":0,"msg":"ok"})", 3},
        {"game_list not an array", R"({"ret":0,"game_list":{"1001":{}}})", 3},
        {"game_list null", R"({"ret":0,"game_list":null})", 3},
        {"explicit empty list", R"({"ret":0,"game_list":[]})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool cleared = false;
        RecordStore::shared().saveBlocking([&](RecordContext& context) {
            DataBaseManager::deleteAllMyAccGames(context);
            cleared = true;
        });
        ASSERT_TRUE(cleared);
        storeGames({1001, 1002, 1003});
        service().setOverride(testService::Host::Api, "/api/common_bll/v1/game/mac_game_list/by_game_ids",
                              {testService::Override::Respond, {200, c.body}, 1});
        const qsizetype sentBefore = requestsTo("/api/common_bll/v1/game/mac_game_list/by_game_ids");
        MyGamesFeed feed;
        feed.syncWithService();
        ASSERT_TRUE(waitFor([&] {
            return requestsTo("/api/common_bll/v1/game/mac_game_list/by_game_ids") == sentBefore + 1;
        }));
        // Give the reply time to be applied.
        waitFor([] { return false; }, 600);
        reopenStore();
        EXPECT_EQ(DataBaseManager::myAccGames().size(), c.storedAfter);
    }
}

TEST_F(MyGamesSyncTest, NoStoredGamesSendsNothing) {
    MyGamesFeed feed;
    feed.start();
    ASSERT_TRUE(waitFor([&] { return requestsTo("/api/common_bll/v2/client_advertisements") == 1; }));
    EXPECT_EQ(requestsTo("/api/common_bll/v1/game/mac_game_list/by_game_ids"), 0);
    EXPECT_EQ(feed.gridModel()->rowCount(), 1);  // the add tile alone
}

TEST_F(MyGamesSyncTest, TheRewriteIsOneTransaction) {
    storeGames({1001, 1002, 1003});
    // A failing insert after the delete (a trigger refuses game 1002) must
    // roll the delete back.
    RecordStore::shared().saveBlocking([](RecordContext& c) {
        c.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON MyAccGame WHEN NEW.gameId = 1002 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    QList<ZVGameInfo> reply;
    for (qint64 id : {1001, 1002, 1003}) {
        reply.append(ZVGameInfo(service().catalogue().game(id, service().apiBase())));
    }
    std::optional<QString> error;
    EXPECT_FALSE(MyGamesSync::applyGames(reply, &error));
    EXPECT_TRUE(error.has_value());
    reopenStore();
    EXPECT_EQ(idsOf(DataBaseManager::myAccGames()), (QList<qint64>{1001, 1002, 1003}));
}

TEST_F(MyGamesSyncTest, AccelerationMovesTheGameToTheFrontAndTheTimeReachesOnlyItsRow) {
    storeGames({1003, 1007, 1001});
    MyGamesFeed feed;
    QAbstractItemModelTester rowTester(feed.rowModel(),
                                       QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester gridTester(feed.gridModel(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
    feed.reloadGames();
    feed.setAcceleration(true, 1007);
    EXPECT_EQ(idsOf(feed.datasource()), (QList<qint64>{1007, 1003, 1001}));
    feed.setDurationText("00:00:05");
    for (GameListModel* model : {feed.rowModel(), feed.gridModel()}) {
        EXPECT_EQ(model->index(0).data(GameListModel::DurationRole).toString(), "00:00:05");
        EXPECT_TRUE(model->index(0).data(GameListModel::AcceleratingRole).toBool());
        EXPECT_EQ(model->index(1).data(GameListModel::DurationRole).toString(), "");
        EXPECT_TRUE(model->index(3).data(GameListModel::AddTileRole).toBool());
    }
    feed.setAcceleration(false, 0);
    EXPECT_EQ(idsOf(feed.datasource()), (QList<qint64>{1003, 1007, 1001}));
    EXPECT_EQ(feed.gridModel()->index(1).data(GameListModel::DurationRole).toString(), "");
    // An accelerating game that is not stored leaves the order alone.
    feed.setAcceleration(true, 4242);
    EXPECT_EQ(idsOf(feed.datasource()), (QList<qint64>{1003, 1007, 1001}));
}

TEST(GameListModelTest, RowAndAddTileCountsFollowTheLimit) {
    struct Case {
        int games;
        int rowItems;
        int gridItems;
    };
    for (const Case& c : {Case{0, 1, 1}, Case{3, 4, 4}, Case{4, 4, 5}, Case{10, 4, 11}}) {
        SCOPED_TRACE(c.games);
        GameListModel row;
        GameListModel grid;
        QAbstractItemModelTester tester(&row, QAbstractItemModelTester::FailureReportingMode::Fatal);
        row.setLimit(4);
        row.setShowsAddTile(true);
        grid.setShowsAddTile(true);
        QList<ZVGameInfo> games;
        for (int i = 0; i < c.games; ++i) {
            ZVGameInfo game;
            game.game_id = i + 1;
            games.append(game);
        }
        row.setGames(games);
        grid.setGames(games);
        EXPECT_EQ(row.rowCount(), c.rowItems);
        EXPECT_EQ(grid.rowCount(), c.gridItems);
        EXPECT_TRUE(grid.index(c.gridItems - 1).data(GameListModel::AddTileRole).toBool());
    }
}

class GameStoreFeedTest : public CatalogueTest {
  protected:
    QList<QJsonObject> pageRequests() { return service().requestsTo("/api/common_bll/v1/mac_game_list"); }
};

TEST_F(GameStoreFeedTest, PagesByTwentyWithOneRequestInFlightUntilAShortPage) {
    GameStoreFeed feed;
    QAbstractItemModelTester tester(feed.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    feed.requestTags();
    ASSERT_TRUE(waitFor([&] { return !feed.normalTags().isEmpty(); }));
    // Type 7 is dropped; both other kinds kept in reply order.
    EXPECT_EQ(feed.normalTags().size(), 7);
    EXPECT_EQ(feed.platformTags().size(), 7);

    // Tag 2 holds every fifth of the 240 games: 48, so pages of 20, 20, 8.
    feed.selectTag(2);
    EXPECT_FALSE(feed.loadMore());  // the first page is still out
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_EQ(feed.model()->rowCount(), 20);
    EXPECT_TRUE(feed.loadMore());
    EXPECT_FALSE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_TRUE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_EQ(feed.model()->rowCount(), 48);
    EXPECT_FALSE(feed.canLoadMore());
    EXPECT_FALSE(feed.loadMore());

    QStringList pages;
    for (const QJsonObject& record : pageRequests()) {
        const QJsonObject query = record.value("query").toObject();
        EXPECT_EQ(query.value("tag_id").toString(), "2");
        EXPECT_EQ(query.value("limit").toString(), "20");
        pages.append(query.value("page").toString());
    }
    EXPECT_EQ(pages, (QStringList{"1", "2", "3"}));
    expectCleanRequests();
}

TEST_F(GameStoreFeedTest, AFullLastPageLeavesPagingOpenUntilAnEmptyOne) {
    service().setCatalogueSize(40);  // tag 1 holds all 40: two full pages
    GameStoreFeed feed;
    feed.selectTag(1);
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    ASSERT_TRUE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_TRUE(feed.canLoadMore());
    ASSERT_TRUE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_FALSE(feed.canLoadMore());
    EXPECT_EQ(feed.model()->rowCount(), 40);
    service().setCatalogueSize(testService::CatalogueWorld::kDefaultGames);
}

TEST_F(GameStoreFeedTest, AFailedNextPageIsAskedForAgainWithTheSamePageNumber) {
    GameStoreFeed feed;
    feed.selectTag(1);
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    int failures = 0;
    QObject::connect(&feed, &GameStoreFeed::gamesFailed, [&] { ++failures; });
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/mac_game_list",
                          {testService::Override::Respond, {500, R"({"ret":-1,"msg":"busy"})"}, 1});
    ASSERT_TRUE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    EXPECT_EQ(feed.model()->rowCount(), 20);
    ASSERT_TRUE(feed.loadMore());
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    EXPECT_EQ(feed.model()->rowCount(), 40);
    const QList<QJsonObject> sent = pageRequests();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[1].value("query").toObject().value("page").toString(), "2");
    EXPECT_EQ(sent[2].value("query").toObject().value("page").toString(), "2");
}

TEST_F(GameStoreFeedTest, ALateReplyForATagNoLongerShownIsDropped) {
    // Tag 2's page comes back late, after tag 3's.
    service().catalogue().setTagDelay(2, 1500);
    GameStoreFeed feed;
    feed.selectTag(2);
    ASSERT_TRUE(waitFor([&] { return pageRequests().size() == 1; }));
    feed.selectTag(3);
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    const auto firstId = [&] { return feed.model()->index(0).data(GameListModel::GameIdRole).toLongLong(); };
    // Game 1002 is the first of tag 3 (index 1 mod 5 -> tag 3).
    EXPECT_EQ(firstId(), 1002);
    waitFor([] { return false; }, 2500);  // tag 2's reply has come and gone
    EXPECT_EQ(firstId(), 1002);
    EXPECT_EQ(feed.currentTagId(), 3);
}

class SearchFeedTest : public CatalogueTest {};

TEST_F(SearchFeedTest, TextTheServiceWouldNotMatchSendsNoRequest) {
    struct Case {
        const char* text;
        bool sent;
    };
    const Case cases[] = {
        {"", false},           {"   ", false},        {"!?...", false}, {"$=+@<>|^", false}, {"\t\n", false},
        {"\U0001F3AE", false}, {"a\U0001F3AE", true}, {" star ", true}, {"Neon", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SearchFeed feed;
        int shown = -1;
        QObject::connect(&feed, &SearchFeed::resultsShown, [&](int count) { shown = count; });
        const qsizetype before = requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword");
        EXPECT_EQ(feed.search(QString::fromUtf8(c.text)), c.sent);
        if (c.sent) {
            ASSERT_TRUE(waitFor([&] { return shown >= 0; }));
            const QJsonObject last =
                service().requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword").last();
            EXPECT_EQ(last.value("query").toObject().value("keyword").toString(), QString::fromUtf8(c.text));
        } else {
            EXPECT_EQ(shown, 0);
            EXPECT_EQ(requestsTo("/api/common_bll/v1/game/mac_game_list/search/by_keyword"), before);
        }
    }
}

TEST_F(SearchFeedTest, AnOlderReplyArrivingLastDoesNotReplaceTheList) {
    service().catalogue().setSearchDelay("Star", 1500);
    SearchFeed feed;
    QAbstractItemModelTester tester(feed.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    feed.search("Star");
    feed.search("Neon");
    ASSERT_TRUE(waitFor([&] { return !feed.isLoading(); }));
    const int neon = feed.model()->rowCount();
    ASSERT_GT(neon, 0);
    EXPECT_TRUE(feed.model()->index(0).data(Qt::DisplayRole).toString().contains("Neon"));
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(feed.model()->rowCount(), neon);
    EXPECT_TRUE(feed.model()->index(0).data(Qt::DisplayRole).toString().contains("Neon"));
    EXPECT_EQ(feed.requestsSent(), 2);
    EXPECT_EQ(feed.repliesApplied(), 1);
}

TEST_F(SearchFeedTest, AFailedSearchShowsNoGames) {
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/game/mac_game_list/search/by_keyword",
                          {testService::Override::Respond, {502, R"({"ret":-1,"msg":"down"})"}, 1});
    SearchFeed feed;
    int shown = -1;
    QObject::connect(&feed, &SearchFeed::resultsShown, [&](int count) { shown = count; });
    feed.search("Star");
    ASSERT_TRUE(waitFor([&] { return shown >= 0; }));
    EXPECT_EQ(shown, 0);
}

TEST(CatalogueTextTest, SearchTextIsLimitedToTwentyUserPerceivedCharacters) {
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString accented = QString::fromUtf8("e\u0301");
    struct Case {
        QString text;
        QString limited;
    };
    const Case cases[] = {
        {QString(25, 'a'), QString(20, 'a')},
        {QString(20, 'a'), QString(20, 'a')},
        {family.repeated(21), family.repeated(20)},
        {accented.repeated(22), accented.repeated(20)},
        {QString(19, 'a') + family + "b", QString(19, 'a') + family},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CatalogueText::limitSearchText(c.text), c.limited) << c.text.toStdString();
    }
    EXPECT_EQ(CatalogueText::graphemeCount(family), 1);
}

TEST(CatalogueModelsTest, TagTitlesAndAdvertisementsReadLeniently) {
    ZVAllFGameSegmentModel tag(
        QJsonObject{{"tag_name", "Strategy and Tactics"}, {"tag_id", 5}, {"tag_type", "1"}});
    EXPECT_EQ(tag.displayTitle(), "Strategy a...");
    EXPECT_EQ(tag.tag_type, 0);  // a mistyped value reads as 0
    tag.isPlatform = true;
    EXPECT_EQ(tag.displayTitle(), "Strategy and Tactics");
    EXPECT_EQ(ZVAllFGameSegmentModel(QJsonObject{{"tag_name", "Ten chars!"}}).displayTitle(), "Ten chars!");

    QJsonArray list;
    for (int i = 0; i < 7; ++i) {
        list.append(QJsonObject{{"id", i}, {"resource_uri", QString::number(i)}, {"redirect_url", 3}});
    }
    const auto ads =
        CatalogueApi::advertisementsOf(QJsonObject{{"data", QJsonArray{QJsonObject{{"list", list}}}}});
    ASSERT_EQ(ads.size(), 5);
    EXPECT_EQ(ads[4].resourceURI, "4");
    EXPECT_EQ(ads[0].redirectURL, "");
    EXPECT_TRUE(CatalogueApi::advertisementsOf(QJsonObject{{"data", QJsonArray{}}}).isEmpty());
    EXPECT_TRUE(CatalogueApi::advertisementsOf(QJsonObject{{"data", "x"}}).isEmpty());
}

TEST(ExternalLinkTest, OnlyHttpsAddressesReachTheDesktop) {
    QList<QUrl> opened;
    ExternalLink::setOpener([&](const QUrl& url) { opened.append(url); });
    struct Case {
        const char* address;
        bool opens;
    };
    const Case cases[] = {
        {"https://www.example.test/sale", true},
        {"HTTPS://www.example.test/sale?x=1", true},
        {"http://www.example.test/plain", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"trimbly://open", false},
        {"https:///no-host", false},
        {"https://user:pass@www.example.test/", false},
        {"", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        opened.clear();
        EXPECT_EQ(ExternalLink::openServiceAddress(QString::fromUtf8(c.address)), c.opens) << c.address;
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0) << c.address;
    }
    ExternalLink::setOpener({});
}

}  // namespace
