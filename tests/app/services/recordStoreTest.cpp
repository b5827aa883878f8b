/*
 * Exercises the app's record store on a real SQLite file in a temporary folder. The tests save
 * through DataBaseManager or through blocks given to RecordStore, which run one after another on a
 * writer and receive a RecordContext for their statements. saveBlocking waits for its block, while
 * the asynchronous saves report through a completion on the main thread, so a test has to run the
 * event loop until it arrives. The store is one shared object: each test opens it on its own file
 * and closes it at the end. Closing and opening it halfway through a test shows what really
 * reached the file.
 */
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <memory>
#include <thread>

namespace {

// Built from JSON like a game from the server. Without a name it gets one from its id, such as
// "game 5".
ZVGameInfo game(qint64 id, const QString& name = {}) {
    return ZVGameInfo(QJsonObject{{"id", id}, {"name", name.isEmpty() ? QString("game %1").arg(id) : name}});
}

// Nodes share id 1 unless told otherwise, so the tests tell them apart by address.
ZVNodeInfoModel node(const QString& ip, qint64 id = 1) {
    return ZVNodeInfoModel(QJsonObject{{"id", id}, {"publicip", ip}, {"host_name", "node " + ip}});
}

// Keeps the order of the list, since most tests are about that order.
QList<qint64> ids(const QList<ZVGameInfo>& games) {
    QList<qint64> out;
    for (const ZVGameInfo& g : games) {
        out << g.game_id;
    }
    return out;
}

QStringList ips(const QList<ZVNodeInfoModel>& nodes) {
    QStringList out;
    for (const ZVNodeInfoModel& n : nodes) {
        out << n.publicip;
    }
    return out;
}

// Runs the event loop until done() holds (completions come back on the main thread).
bool waitFor(const std::function<bool()>& done) {
    // Gives up after 30 seconds, so a completion that never comes fails the test instead of
    // hanging it.
    QDeadlineTimer deadline(30000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // The 50 ms cap ends a round of events even if more keep coming, so that the condition and
        // the deadline are looked at again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class RecordStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The "store" folder doesn't exist yet; setUp has to make it, as SQLite creates no
        // folders.
        m_path = m_dir.filePath("store/Trimbly.sqlite");
        ASSERT_TRUE(RecordStore::shared().setUp(m_path));
    }
    // Closes the file while its folder still exists; m_dir deletes the folder later, when the
    // fixture is destroyed.
    void TearDown() override { RecordStore::shared().tearDown(); }

    // What the next start of the app finds.
    void reopen() {
        // Drops the open store first, so whatever is read afterwards comes from the file.
        RecordStore::shared().tearDown();
        ASSERT_TRUE(RecordStore::shared().setUp(m_path));
    }

    // Waits for the completion, so saves made with this helper follow one another, and the
    // variables the lambda holds by reference are still there when it runs.
    void saveGame(const ZVGameInfo& g) {
        bool finished = false;
        DataBaseManager::saveMyAccGame(g, [&](bool saved, const std::optional<QString>& error) {
            EXPECT_TRUE(saved);
            EXPECT_FALSE(error.has_value());
            // Completions have to arrive on the main thread; that is why the tests can count and
            // set flags in them without locks.
            EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
            finished = true;
        });
        ASSERT_TRUE(waitFor([&] { return finished; }));
    }

    // Returns the saved flag instead of checking it, because a game that isn't in the list is
    // expected to give false.
    bool like(qint64 gameId, bool liked) {
        bool finished = false;
        bool result = false;
        DataBaseManager::setGameLiked(gameId, liked, [&](bool saved, const std::optional<QString>&) {
            result = saved;
            finished = true;
        });
        EXPECT_TRUE(waitFor([&] { return finished; }));
        return result;
    }

    QTemporaryDir m_dir;
    QString m_path;
};

}  // namespace

