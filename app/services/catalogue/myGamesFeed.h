#pragma once

#include <QList>
#include <QObject>
#include <QSet>

#include "services/catalogue/catalogueModels.h"
#include "services/catalogue/gameListModel.h"
#include "services/net/requestHandle.h"

// The my games page's lists: the stored games (liked first, then by sort
// index), with the accelerating game moved to the front while acceleration
// is on, shown twice (the folded row of at most four with the add tile
// while there is room, and the grid with the add tile after all games),
// plus the client advertisements.
class MyGamesFeed : public QObject {
    Q_OBJECT
  public:
    static constexpr int kRowGames = 4;
    static constexpr int kMaxAdvertisements = 5;

    explicit MyGamesFeed(QObject* parent = nullptr);

    GameListModel* rowModel() { return &m_row; }
    GameListModel* gridModel() { return &m_grid; }
    const QList<ZVGameInfo>& originGames() const { return m_origin; }
    const QList<ZVGameInfo>& datasource() const { return m_datasource; }
    const QList<HomeBannerItemModel>& advertisements() const { return m_ads; }

    // Once per page life: the stored list, then the service's view of it
    // and the advertisements.
    void start();
    void syncWithService();
    void requestAdvertisements();

    // The stored list again, with the counts (reloadGames).
    void reloadGames();
    // The stored list again after a tile's like (reloadFromStore).
    void reloadFromStore();

    void setAcceleration(bool on, qint64 gameId);
    void setDurationText(const QString& text);

    // A tile's delete: the row goes at once, the stored row in the background.
    void removeGame(qint64 gameId);
    // A tile's like: answers whether the game is now liked; the list reloads
    // when the store has saved it.
    bool toggleLike(qint64 gameId);

  signals:
    void countChanged(int count);
    void advertisementsChanged();

  private:
    void refreshDatasource();
    void publish();

    GameListModel m_row;
    GameListModel m_grid;
    QList<ZVGameInfo> m_origin;
    QList<ZVGameInfo> m_datasource;
    QList<HomeBannerItemModel> m_ads;
    RequestHandle m_sync;
    RequestHandle m_adRequest;
    QSet<qint64> m_removed;
    bool m_accOn = false;
    qint64 m_accGameId = 0;
};
