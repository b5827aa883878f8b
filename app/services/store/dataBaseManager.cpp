/*
 * Stores games, zones and nodes as JSON text in SQL tables, next to the columns that are searched,
 * sorted or changed on their own. The functions that take a RecordContext do their work inside a
 * save opened by the caller, so several of them can be combined in one; saveMyAccGame and
 * setGameLiked open their own asynchronous save. Reads fill a local value inside RecordStore::read
 * and return it, which leaves the default when no row matches. Where a column and the JSON text
 * hold the same value, the column wins on reading. A larger sort_index means nearer the front of
 * the game list.
 */
#include "services/store/dataBaseManager.h"

#include "services/models/lenientJson.h"

#include <QDateTime>
#include <QSqlQuery>

namespace {

QString jsonText(const QJsonObject& object) {
    return LenientJson::prettyText(object);
}

QJsonValue parsed(const QVariant& text) {
    return LenientJson::parse(text.toString().toUtf8());
}

// Without a liked flag the maximum runs over the whole table, with one only over that group.
qint64 largestSortIndexIn(RecordContext& c, std::optional<bool> liked) {
    QSqlQuery q = liked ? c.exec(QStringLiteral("SELECT MAX(sort_index) FROM MyAccGame WHERE liked = ?"),
                                 {*liked ? 1 : 0})
                        : c.exec(QStringLiteral("SELECT MAX(sort_index) FROM MyAccGame"));
    return q.next() ? q.value(0).toLongLong() : 0;  // MAX of no rows is NULL: 0
}

// Finds the row with the lowest id for a key. The single-row reads below use the same ORDER BY id
// LIMIT 1, so updates and reads meet the same row even if a key occurs twice.
std::optional<qint64> rowOf(RecordContext& c, const QString& table, const QString& key,
                            const QVariant& value) {
    // table and key are our own names; only the value comes from the caller.
    QSqlQuery q =
        c.exec(QStringLiteral("SELECT id FROM %1 WHERE %2 = ? ORDER BY id LIMIT 1").arg(table, key), {value});
    if (q.next()) {
        return q.value(0).toLongLong();
    }
    return std::nullopt;
}

// Inserts without looking for an existing row, so the caller must know the game is not in the
// table. The liked flag is a parameter of its own because insertMyAccGames stores appended games
// as not liked, whatever the model says.
void storeGame(RecordContext& c, const ZVGameInfo& game, qint64 sortIndex, bool liked) {
    c.write(QStringLiteral("INSERT INTO MyAccGame (gameId, gameInfo, liked, sort_index) VALUES (?, ?, ?, ?)"),
            {game.game_id, jsonText(game.toJSON()), liked ? 1 : 0, sortIndex});
}

}  // namespace

RequestHandle DataBaseManager::saveMyAccGame(const ZVGameInfo& game, Completion completion,
                                             QObject* context) {
    return RecordStore::shared().saveAsync(
        context,
        [game](RecordContext& c) {
            // One above the largest index of the whole table puts the game at the front of its
            // group, whether it is new or already stored. With indexes 7 and 4, saving the game at
            // 4 again moves it to 8.
            const qint64 largest = largestSortIndexIn(c, std::nullopt);
            const QString text = jsonText(game.toJSON());
            if (const auto row = rowOf(c, "MyAccGame", "gameId", game.game_id)) {
                c.write(
                    QStringLiteral("UPDATE MyAccGame SET gameId = ?, gameInfo = ?, sort_index = ?, liked = ? "
                                   "WHERE id = ?"),
                    {game.game_id, text, largest + 1, game.liked ? 1 : 0, *row});
            } else {
                storeGame(c, game, largest + 1, game.liked);
            }
        },
        std::move(completion));
}

void DataBaseManager::insertMyAccGames(const QList<ZVGameInfo>& kept, const QList<ZVGameInfo>& appending,
                                       RecordContext& context) {
    // Starts from a kept game's index rather than 0, so that the minimum is a real one when all
    // indexes are positive. Kept games at 7 and 4 give 4, and two appended games then get 3 and 2;
    // with nothing kept they get -1 and -2.
    qint64 smallest = kept.isEmpty() ? 0 : kept.first().dbSortIndex;
    for (const ZVGameInfo& game : kept) {
        storeGame(context, game, game.dbSortIndex, game.liked);
        smallest = std::min(smallest, game.dbSortIndex);
    }
    for (const ZVGameInfo& game : appending) {
        // Counting down places the appended games behind the kept ones and preserves their own
        // order, since the list is read by descending index.
        --smallest;
        storeGame(context, game, smallest, false);
    }
}

void DataBaseManager::deleteMyAccGame(qint64 gameId, RecordContext& context) {
    if (const auto row = rowOf(context, "MyAccGame", "gameId", gameId)) {
        context.write(QStringLiteral("DELETE FROM MyAccGame WHERE id = ?"), {*row});
    }
}

void DataBaseManager::deleteAllMyAccGames(RecordContext& context) {
    context.write(QStringLiteral("DELETE FROM MyAccGame"));
}

