// Fetches the game page's operational content (banners, notices, news) from
// the API host. Each request is tied to the caller's context object and can be
// aborted through its handle; the completion runs on the main thread with the
// items, or with ok false and no items when the request failed.
#pragma once

#include <QList>
#include <QObject>
#include <functional>

#include "services/content/operateContentInfo.h"
#include "services/net/requestHandle.h"

class OperateContentService {
  public:
    template <typename Info>
    using Completion = std::function<void(bool ok, const QList<Info>& items)>;

    static constexpr const char* kBannerPath = "/api/common_bll/v1/operate/banners";
    static constexpr const char* kNoticePath = "/api/common_bll/v1/operate/notices";
    static constexpr const char* kNewsPath = "/api/common_bll/v1/operate/news";

    // gameId 0: the content shown for no game in particular.
    static RequestHandle fetchBanners(QObject* context, qint64 gameId, Completion<BannerDataInfo> completion);
    static RequestHandle fetchNotices(QObject* context, qint64 gameId, Completion<NoticeDataInfo> completion);
    static RequestHandle fetchNews(QObject* context, qint64 gameId, Completion<NewsDataInfo> completion);
};
