#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "services/catalogue/catalogueModels.h"
#include "services/models/zvGameInfo.h"
#include "services/net/networkManager.h"
#include "services/net/requestHandle.h"

// The catalogue's requests to the API service. Each is one GET with its
// parameters in the query string; its completion runs on the main thread
// only while the returned request is neither aborted nor its context gone.
namespace CatalogueApi {

using Completion = std::function<void(const ApiResponse&)>;

inline constexpr int kStorePageSize = 20;
inline constexpr int kStoreClientType = 60;

RequestHandle myGamesByIds(QObject* context, const QList<qint64>& gameIds, Completion completion);
RequestHandle advertisements(QObject* context, Completion completion);
RequestHandle tagList(QObject* context, Completion completion);
RequestHandle gameList(QObject* context, qint64 tagId, int page, Completion completion);
RequestHandle search(QObject* context, const QString& keyword, Completion completion);

// The games of a reply's "game_list"; none when the key is missing or not
// an array (a reply that says nothing about the list).
std::optional<QList<ZVGameInfo>> gameListOf(const QJsonValue& reply);
// The same, with a missing list read as no games.
QList<ZVGameInfo> gamesOf(const QJsonValue& reply);
// Tags of the "tag_info" array, in reply order.
QList<ZVAllFGameSegmentModel> tagsOf(const QJsonValue& reply);
// The advertisements of data[0].list, at most `limit`.
QList<HomeBannerItemModel> advertisementsOf(const QJsonValue& reply, int limit = 5);

}  // namespace CatalogueApi