TEST_F(RecordStoreTest, SavingMovesAGameToTheTopAndKeepsOneRow) {
    for (qint64 id : {1, 2, 3}) {
        saveGame(game(id));
    }
    // The highest sort index comes first, so the last game saved leads the list.
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{3, 2, 1}));
    // The games have the indexes 1, 2 and 3. Saving game 1 again gives it the highest plus one, 4,
    // and replaces its row, so there are still three games.
    saveGame(game(1, "renamed"));
    const QList<ZVGameInfo> games = DataBaseManager::myAccGames();
    EXPECT_EQ(ids(games), (QList<qint64>{1, 3, 2}));
    EXPECT_EQ(games[0].name, QString("renamed"));
    EXPECT_EQ(games[0].dbSortIndex, 4);
    EXPECT_TRUE(DataBaseManager::isMyAccGame(2));
    EXPECT_FALSE(DataBaseManager::isMyAccGame(9));
    EXPECT_EQ(DataBaseManager::myAccGameState(1), std::make_pair(qint64(4), false));
    // For an unknown game the state is index 0 and not liked.
    EXPECT_EQ(DataBaseManager::myAccGameState(9), std::make_pair(qint64(0), false));

    reopen();
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{1, 3, 2}));
    EXPECT_EQ(DataBaseManager::myAccGames()[0].name, QString("renamed"));
}

TEST_F(RecordStoreTest, LikesMoveGamesBetweenGroups) {
    for (qint64 id : {1, 2, 3, 4}) {
        saveGame(game(id));
    }
    EXPECT_TRUE(like(3, true));
    EXPECT_TRUE(like(4, true));
    // Liked games stand above the others, and within a group the one liked last leads.
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{4, 3, 2, 1}));
    // The bottom unliked game goes above every liked game saved before it.
    EXPECT_TRUE(like(1, true));
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{1, 4, 3, 2}));
    // Unliked, a game goes to the top of the unliked group.
    EXPECT_TRUE(like(3, false));
    // The order is the same as before, but the border between the groups has moved. Game 3 was the
    // last of the liked games and is now the first of the unliked ones, above 2. The liked flags
    // checked below show the difference.
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{1, 4, 3, 2}));
    const QList<ZVGameInfo> games = DataBaseManager::myAccGames();
    EXPECT_TRUE(games[0].liked);
    EXPECT_FALSE(games[2].liked);
    // Looks at one group alone; its largest index belongs to the game at the top of that group.
    EXPECT_EQ(DataBaseManager::largestSortIndex(true), games[0].dbSortIndex);
    // A game not in the list: nothing saved, no error.
    EXPECT_FALSE(like(42, true));

    reopen();
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{1, 4, 3, 2}));
    EXPECT_TRUE(DataBaseManager::myAccGames()[1].liked);
}

// Writes started together never share a sort index: each block runs after the
// one before it has been saved.
TEST_F(RecordStoreTest, WritesStartedTogetherGetDistinctSortIndexes) {
    // A plain int is enough, as the completions run one by one on the main thread.
    int finished = 0;
    for (qint64 id = 1; id <= 20; ++id) {
        DataBaseManager::saveMyAccGame(game(id), [&](bool, const std::optional<QString>&) { ++finished; });
    }
    std::thread other([] {
        for (qint64 id = 21; id <= 30; ++id) {
            DataBaseManager::saveMyAccGame(game(id));
        }
    });
    // Joining means that all saves have been asked for, not that they are written. The likes come
    // after it, so they find games 5 and 6 already saved.
    other.join();
    DataBaseManager::setGameLiked(5, true, [&](bool, const std::optional<QString>&) { ++finished; });
    DataBaseManager::setGameLiked(6, true, [&](bool, const std::optional<QString>&) { ++finished; });
    // Twenty saves and two likes have a completion; the ten saves of the other thread have none.
    ASSERT_TRUE(waitFor([&] { return finished == 22; }));
    // The empty block changes no row, so false is the expected answer here and not a failure. By
    // the time it returns, the blocks queued before it have run.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([](RecordContext&) {}) == false);  // a barrier

    const QList<ZVGameInfo> games = DataBaseManager::myAccGames();
    ASSERT_EQ(games.size(), 30);
    // Distinct within each group (a liked game starts its group's count anew).
    QSet<std::pair<bool, qint64>> indexes;
    for (const ZVGameInfo& g : games) {
        // The flag belongs to the key because a liked and an unliked game may have the same index.
        indexes.insert({g.liked, g.dbSortIndex});
    }
    EXPECT_EQ(indexes.size(), 30);
    // Game 6 was liked after 5 and leads the liked group. The unliked games follow, newest first.
    EXPECT_EQ(ids(games).mid(0, 2), (QList<qint64>{6, 5}));
    EXPECT_EQ(ids(games).mid(2, 2), (QList<qint64>{30, 29}));
}

