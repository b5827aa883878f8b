#pragma once

#include <QList>
#include <QObject>

#include "services/catalogue/catalogueModels.h"
#include "services/catalogue/gameListModel.h"
#include "services/net/requestHandle.h"

// What the game store shows: the tag lists and the chosen tag's games,
// paged by 20. At most one game request is out at a time: choosing another
// tag aborts the one in flight, so a late reply for a tag no longer shown
// never replaces the list; a next page is asked for only while paging is
// open and nothing is loading.
class GameStoreFeed : public QObject {
    Q_OBJECT
  public:
    explicit GameStoreFeed(QObject* parent = nullptr);

    GameListModel* model() { return &m_model; }
    const QList<ZVAllFGameSegmentModel>& normalTags() const { return m_normal; }
    const QList<ZVAllFGameSegmentModel>& platformTags() const { return m_platform; }
    qint64 currentTagId() const { return m_tagId; }
    int currentPage() const { return m_page; }
    bool canLoadMore() const { return m_canLoadMore; }
    bool isLoading() const { return m_request.isActive(); }
    bool isLoadingMore() const { return m_loadingMore && m_request.isActive(); }

    void requestTags();
    // A first page for the tag; aborts whatever game request is out.
    void selectTag(qint64 tagId);
    // The next page, when paging is open and nothing is loading; false when
    // nothing was sent.
    bool loadMore();

  signals:
    void tagsArrived();
    // Every tag had another type than 0 or 1 (or there were none).
    void noTags();
    void tagsFailed(const QString& message);
    void gamesFailed();
    void loadingChanged(bool loading);

  private:
    void sendPage(int page, bool more);

    GameListModel m_model;
    QList<ZVAllFGameSegmentModel> m_normal;
    QList<ZVAllFGameSegmentModel> m_platform;
    RequestHandle m_tagRequest;
    RequestHandle m_request;
    qint64 m_tagId = 0;
    int m_page = 1;
    bool m_canLoadMore = true;
    bool m_loadingMore = false;
};

// Search results: each search replaces the one before it, whose reply, if it
// still comes, is dropped; text the service would not match sends nothing.
class SearchFeed : public QObject {
    Q_OBJECT
  public:
    explicit SearchFeed(QObject* parent = nullptr);

    GameListModel* model() { return &m_model; }
    bool isLoading() const { return m_request.isActive(); }
    int requestsSent() const { return m_sent; }
    int repliesApplied() const { return m_applied; }

    // False when the text asked for no request (the empty result is shown).
    bool search(const QString& text);
    void clear();

  signals:
    void loadingChanged(bool loading);
    void resultsShown(int count);

  private:
    void show(const QList<ZVGameInfo>& games);

    GameListModel m_model;
    RequestHandle m_request;
    int m_sent = 0;
    int m_applied = 0;
};
