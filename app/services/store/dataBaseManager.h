#pragma once

#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/store/recordStore.h"

#include <QList>
#include <optional>
#include <utility>

// The record store's operations on my games, cached zones, cached nodes and
// the node history. Rows carry the JSON text of the models and only the keys
// they are found and sorted by. Operations ending in a context run inside the
// caller's save block; the reads use the default context on the main thread.
class DataBaseManager {
  public:
    using Completion = RecordStore::SaveCompletion;

    // Adds the game (or refreshes it) at the top of its group. The
    // completion is dropped when context dies (none: never).
    static RequestHandle saveMyAccGame(const ZVGameInfo& game, Completion completion = {},
                                       QObject* context = nullptr);
    // Rebuilds the list after deleteAllMyAccGames: the kept games with their
    // own sort index and like, then the new ones below the smallest, unliked.
    static void insertMyAccGames(const QList<ZVGameInfo>& kept, const QList<ZVGameInfo>& appending,
                                 RecordContext& context);
    static void deleteMyAccGame(qint64 gameId, RecordContext& context);
    static void deleteAllMyAccGames(RecordContext& context);
    // Moves the game to the top of its new group; nothing saved when it is not in the list.
    static RequestHandle setGameLiked(qint64 gameId, bool liked, Completion completion,
                                      QObject* context = nullptr);

    // Liked games first, each group by sort index, largest first; rows with
    // the same index keep the order they were stored in.
    static QList<ZVGameInfo> myAccGames();
    static bool isMyAccGame(qint64 gameId);
    // (sort index, liked); (0, false) for a game not in the list.
    static std::pair<qint64, bool> myAccGameState(qint64 gameId);
    static qint64 largestSortIndex(bool liked);

    static void saveCachedZone(const GameZoneInfo& zone, qint64 gameId, RecordContext& context);
    // The zone with its second-level choice restored; when that choice no
    // longer exists among its second-level zones the first one is chosen.
    static std::optional<GameZoneInfo> cachedZone(qint64 gameId);

    static void saveCachedNode(const ZVNodeInfoModel& node, qint64 zoneId, RecordContext& context);
    static std::optional<ZVNodeInfoModel> cachedNode(qint64 zoneId);

    // Records the node as the zone's newest; the zone keeps its two newest.
    static void saveHistoryNode(const ZVNodeInfoModel& node, qint64 zoneId, RecordContext& context);
    // Newest first, each with addTime from its row.
    static QList<ZVNodeInfoModel> historyNodes(qint64 zoneId);
};
