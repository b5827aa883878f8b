#include "services/catalogue/myGamesSync.h"

#include "services/catalogue/catalogueApi.h"
#include "services/store/dataBaseManager.h"

#include <QSet>

namespace MyGamesSync {

QList<qint64> storedGameIds() {
    QList<qint64> ids;
    for (const ZVGameInfo& game : DataBaseManager::myAccGames()) {
        ids.append(game.game_id);
    }
    return ids;
}

bool applyReply(const QJsonValue& reply, std::optional<QString>* error) {
    const auto games = CatalogueApi::gameListOf(reply);
    if (!games) {
        return false;
    }
    return applyGames(*games, error);
}

bool applyGames(const QList<ZVGameInfo>& games, std::optional<QString>* error) {
    QList<ZVGameInfo> kept;
    QList<ZVGameInfo> appending;
    QSet<qint64> seen;
    for (ZVGameInfo game : games) {
        if (seen.contains(game.game_id)) {
            continue;  // a game listed twice is stored once
        }
        seen.insert(game.game_id);
        if (DataBaseManager::isMyAccGame(game.game_id)) {
            const auto [sortIndex, liked] = DataBaseManager::myAccGameState(game.game_id);
            game.dbSortIndex = sortIndex;
            game.liked = liked;
            kept.append(game);
        } else {
            appending.append(game);
        }
    }
    // Delete and insert in one block: a failure half-way rolls back to the
    // old list instead of leaving the user with none.
    return RecordStore::shared().saveBlocking(
        [&kept, &appending](RecordContext& context) {
            DataBaseManager::deleteAllMyAccGames(context);
            DataBaseManager::insertMyAccGames(kept, appending, context);
        },
        error);
}

}  // namespace MyGamesSync
