/*
 * Keeps the stored games in m_origin, derives the display order in m_datasource and publishes that
 * to both the row and the grid model. Service replies are not shown directly: they are applied to
 * the store first and the list is then read back from it. Acceleration changes only reorder what
 * is already loaded, and deletes edit the lists in memory.
 */
#include "services/catalogue/myGamesFeed.h"

#include "services/catalogue/catalogueApi.h"
#include "services/catalogue/myGamesSync.h"
#include "services/store/dataBaseManager.h"

MyGamesFeed::MyGamesFeed(QObject* parent) : QObject(parent) {
    m_row.setLimit(kRowGames);
    m_row.setShowsAddTile(true);
    m_grid.setShowsAddTile(true);
}

// The stored games come first so the page has content before the network answers.
void MyGamesFeed::start() {
    reloadGames();
    syncWithService();
    requestAdvertisements();
}

void MyGamesFeed::syncWithService() {
    const QList<qint64> ids = MyGamesSync::storedGameIds();
    // Without stored games there is nothing to ask the service about.
    if (ids.isEmpty()) {
        return;
    }
    m_sync.abort();
    m_sync = CatalogueApi::myGamesByIds(this, ids, [this](const ApiResponse& response) {
        auto games = CatalogueApi::gameListOf(response.result);
        if (!response.success || !games) {
            return;  // a reply without a list says nothing about it
        }
        // A game the user deleted while the reply was on its way stays deleted.
        games->removeIf([this](const ZVGameInfo& game) { return m_removed.contains(game.game_id); });
        if (MyGamesSync::applyGames(*games)) {
            reloadGames();
        }
    });
}

void MyGamesFeed::requestAdvertisements() {
    m_adRequest.abort();
    m_adRequest = CatalogueApi::advertisements(this, [this](const ApiResponse& response) {
        if (!response.success) {
            return;
        }
        m_ads = CatalogueApi::advertisementsOf(response.result, kMaxAdvertisements);
        emit advertisementsChanged();
    });
}

void MyGamesFeed::reloadGames() {
    m_origin = DataBaseManager::myAccGames();
    refreshDatasource();
    publish();
    emit countChanged(static_cast<int>(m_origin.size()));
}

// Does the same as reloadGames() but leaves out countChanged, as a like does not alter the number
// of games.
void MyGamesFeed::reloadFromStore() {
    m_origin = DataBaseManager::myAccGames();
    refreshDatasource();
    publish();
}

void MyGamesFeed::refreshDatasource() {
    // Starts again from the stored order each time, so a game moved earlier returns to its place.
    // With games 5, 8, 9 and 9 accelerating the result is 9, 5, 8; an accelerating game that is
    // not in the list changes nothing.
    m_datasource = m_origin;
    if (!m_accOn) {
        return;
    }
    for (qsizetype i = 0; i < m_datasource.size(); ++i) {
        if (m_datasource[i].game_id == m_accGameId) {
            m_datasource.move(i, 0);
            return;
        }
    }
}

void MyGamesFeed::publish() {
    for (GameListModel* model : {&m_row, &m_grid}) {
        // Acceleration is set before the games, so a view that reads the rows on the reset already
        // finds the new state.
        model->setAcceleration(m_accOn, m_accGameId);
        model->setGames(m_datasource);
    }
}

void MyGamesFeed::setAcceleration(bool on, qint64 gameId) {
    // While off, the id does not matter: a second off with another id is no change.
    if (on == m_accOn && (!on || gameId == m_accGameId)) {
        return;
    }
    m_accOn = on;
    m_accGameId = on ? gameId : 0;
    refreshDatasource();
    publish();
}

void MyGamesFeed::setDurationText(const QString& text) {
    m_row.setDurationText(text);
    m_grid.setDurationText(text);
}

void MyGamesFeed::removeGame(qint64 gameId) {
    // Remembered for as long as this feed lives, because a sync reply may still carry the game.
    m_removed.insert(gameId);
    RecordStore::shared().saveAsync(
        nullptr, [gameId](RecordContext& context) { DataBaseManager::deleteMyAccGame(gameId, context); });
    // The lists are edited here rather than reloaded, since the background delete may not have run
    // yet and the store could still return the game.
    m_origin.removeIf([gameId](const ZVGameInfo& game) { return game.game_id == gameId; });
    m_datasource.removeIf([gameId](const ZVGameInfo& game) { return game.game_id == gameId; });
    for (GameListModel* model : {&m_row, &m_grid}) {
        model->setGames(m_datasource);
    }
    emit countChanged(static_cast<int>(m_origin.size()));
}

bool MyGamesFeed::toggleLike(qint64 gameId) {
    // An id that is not in the list ends up as not liked.
    bool liked = false;
    for (const ZVGameInfo& game : m_origin) {
        if (game.game_id == gameId) {
            liked = !game.liked;
            break;
        }
    }
    // The outcome passed to the callback is ignored: the reload shows what the store really holds,
    // also when saving failed. The value returned below is the requested state, given before the
    // save is confirmed.
    DataBaseManager::setGameLiked(
        gameId, liked, [this](bool, const std::optional<QString>&) { reloadFromStore(); }, this);
    return liked;
}
