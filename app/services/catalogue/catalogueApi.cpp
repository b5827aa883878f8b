/*
 * Builds the catalogue's requests and turns their replies into model lists. The request functions
 * differ in path and query and share get(), which puts the base address in front and returns the
 * handle a caller keeps in order to abort. The reply readers work on the result JSON alone and
 * know nothing of the response's success flag, so a completion has to look at that itself.
 */
#include "services/catalogue/catalogueApi.h"

#include <QStringList>

#include "services/identity/commonTool.h"
#include "services/models/lenientJson.h"

namespace CatalogueApi {
namespace {

// The one place the catalogue talks to the HTTP client.
RequestHandle get(QObject* context, const QString& path, const QJsonObject& query, Completion completion) {
    return NetworkManager::apiRequest(context, HttpMethod::Get, CommonTool::apiBaseAddress() + path, query,
                                      {}, ParameterEncoding::QueryString, std::move(completion));
}

}  // namespace

RequestHandle myGamesByIds(QObject* context, const QList<qint64>& gameIds, Completion completion) {
    // The ids travel as one comma-separated parameter: 3, 7 and 12 become "3,7,12". An empty list
    // would still send a request with an empty value, so MyGamesFeed checks for that before
    // calling.
    QStringList ids;
    for (qint64 id : gameIds) {
        ids.append(QString::number(id));
    }
    return get(context, QStringLiteral("/api/common_bll/v1/game/mac_game_list/by_game_ids"),
               {{"game_ids", ids.join(',')}}, std::move(completion));
}

RequestHandle advertisements(QObject* context, Completion completion) {
    return get(context, QStringLiteral("/api/common_bll/v2/client_advertisements"),
               {{"client_type", "MAC"},
                {"version", CommonTool::appVersion()},
                {"client_advertise_types", "PC_MAIN_OP"}},
               std::move(completion));
}

RequestHandle tagList(QObject* context, Completion completion) {
    return get(context, QStringLiteral("/api/common_bll/v1/game/mac_tag_list"),
               {{"client_type", kStoreClientType}}, std::move(completion));
}

// Pages count from 1 as GameStoreFeed asks for them. The page size sent here is the same constant
// that feed compares a reply against to decide whether another page may follow.
RequestHandle gameList(QObject* context, qint64 tagId, int page, Completion completion) {
    return get(
        context, QStringLiteral("/api/common_bll/v1/mac_game_list"),
        {{"page", page}, {"limit", kStorePageSize}, {"client_type", kStoreClientType}, {"tag_id", tagId}},
        std::move(completion));
}

RequestHandle search(QObject* context, const QString& keyword, Completion completion) {
    return get(context, QStringLiteral("/api/common_bll/v1/game/mac_game_list/search/by_keyword"),
               {{"keyword", keyword}}, std::move(completion));
}

std::optional<QList<ZVGameInfo>> gameListOf(const QJsonValue& reply) {
    // A reply that is not an object converts to an empty one, so it ends as nullopt just like a
    // missing key. An empty array passes the check and gives an empty list, a different answer.
    const QJsonValue list = reply.toObject().value("game_list");
    if (!list.isArray()) {
        return std::nullopt;
    }
    QList<ZVGameInfo> games;
    for (const QJsonValue& item : list.toArray()) {
        games.append(ZVGameInfo(item));
    }
    return games;
}

QList<ZVGameInfo> gamesOf(const QJsonValue& reply) {
    return gameListOf(reply).value_or(QList<ZVGameInfo>{});
}

QList<ZVAllFGameSegmentModel> tagsOf(const QJsonValue& reply) {
    QList<ZVAllFGameSegmentModel> tags;
    for (const QJsonValue& item : LenientJson::toArray(reply.toObject().value("tag_info"))) {
        tags.append(ZVAllFGameSegmentModel(item));
    }
    return tags;
}

QList<HomeBannerItemModel> advertisementsOf(const QJsonValue& reply, int limit) {
    const QJsonArray data = LenientJson::toArray(reply.toObject().value("data"));
    QList<HomeBannerItemModel> items;
    // first() must not be called on an empty array, so this return has to stay ahead of the loop.
    if (data.isEmpty()) {
        return items;
    }
    for (const QJsonValue& item : LenientJson::toArray(data.first().toObject().value("list"))) {
        // Checked before appending, so a limit of 0 gives an empty list, and with a limit of 5 and
        // seven entries the loop stops at the sixth.
        if (items.size() >= limit) {
            break;
        }
        items.append(HomeBannerItemModel(item.toObject()));
    }
    return items;
}

}  // namespace CatalogueApi
