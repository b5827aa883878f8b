#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include "services/models/zvGameInfo.h"

// The games a page lists, for the tiles' delegate: one row per game, an
// optional add-game row after them, and at most `limit` game rows (the my
// games row shows four). The running time reaches only the row of the game
// being accelerated; every other row reads an empty time.
class GameListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        GameIdRole = Qt::UserRole + 1,
        ImageUrlRole,
        LogoUrlRole,
        LikedRole,
        AcceleratingRole,  // this row's game is the one being accelerated
        DurationRole,      // the running time text, on the accelerating row only
        AddTileRole,       // the add-game row
    };

    explicit GameListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setGames(const QList<ZVGameInfo>& games);
    void appendGames(const QList<ZVGameInfo>& games);
    void removeGameAt(int row);
    const QList<ZVGameInfo>& games() const { return m_games; }
    // The game of a row; none for the add-game row or a row outside.
    const ZVGameInfo* gameAt(int row) const;
    int gameCount() const { return static_cast<int>(shownGames()); }

    void setShowsAddTile(bool shows);
    // -1: no limit.
    void setLimit(int limit);

    void setAcceleration(bool on, qint64 gameId);
    void setDurationText(const QString& text);
    bool isAccelerating() const { return m_accOn; }
    qint64 acceleratingGameId() const { return m_accGameId; }

  private:
    qsizetype shownGames() const;
    int rowOfGame(qint64 gameId) const;

    QList<ZVGameInfo> m_games;
    bool m_addTile = false;
    int m_limit = -1;
    bool m_accOn = false;
    qint64 m_accGameId = 0;
    QString m_duration;
};
