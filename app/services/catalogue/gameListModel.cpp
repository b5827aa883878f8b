/*
 * Presents a list of games as flat rows, with an optional extra row and an optional limit. The
 * full list stays in m_games while shownGames() decides how much of it is visible, and row counts,
 * lookups and data() all build on that number. Changes to the games, the limit or the extra row
 * reset the model, except for a plain append; acceleration and its running time update single
 * rows.
 */
#include "services/catalogue/gameListModel.h"

#include <algorithm>

GameListModel::GameListModel(QObject* parent) : QAbstractListModel(parent) {}

qsizetype GameListModel::shownGames() const {
    return m_limit < 0 ? m_games.size() : std::min<qsizetype>(m_games.size(), m_limit);
}

int GameListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children, so a valid parent has no rows.
    if (parent.isValid()) {
        return 0;
    }
    const qsizetype shown = shownGames();
    // The add-game row shows only while the games leave room for it.
    const bool addRow = m_addTile && (m_limit < 0 || shown < m_limit);
    // With the add tile on and a limit of 4, three games give four rows, the last being the add
    // row; four or six games give four rows and no add row.
    return static_cast<int>(shown + (addRow ? 1 : 0));
}

// The pointer leads into m_games, so it must not be kept across a change of the list.
const ZVGameInfo* GameListModel::gameAt(int row) const {
    return row >= 0 && row < shownGames() ? &m_games[row] : nullptr;
}

QVariant GameListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    // The index has already been checked against rowCount(), so a null game here can only mean the
    // add row. That row answers AddTileRole and returns an empty value for the other roles.
    const ZVGameInfo* game = gameAt(index.row());
    if (role == AddTileRole) {
        return game == nullptr;
    }
    if (game == nullptr) {
        return {};
    }
    const bool accelerating = m_accOn && game->game_id == m_accGameId;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return game->name;
        case GameIdRole:
            return game->game_id;
        case ImageUrlRole:
            return game->game_image_url;
        case LogoUrlRole:
            return game->logo_image_url;
        case LikedRole:
            return game->liked;
        case AcceleratingRole:
            return accelerating;
        case DurationRole:
            return accelerating ? m_duration : QString();
        default:
            return {};
    }
}

QHash<int, QByteArray> GameListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(GameIdRole, "gameId");
    names.insert(ImageUrlRole, "imageUrl");
    names.insert(LogoUrlRole, "logoUrl");
    names.insert(LikedRole, "liked");
    names.insert(AcceleratingRole, "accelerating");
    names.insert(DurationRole, "duration");
    names.insert(AddTileRole, "addTile");
    return names;
}

void GameListModel::setGames(const QList<ZVGameInfo>& games) {
    beginResetModel();
    m_games = games;
    endResetModel();
}

void GameListModel::appendGames(const QList<ZVGameInfo>& games) {
    if (games.isEmpty()) {
        return;
    }
    // With a limit, some new games may stay hidden or push out the add row, and with the add tile
    // the new rows would land before it. A simple insert at the end would then announce the wrong
    // rows.
    if (m_limit >= 0 || m_addTile) {
        // The shown rows depend on the limit and the add row: rebuild.
        QList<ZVGameInfo> all = m_games + games;
        setGames(all);
        return;
    }
    const int first = static_cast<int>(m_games.size());
    // The last row is inclusive: 20 games already present and 20 more announce rows 20 to 39. The
    // announcement must come before the append.
    beginInsertRows({}, first, first + static_cast<int>(games.size()) - 1);
    m_games.append(games);
    endInsertRows();
}

void GameListModel::removeGameAt(int row) {
    // The bound is the full list, not the visible part, so a game hidden by the limit can be
    // removed too.
    if (row < 0 || row >= m_games.size()) {
        return;
    }
    QList<ZVGameInfo> rest = m_games;
    rest.removeAt(row);
    setGames(rest);
}

void GameListModel::setShowsAddTile(bool shows) {
    if (shows != m_addTile) {
        beginResetModel();
        m_addTile = shows;
        endResetModel();
    }
}

void GameListModel::setLimit(int limit) {
    if (limit != m_limit) {
        beginResetModel();
        m_limit = limit;
        endResetModel();
    }
}

// Searches the visible rows only; a game hidden by the limit gives -1, which callers take as
// nothing to repaint.
int GameListModel::rowOfGame(qint64 gameId) const {
    for (int row = 0; row < shownGames(); ++row) {
        if (m_games[row].game_id == gameId) {
            return row;
        }
    }
    return -1;
}

void GameListModel::setAcceleration(bool on, qint64 gameId) {
    if (on == m_accOn && gameId == m_accGameId) {
        return;
    }
    // The old row has to be looked up before the fields change, as the lookup goes by m_accGameId.
    // Afterwards both the row that lost the state and the one that gained it are repainted.
    const int before = m_accOn ? rowOfGame(m_accGameId) : -1;
    m_accOn = on;
    m_accGameId = gameId;
    // Clearing the text keeps an old time from showing when acceleration starts again.
    if (!on) {
        m_duration.clear();
    }
    const int after = m_accOn ? rowOfGame(m_accGameId) : -1;
    for (int row : {before, after}) {
        if (row >= 0) {
            emit dataChanged(index(row), index(row), {AcceleratingRole, DurationRole});
        }
    }
}

void GameListModel::setDurationText(const QString& text) {
    // A time that arrives after acceleration has ended is ignored, so it can't bring back the text
    // just cleared.
    if (!m_accOn || text == m_duration) {
        return;
    }
    m_duration = text;
    const int row = rowOfGame(m_accGameId);
    if (row >= 0) {
        emit dataChanged(index(row), index(row), {DurationRole});
    }
}