TEST_F(RecordStoreTest, ReplacingTheListOrdersKeptThenNewGames) {
    struct Case {
        const char* name;
        QList<std::pair<qint64, qint64>> kept;  // game id, sort index
        QList<qint64> appended;
        QList<std::pair<qint64, qint64>> expected;  // in list order
    };
    // Kept games hold on to their indexes and are listed from high to low: 9, 7, 4. New games
    // continue below the lowest one in the order given, so 4 and 5 get 3 and 2. With nothing kept
    // the count starts below 0, at -1.
    const Case cases[] = {
        {"kept and new", {{1, 9}, {2, 4}, {3, 7}}, {4, 5}, {{1, 9}, {3, 7}, {2, 4}, {4, 3}, {5, 2}}},
        {"only new", {}, {7, 8, 9}, {{7, -1}, {8, -2}, {9, -3}}},
        {"equal indexes keep their order", {{1, 5}, {2, 5}, {3, 5}}, {4}, {{1, 5}, {2, 5}, {3, 5}, {4, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<ZVGameInfo> kept;
        for (const auto& [id, index] : c.kept) {
            ZVGameInfo g = game(id);
            g.dbSortIndex = index;
            kept << g;
        }
        QList<ZVGameInfo> appended;
        for (qint64 id : c.appended) {
            ZVGameInfo g = game(id);
            g.liked = true;  // new games always come in unliked
            appended << g;
        }
        // The result isn't checked, as the table is still empty in the first case and there is
        // nothing to delete.
        RecordStore::shared().saveBlocking(
            [](RecordContext& ctx) { DataBaseManager::deleteAllMyAccGames(ctx); });
        // The lists can be taken by reference, because the call returns after the block has run.
        EXPECT_TRUE(RecordStore::shared().saveBlocking(
            [&](RecordContext& ctx) { DataBaseManager::insertMyAccGames(kept, appended, ctx); }));
        // The first round reads right after the write, the second after closing and opening the
        // file. Both have to give the same order.
        for (int round = 0; round < 2; ++round) {
            QList<std::pair<qint64, qint64>> listed;
            for (const ZVGameInfo& g : DataBaseManager::myAccGames()) {
                listed << std::make_pair(g.game_id, g.dbSortIndex);
                EXPECT_FALSE(g.liked);
            }
            EXPECT_EQ(listed, c.expected);
            reopen();
        }
    }
    // Works on what the last case left behind, games 1 to 4.
    EXPECT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& ctx) { DataBaseManager::deleteMyAccGame(1, ctx); }));
    EXPECT_FALSE(DataBaseManager::isMyAccGame(1));
    EXPECT_TRUE(DataBaseManager::isMyAccGame(2));
}

TEST_F(RecordStoreTest, CachedZoneRestoresTheSecondLevelChoice) {
    const GameZoneInfo parent(QJsonDocument::fromJson(R"({"acct_id": 10, "name": "Asia",
        "second_zone": [{"acct_id": 11, "second_zone_id": 101, "name": "Tokyo"},
                        {"acct_id": 12, "second_zone_id": 102, "name": "Osaka"}]})")
                                  .object());
    GameZoneInfo chosen = parent;
    // Position 1 is Osaka. What gets stored is its second_zone_id, 102, and the position is worked
    // out again from the children when the zone is read.
    chosen.selectSecondIndex = 1;
    const GameZoneInfo leaf(QJsonObject{{"acct_id", 20}, {"name", "Europe"}});
    // Saved with a selection pointing nowhere: the zone's own second_zone_id (0) matches no child.
    GameZoneInfo stale = parent;
    stale.selectSecondIndex = 7;
    // The number after the zone is the game it is cached for. Game 3 is saved twice, and the stale
    // selection has to replace the earlier row.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([&](RecordContext& c) {
        DataBaseManager::saveCachedZone(chosen, 1, c);
        DataBaseManager::saveCachedZone(leaf, 2, c);
        DataBaseManager::saveCachedZone(parent, 3, c);
        DataBaseManager::saveCachedZone(stale, 3, c);
    }));
    reopen();

    const auto first = DataBaseManager::cachedZone(1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->selectSecondIndex, 1);
    EXPECT_EQ(first->selectedZone().acct_id, 12);
    // The child's firstName is filled in from its parent's name again when the stored zone is
    // read.
    EXPECT_EQ(first->selectedZone().firstName, QString("Asia"));

    const auto second = DataBaseManager::cachedZone(2);
    ASSERT_TRUE(second.has_value());
    // Without children the index stays 0 and the selected zone is the zone itself.
    EXPECT_EQ(second->selectSecondIndex, 0);
    EXPECT_EQ(second->selectedZone().acct_id, 20);

    // The stored choice has vanished: the zone stays, on its first second-level zone.
    const auto third = DataBaseManager::cachedZone(3);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->acct_id, 10);
    EXPECT_EQ(third->selectSecondIndex, 0);
    EXPECT_EQ(third->second_zone.size(), 2);

    EXPECT_FALSE(DataBaseManager::cachedZone(4).has_value());
}