// Changes the flag and moves the game to the front of the group it joins. With liked games at 5
// and 3, a game liked now gets 6; in an empty group it gets 1. Setting the flag it already has
// still moves it to the front of its group. A game that is not stored is left alone, and no row is
// created.
RequestHandle DataBaseManager::setGameLiked(qint64 gameId, bool liked, Completion completion,
                                            QObject* context) {
    return RecordStore::shared().saveAsync(
        context,
        [gameId, liked](RecordContext& c) {
            const auto row = rowOf(c, "MyAccGame", "gameId", gameId);
            if (!row) {
                return;
            }
            // Read before the change: the row still counts with its old flag.
            const qint64 largest = largestSortIndexIn(c, liked);
            c.write(QStringLiteral("UPDATE MyAccGame SET liked = ?, sort_index = ? WHERE id = ?"),
                    {liked ? 1 : 0, largest + 1, *row});
        },
        std::move(completion));
}

QList<ZVGameInfo> DataBaseManager::myAccGames() {
    QList<ZVGameInfo> games;
    RecordStore::shared().read([&](RecordContext& c) {
        // Two passes, liked games first, so the index only has to order games within their group;
        // equal indexes fall back to the lower id.
        for (const int liked : {1, 0}) {
            QSqlQuery q =
                c.exec(QStringLiteral("SELECT gameInfo, sort_index, liked FROM MyAccGame WHERE liked = ? "
                                      "ORDER BY sort_index DESC, id ASC"),
                       {liked});
            while (q.next()) {
                ZVGameInfo game(parsed(q.value(0)));
                // The columns replace what the JSON text says, because setGameLiked updates only
                // the columns and leaves the text as it was.
                game.dbSortIndex = q.value(1).toLongLong();
                game.liked = q.value(2).toInt() != 0;
                games << game;
            }
        }
    });
    return games;
}

bool DataBaseManager::isMyAccGame(qint64 gameId) {
    bool found = false;
    RecordStore::shared().read(
        [&](RecordContext& c) { found = rowOf(c, "MyAccGame", "gameId", gameId).has_value(); });
    return found;
}

// Gives {0, false} for a game that is not stored. A stored game can have the same state, so use
// isMyAccGame to tell whether it exists.
std::pair<qint64, bool> DataBaseManager::myAccGameState(qint64 gameId) {
    std::pair<qint64, bool> state{0, false};
    RecordStore::shared().read([&](RecordContext& c) {
        QSqlQuery q = c.exec(
            QStringLiteral("SELECT sort_index, liked FROM MyAccGame WHERE gameId = ? ORDER BY id LIMIT 1"),
            {gameId});
        if (q.next()) {
            state = {q.value(0).toLongLong(), q.value(1).toInt() != 0};
        }
    });
    return state;
}

qint64 DataBaseManager::largestSortIndex(bool liked) {
    qint64 largest = 0;
    RecordStore::shared().read([&](RecordContext& c) { largest = largestSortIndexIn(c, liked); });
    return largest;
}

// Keeps one zone per game: a later save overwrites the row. The id of the selected second-level
// zone goes into its own column, from which cachedZone restores the selection.
void DataBaseManager::saveCachedZone(const GameZoneInfo& zone, qint64 gameId, RecordContext& context) {
    const QString text = jsonText(zone.toJSON());
    const qint64 secondZoneId = zone.selectedZone().second_zone_id;
    if (const auto row = rowOf(context, "GameCachedZoneInfo", "gameId", gameId)) {
        context.write(
            QStringLiteral("UPDATE GameCachedZoneInfo SET gameId = ?, zoneInfo = ?, secondZoneId = ? "
                           "WHERE id = ?"),
            {gameId, text, secondZoneId, *row});
    } else {
        context.write(QStringLiteral(
                          "INSERT INTO GameCachedZoneInfo (gameId, zoneInfo, secondZoneId) VALUES (?, ?, ?)"),
                      {gameId, text, secondZoneId});
    }
}

std::optional<GameZoneInfo> DataBaseManager::cachedZone(qint64 gameId) {
    std::optional<GameZoneInfo> zone;
    RecordStore::shared().read([&](RecordContext& c) {
        QSqlQuery q =
            c.exec(QStringLiteral("SELECT zoneInfo, secondZoneId FROM GameCachedZoneInfo WHERE gameId = ? "
                                  "ORDER BY id LIMIT 1"),
                   {gameId});
        if (!q.next()) {
            return;
        }
        GameZoneInfo found(parsed(q.value(0)));
        // The selection is found again by id: with second-level zones 11, 12 and 13 and a stored
        // id of 12, the index becomes 1.
        found.selectSecondIndex = 0;
        const qint64 secondZoneId = q.value(1).toLongLong();
        for (qsizetype i = 0; i < found.second_zone.size(); ++i) {
            if (found.second_zone[i].second_zone_id == secondZoneId) {
                found.selectSecondIndex = i;
                break;
            }
        }
        // A second-level zone that has gone keeps the zone, on its first choice.
        zone = found;
    });
    return zone;
}

