// The game page's operational content for the game shown: the banner, notice
// and news lists, fetched again on every reload. A newer reload drops the
// replies of an older one; a list that fails to load is empty, and a change
// of game empties every list at once, so one game's content never shows on
// another's page. Main thread; each list is announced when it arrives.
#pragma once

#include <QList>
#include <QObject>

#include "services/content/operateContentInfo.h"
#include "services/net/requestHandle.h"

class OperateContentStore : public QObject {
    Q_OBJECT
  public:
    explicit OperateContentStore(QObject* parent = nullptr);
    ~OperateContentStore() override;

    void reload(qint64 gameId);
    // Stops what is on its way and empties the lists.
    void clear();

    qint64 gameId() const { return m_gameId; }
    const QList<BannerDataInfo>& banners() const { return m_banners; }
    const QList<NoticeDataInfo>& notices() const { return m_notices; }
    const QList<NewsDataInfo>& news() const { return m_news; }
    bool isLoading() const;

  signals:
    void bannersChanged();
    void noticesChanged();
    void newsChanged();

  private:
    void abortAll();

    qint64 m_gameId = -1;
    QList<BannerDataInfo> m_banners;
    QList<NoticeDataInfo> m_notices;
    QList<NewsDataInfo> m_news;
    RequestHandle m_bannerRequest;
    RequestHandle m_noticeRequest;
    RequestHandle m_newsRequest;
};