TEST_F(RecordStoreTest, CachedNodeIsOverwrittenPerZone) {
    // Zone 11 gets two nodes and the later one has to win. Zone 12 shows that the overwriting
    // stops at its own zone.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([](RecordContext& c) {
        DataBaseManager::saveCachedNode(node("198.51.100.1"), 11, c);
        DataBaseManager::saveCachedNode(node("198.51.100.2"), 11, c);
        DataBaseManager::saveCachedNode(node("198.51.100.3"), 12, c);
    }));
    reopen();
    EXPECT_EQ(DataBaseManager::cachedNode(11)->publicip, QString("198.51.100.2"));
    EXPECT_EQ(DataBaseManager::cachedNode(12)->publicip, QString("198.51.100.3"));
    EXPECT_FALSE(DataBaseManager::cachedNode(13).has_value());
}

TEST_F(RecordStoreTest, HistoryKeepsTheTwoNewestNodesPerZone) {
    // In whole seconds, like the stored time, so a node saved within this same second still passes
    // the check at the end.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // All within the same second or two: the order of saving decides.
    for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
        ASSERT_TRUE(RecordStore::shared().saveBlocking(
            [&](RecordContext& c) { DataBaseManager::saveHistoryNode(node(ip), 7, c); }));
    }
    // The third save pushes out the oldest address, 203.0.113.1.
    EXPECT_EQ(ips(DataBaseManager::historyNodes(7)), (QStringList{"203.0.113.3", "203.0.113.2"}));
    // Using an older node again makes it the newest.
    ASSERT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& c) { DataBaseManager::saveHistoryNode(node("203.0.113.2"), 7, c); }));
    EXPECT_EQ(ips(DataBaseManager::historyNodes(7)), (QStringList{"203.0.113.2", "203.0.113.3"}));
    // The same node confirmed in another zone joins that zone's history and
    // stays in this one's.
    ASSERT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& c) { DataBaseManager::saveHistoryNode(node("203.0.113.3"), 8, c); }));
    reopen();
    EXPECT_EQ(ips(DataBaseManager::historyNodes(7)), (QStringList{"203.0.113.2", "203.0.113.3"}));
    // Used again in zone 8 it stays one row there.
    ASSERT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& c) { DataBaseManager::saveHistoryNode(node("203.0.113.3"), 8, c); }));
    const QList<ZVNodeInfoModel> eight = DataBaseManager::historyNodes(8);
    ASSERT_EQ(ips(eight), (QStringList{"203.0.113.3"}));
    // At least, not equal: the clock may have moved on to a later second since the test began.
    EXPECT_GE(eight[0].addTime, static_cast<double>(before));
    EXPECT_EQ(eight[0].host_name, QString("node 203.0.113.3"));
}

TEST_F(RecordStoreTest, UnreadableRowsReadAsDefaults) {
    // Writes the rows with plain SQL, since the manager's own methods store proper JSON. One row
    // holds text that doesn't parse, the other a NULL, which is what an empty QVariant is bound
    // as.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([](RecordContext& c) {
        c.write("INSERT INTO MyAccGame (gameId, gameInfo, liked, sort_index) VALUES (?, ?, ?, ?)",
                {5, "{not json", 0, 1});
        c.write("INSERT INTO GameZoneCachedNode (zoneId, nodeInfo) VALUES (?, ?)", {3, QVariant()});
    }));
    const QList<ZVGameInfo> games = DataBaseManager::myAccGames();
    ASSERT_EQ(games.size(), 1);
    // The id is read from the JSON and not from the gameId column, so it is 0 although the column
    // says 5. The sort index does come from its column.
    EXPECT_EQ(games[0].game_id, 0);
    EXPECT_EQ(games[0].dbSortIndex, 1);
    // A row with nothing readable in it still counts as a cached node, one with default values.
    ASSERT_TRUE(DataBaseManager::cachedNode(3).has_value());
    EXPECT_EQ(DataBaseManager::cachedNode(3)->publicip, QString());
}

