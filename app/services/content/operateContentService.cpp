/*
 * Builds one GET request per kind of content. The three public methods differ only in path and
 * record type and share fetchList, which sends the query, turns the reply into records and passes
 * them to the caller's completion. The returned handle belongs to the request just started, so a
 * caller who wants to abort it has to keep it.
 */
#include "services/content/operateContentService.h"

#include <QJsonObject>

#include "services/common/commonTool.h"
#include "services/net/networkManager.h"

namespace {

template <typename Info>
RequestHandle fetchList(QObject* context, const char* path, qint64 gameId,
                        OperateContentService::Completion<Info> completion) {
    // The advertisement requests name the client as the text "MAC".
    const QJsonObject parameters{{"game_id", QString::number(gameId)}, {"client_type", "MAC"}};
    return NetworkManager::apiRequest(
        context, HttpMethod::Get, CommonTool::apiBaseAddress() + QLatin1String(path), parameters, {},
        ParameterEncoding::QueryString, [completion = std::move(completion)](const ApiResponse& response) {
            // Calling an empty std::function throws, so a caller without a completion is let off
            // here.
            if (!completion) {
                return;
            }
            if (!response.success) {
                completion(false, {});
                return;
            }
            // A successful reply with no usable items still reports true with an empty list, which
            // sets it apart from a failed request.
            completion(true, operateListFromJson<Info>(response.result));
        });
}

}  // namespace

RequestHandle OperateContentService::fetchBanners(QObject* context, qint64 gameId,
                                                  Completion<BannerDataInfo> completion) {
    return fetchList<BannerDataInfo>(context, kBannerPath, gameId, std::move(completion));
}

RequestHandle OperateContentService::fetchNotices(QObject* context, qint64 gameId,
                                                  Completion<NoticeDataInfo> completion) {
    return fetchList<NoticeDataInfo>(context, kNoticePath, gameId, std::move(completion));
}

RequestHandle OperateContentService::fetchNews(QObject* context, qint64 gameId,
                                               Completion<NewsDataInfo> completion) {
    return fetchList<NewsDataInfo>(context, kNewsPath, gameId, std::move(completion));
}
