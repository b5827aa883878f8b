#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

// The test service's game catalogue: a generated, repeatable store of games
// with pictures, ordinary and platform tags and client advertisements, for
// the my games sync, the store's paging and search.
namespace testService {

class CatalogueWorld {
  public:
    static constexpr int kDefaultGames = 240;

    explicit CatalogueWorld(int games = kDefaultGames);

    int size() const { return static_cast<int>(m_games.size()); }
    // One game object of the catalogue, by id (empty when unknown).
    QJsonObject game(qint64 id, const QString& base) const;
    // Ids 1001 upwards, in catalogue order.
    QList<qint64> ids() const;

    QJsonArray tags() const;
    // A tag's games, page by page (page from 1); none outside.
    QJsonArray page(qint64 tagId, int page, int limit, const QString& base) const;
    // Games whose name holds the keyword (case-insensitive), at most 60.
    QJsonArray search(const QString& keyword, const QString& base) const;
    // The known games of the ids, in catalogue order (not the asked order).
    QJsonArray byIds(const QList<qint64>& ids, const QString& base) const;
    QJsonArray advertisements(const QString& base) const;

    // Replies that the service holds back, to make replies arrive out of
    // order: a tag's pages and a keyword's search, by milliseconds.
    void setTagDelay(qint64 tagId, int ms) { m_tagDelay[tagId] = ms; }
    void setSearchDelay(const QString& keyword, int ms) { m_searchDelay[keyword] = ms; }
    void clearDelays() {
        m_tagDelay.clear();
        m_searchDelay.clear();
        m_picturesFail = false;
    }
    // Pictures answer 404 while this is set (a CDN that is down).
    void setPicturesFail(bool fail) { m_picturesFail = fail; }
    bool picturesFail() const { return m_picturesFail; }
    int tagDelay(qint64 tagId) const { return m_tagDelay.value(tagId); }
    int searchDelay(const QString& keyword) const { return m_searchDelay.value(keyword); }

    // A world's own zones for a catalogue game (its zone_info and
    // zone_extra_info), in place of the generated Europe zone.
    void setZones(qint64 id, const QJsonArray& zoneInfo, const QJsonArray& extraInfo) {
        m_zones.insert(id, {zoneInfo, extraInfo});
    }

    // A small PNG for a picture id: a two-colour picture of the game.
    static QByteArray picture(qint64 id, int width = 240, int height = 320);
    // A game's logo: its name as a white word mark on a clear ground (PNG);
    // empty for an unknown game.
    QByteArray logo(qint64 id) const;

  private:
    struct Game {
        qint64 id;
        QString name;
        QList<qint64> tags;
    };
    QList<Game> m_games;
    QHash<qint64, std::pair<QJsonArray, QJsonArray>> m_zones;
    QHash<qint64, int> m_tagDelay;
    QHash<QString, int> m_searchDelay;
    bool m_picturesFail = false;
};

struct Route;
// The catalogue's routes on the API host (and its pictures), added to the
// service's table.
void addCatalogueRoutes(std::vector<Route>& routes, const CatalogueWorld& world,
                        std::function<QString()> apiBase);

}  // namespace testService