TEST_F(RecordStoreTest, FailedBlocksRollBackAndReportTheirError) {
    bool finished = false;
    std::optional<QString> reported;
    // No caller object is given, so the completion doesn't depend on anything staying alive.
    RecordStore::shared().saveAsync(
        nullptr,
        [](RecordContext& c) {
            // A valid insert comes first, so that there is something to undo when the next
            // statement fails on a table that doesn't exist.
            DataBaseManager::insertMyAccGames({game(1)}, {}, c);
            c.write("INSERT INTO NoSuchTable VALUES (?)", {1});
        },
        [&](bool saved, const std::optional<QString>& error) {
            EXPECT_FALSE(saved);
            reported = error;
            finished = true;
        });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_TRUE(reported.has_value());
    // The insert of game 1 has gone with the failed block; otherwise half of a block could stay
    // behind.
    EXPECT_TRUE(DataBaseManager::myAccGames().isEmpty());
    // Bound values stay values: a name full of SQL is stored as it is.
    const QString hostile = "x'); DROP TABLE MyAccGame; --";
    saveGame(game(2, hostile));
    // That the list can still be read shows that the table survived the name.
    EXPECT_EQ(DataBaseManager::myAccGames().value(0).name, hostile);
}

TEST_F(RecordStoreTest, ReadsFromOtherThreadsGoThroughTheWriter) {
    saveGame(game(3));
    QList<qint64> seen;
    // Qt ties a database connection to the thread that made it, so a reader on another thread
    // can't simply use the main thread's connection.
    std::thread reader([&] { seen = ids(DataBaseManager::myAccGames()); });
    // Has to come before the check: the join makes the list filled by the other thread visible
    // here.
    reader.join();
    EXPECT_EQ(seen, (QList<qint64>{3}));
}

// Doesn't use the fixture, because the old file has to be in place before the store is opened for
// the first time.
TEST(RecordStoreSchema, MigratesAnOlderFileAndRefusesANewerOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("old.sqlite");
    {
        // A file as the first schema left it, with a history row.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old-file");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // The last statement sets user_version, the number SQLite keeps in the file for the app's
        // own use; 1 marks the file as the first schema.
        for (const char* sql :
             {"CREATE TABLE MyAccGame (id INTEGER PRIMARY KEY AUTOINCREMENT, gameId INTEGER NOT NULL, "
              "gameInfo TEXT, "
              "liked INTEGER NOT NULL DEFAULT 0, sort_index INTEGER NOT NULL DEFAULT 0)",
              "CREATE TABLE GameCachedZoneInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, gameId INTEGER NOT "
              "NULL, "
              "zoneInfo TEXT, secondZoneId INTEGER NOT NULL DEFAULT 0)",
              "CREATE TABLE GameZoneCachedNode (id INTEGER PRIMARY KEY AUTOINCREMENT, zoneId INTEGER NOT "
              "NULL, "
              "nodeInfo TEXT)",
              "CREATE TABLE GameZoneCachedNodeHistory (id INTEGER PRIMARY KEY AUTOINCREMENT, zoneId INTEGER "
              "NOT NULL, "
              "nodeIp TEXT NOT NULL DEFAULT '', nodeInfo TEXT, addTime INTEGER NOT NULL DEFAULT 0)",
              "CREATE TABLE ZVMacLog (id INTEGER PRIMARY KEY AUTOINCREMENT, logType TEXT NOT NULL, "
              "logContent TEXT, "
              "logTime TEXT)",
              "INSERT INTO GameZoneCachedNodeHistory (zoneId, nodeIp, nodeInfo, addTime) VALUES (4, "
              "'192.0.2.9', "
              "'{\"publicip\": \"192.0.2.9\"}', 100)",
              "PRAGMA user_version = 1"}) {
            ASSERT_TRUE(q.exec(sql)) << sql;
        }
    }
    // Comes after the inner block on purpose: Qt wants no QSqlDatabase or QSqlQuery left on a
    // connection when it is removed.
    QSqlDatabase::removeDatabase("old-file");

    ASSERT_TRUE(RecordStore::shared().setUp(path));
    // Opening the file has raised its version from 1 to the current one, and the history row has
    // to survive that.
    EXPECT_EQ(RecordStore::shared().schemaVersion(), RecordStore::kSchemaVersion);
    EXPECT_EQ(ips(DataBaseManager::historyNodes(4)), (QStringList{"192.0.2.9"}));
    ASSERT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& c) { DataBaseManager::saveHistoryNode(node("192.0.2.10"), 4, c); }));
    // The migrated table takes new rows as well. The old row has time 100, far in the past, so the
    // new node leads.
    EXPECT_EQ(ips(DataBaseManager::historyNodes(4)), (QStringList{"192.0.2.10", "192.0.2.9"}));
    // Marks the file as one version ahead of what the store knows. Setting the version changes no
    // row, so the block reports false; that setUp refuses the file afterwards shows that the
    // number was stored.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([](RecordContext& c) {
        c.exec(QString("PRAGMA user_version = %1").arg(RecordStore::kSchemaVersion + 1));
    }) == false);
    RecordStore::shared().tearDown();

    // Written by a newer app: not opened, not touched.
    EXPECT_FALSE(RecordStore::shared().setUp(path));
    EXPECT_FALSE(RecordStore::shared().isOpen());
    bool finished = false;
    // With the store closed a save still calls its completion, with an error, so a caller waiting
    // for the answer isn't left hanging. Reads give an empty list.
    DataBaseManager::saveMyAccGame(game(1), [&](bool saved, const std::optional<QString>& error) {
        EXPECT_FALSE(saved);
        EXPECT_TRUE(error.has_value());
        finished = true;
    });
    EXPECT_TRUE(waitFor([&] { return finished; }));
    EXPECT_TRUE(DataBaseManager::myAccGames().isEmpty());
}

