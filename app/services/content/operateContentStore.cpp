/*
 * Holds the three lists for one game and replaces each one when its own reply arrives, in whatever
 * order that happens. reload() first stops the requests still running, then starts three new ones
 * and keeps their handles; isLoading() is true while at least one of them is active.
 */
#include "services/content/operateContentStore.h"

#include "services/content/operateContentService.h"

OperateContentStore::OperateContentStore(QObject* parent) : QObject(parent) {}

OperateContentStore::~OperateContentStore() {
    abortAll();
}

void OperateContentStore::abortAll() {
    m_bannerRequest.abort();
    m_noticeRequest.abort();
    m_newsRequest.abort();
}

void OperateContentStore::clear() {
    abortAll();
    m_gameId = -1;
    // Noted before clearing, so that only lists that really change are announced.
    const bool hadBanners = !m_banners.isEmpty();
    const bool hadNotices = !m_notices.isEmpty();
    const bool hadNews = !m_news.isEmpty();
    m_banners.clear();
    m_notices.clear();
    m_news.clear();
    if (hadBanners)
        emit bannersChanged();
    if (hadNotices)
        emit noticesChanged();
    if (hadNews)
        emit newsChanged();
}

bool OperateContentStore::isLoading() const {
    return m_bannerRequest.isActive() || m_noticeRequest.isActive() || m_newsRequest.isActive();
}

void OperateContentStore::reload(qint64 gameId) {
    if (gameId != m_gameId) {
        clear();
    }
    // Also needed when the game is the same, since clear() has not run then.
    abortAll();
    m_gameId = gameId;
    m_bannerRequest =
        OperateContentService::fetchBanners(this, gameId, [this](bool, const QList<BannerDataInfo>& items) {
            // The success flag is ignored: a failed request brings no items, so it empties the
            // list.
            m_banners = items;
            emit bannersChanged();
        });
    m_noticeRequest =
        OperateContentService::fetchNotices(this, gameId, [this](bool, const QList<NoticeDataInfo>& items) {
            m_notices = items;
            emit noticesChanged();
        });
    m_newsRequest =
        OperateContentService::fetchNews(this, gameId, [this](bool, const QList<NewsDataInfo>& items) {
            m_news = items;
            emit newsChanged();
        });
}