// Keeps one node per zone, replaced by each save; the nodes confirmed earlier are the business of
// saveHistoryNode.
void DataBaseManager::saveCachedNode(const ZVNodeInfoModel& node, qint64 zoneId, RecordContext& context) {
    const QString text = jsonText(node.toJSON());
    if (const auto row = rowOf(context, "GameZoneCachedNode", "zoneId", zoneId)) {
        context.write(QStringLiteral("UPDATE GameZoneCachedNode SET zoneId = ?, nodeInfo = ? WHERE id = ?"),
                      {zoneId, text, *row});
    } else {
        context.write(QStringLiteral("INSERT INTO GameZoneCachedNode (zoneId, nodeInfo) VALUES (?, ?)"),
                      {zoneId, text});
    }
}

std::optional<ZVNodeInfoModel> DataBaseManager::cachedNode(qint64 zoneId) {
    std::optional<ZVNodeInfoModel> node;
    RecordStore::shared().read([&](RecordContext& c) {
        QSqlQuery q = c.exec(
            QStringLiteral("SELECT nodeInfo FROM GameZoneCachedNode WHERE zoneId = ? ORDER BY id LIMIT 1"),
            {zoneId});
        if (q.next()) {
            node = ZVNodeInfoModel(parsed(q.value(0)));
        }
    });
    return node;
}

// Records a node as the zone's most recent one, then trims that zone's history to two entries. The
// trimming must follow the write, so that the new node takes part in the ordering.
void DataBaseManager::saveHistoryNode(const ZVNodeInfoModel& node, qint64 zoneId, RecordContext& context) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // addTime has a resolution of one second, so saveOrder decides between nodes saved within the
    // same second. It counts across all zones; on an empty table MAX is NULL, which reads as 0 and
    // gives 1.
    qint64 order = 1;
    {
        QSqlQuery q = context.exec(QStringLiteral("SELECT MAX(saveOrder) FROM GameZoneCachedNodeHistory"));
        if (q.next()) {
            order = q.value(0).toLongLong() + 1;
        }
    }
    const QString text = jsonText(node.toJSON());
    // A node is kept once per zone: confirming it in one zone leaves the
    // other zones' history alone.
    std::optional<qint64> row;
    {
        QSqlQuery q =
            context.exec(QStringLiteral("SELECT id FROM GameZoneCachedNodeHistory WHERE zoneId = ? AND "
                                        "nodeIp = ? ORDER BY id LIMIT 1"),
                         {zoneId, node.publicip});
        if (q.next()) {
            row = q.value(0).toLongLong();
        }
    }
    // A node already in the zone's history is refreshed in place: its new time and order move it
    // to the front without using up a second entry.
    if (row) {
        context.write(
            QStringLiteral("UPDATE GameZoneCachedNodeHistory SET addTime = ?, zoneId = ?, nodeInfo = ?, "
                           "nodeIp = ?, saveOrder = ? WHERE id = ?"),
            {now, zoneId, text, node.publicip, order, *row});
    } else {
        context.write(
            QStringLiteral("INSERT INTO GameZoneCachedNodeHistory (addTime, zoneId, nodeInfo, nodeIp, "
                           "saveOrder) VALUES (?, ?, ?, ?, ?)"),
            {now, zoneId, text, node.publicip, order});
    }
    // The ids are collected first, so that no row is deleted while the query is still stepping
    // through the table.
    QList<qint64> rows;
    {
        QSqlQuery q = context.exec(QStringLiteral("SELECT id FROM GameZoneCachedNodeHistory WHERE zoneId = ? "
                                                  "ORDER BY addTime DESC, saveOrder DESC"),
                                   {zoneId});
        while (q.next()) {
            rows << q.value(0).toLongLong();
        }
    }
    // Indexes 0 and 1 are the two newest and stay. If the zone holds A from 100 and B from 200,
    // saving C at 300 gives C, B, A and deletes A; saving A again instead gives A, B and deletes
    // nothing.
    for (qsizetype i = 2; i < rows.size(); ++i) {
        context.write(QStringLiteral("DELETE FROM GameZoneCachedNodeHistory WHERE id = ?"), {rows[i]});
    }
}

// Returns the zone's nodes newest first, in the order saveHistoryNode uses for trimming. The query
// has no limit of its own; the length of the list comes from that trimming.
QList<ZVNodeInfoModel> DataBaseManager::historyNodes(qint64 zoneId) {
    QList<ZVNodeInfoModel> nodes;
    RecordStore::shared().read([&](RecordContext& c) {
        QSqlQuery q =
            c.exec(QStringLiteral("SELECT nodeInfo, addTime FROM GameZoneCachedNodeHistory WHERE zoneId = ? "
                                  "ORDER BY addTime DESC, saveOrder DESC"),
                   {zoneId});
        while (q.next()) {
            ZVNodeInfoModel node(parsed(q.value(0)));
            // The time comes from the column, which holds the moment of the save, and not from the
            // node's JSON text.
            node.addTime = static_cast<double>(q.value(1).toLongLong());
            nodes << node;
        }
    });
    return nodes;
}