// A screen closed while its save runs, and a save whose caller aborted it:
// the rows are written (a write asked for is never undone) but no completion
// reaches the caller; a live caller still gets its own.
TEST_F(RecordStoreTest, SaveCompletionsReachOnlyLiveCallers) {
    int goneCalls = 0;
    int abortedCalls = 0;
    std::optional<bool> liveSaved;
    // Held by a pointer so that it can be destroyed in the middle of its own save.
    auto screen = std::make_unique<QObject>();
    QObject live;
    // The first block holds the writer until the screen is gone.
    std::atomic<bool> screenGone{false};
    // The screen is passed as the caller; its end has to silence the completion but not the write.
    RecordStore::shared().saveAsync(
        screen.get(),
        [&](RecordContext& c) {
            // Keeps the writer busy, so the saves below queue up behind this one. The flag is
            // atomic because one thread sets it while the other reads it.
            while (!screenGone.load()) {
                QThread::msleep(5);
            }
            DataBaseManager::insertMyAccGames({game(1)}, {}, c);
        },
        [&](bool, const std::optional<QString>&) { ++goneCalls; });
    RequestHandle aborted = DataBaseManager::saveMyAccGame(
        game(2), [&](bool, const std::optional<QString>&) { ++abortedCalls; }, &live);
    EXPECT_TRUE(aborted.isActive());
    // The save is still waiting in the queue here. Aborting cuts off its completion, yet game 2 is
    // written all the same.
    aborted.abort();
    // The screen has to go before the flag is set. The other way round the block could finish
    // early, and its completion might reach a screen that is still alive.
    screen.reset();
    screenGone = true;
    // Queued last, so its completion tells that the two blocks before it have run.
    DataBaseManager::saveMyAccGame(
        game(3), [&](bool saved, const std::optional<QString>&) { liveSaved = saved; }, &live);
    ASSERT_TRUE(waitFor([&] { return liveSaved.has_value(); }));
    EXPECT_TRUE(*liveSaved);
    // One more round of events, to let a stray completion arrive before the counters are checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(goneCalls, 0);
    EXPECT_EQ(abortedCalls, 0);
    // All three games are there, including those whose callers were gone or had aborted.
    EXPECT_EQ(ids(DataBaseManager::myAccGames()), (QList<qint64>{3, 2, 1}));
}
