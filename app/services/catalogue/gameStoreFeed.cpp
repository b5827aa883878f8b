/*
 * Runs the store's tag and paging requests and the search requests, and writes their results into
 * list models. A chosen tag resets paging and sends page 1; loadMore() sends the following page,
 * and both go through sendPage(), whose completion replaces or extends the list. Both feeds abort
 * the earlier request before sending another, so replies can't arrive out of order.
 */
#include "services/catalogue/gameStoreFeed.h"

#include "services/catalogue/catalogueApi.h"
#include "services/catalogue/catalogueText.h"

GameStoreFeed::GameStoreFeed(QObject* parent) : QObject(parent) {}

void GameStoreFeed::requestTags() {
    m_tagRequest.abort();
    m_tagRequest = CatalogueApi::tagList(this, [this](const ApiResponse& response) {
        if (!response.success) {
            emit tagsFailed(response.error ? response.error->msg : QString());
            return;
        }
        // The old tags are cleared only after a successful reply, so a failed refresh leaves them
        // in place.
        m_normal.clear();
        m_platform.clear();
        for (const ZVAllFGameSegmentModel& tag : CatalogueApi::tagsOf(response.result)) {
            if (tag.tag_type == 0) {
                m_normal.append(tag);
            } else if (tag.tag_type == 1) {
                m_platform.append(tag);
            }
        }
        if (m_normal.isEmpty() && m_platform.isEmpty()) {
            emit noTags();
            return;
        }
        emit tagsArrived();
    });
}

void GameStoreFeed::selectTag(qint64 tagId) {
    m_tagId = tagId;
    m_page = 1;
    m_canLoadMore = true;
    sendPage(1, false);
}

bool GameStoreFeed::loadMore() {
    if (!m_canLoadMore || m_request.isActive()) {
        return false;
    }
    sendPage(m_page + 1, true);
    return true;
}

void GameStoreFeed::sendPage(int page, bool more) {
    // Must be read before the abort. An aborted request never reports that loading ended, so
    // listeners still believe it is running and need no second true when another takes its place.
    const bool wasLoading = m_request.isActive();
    m_request.abort();
    m_loadingMore = more;
    m_request = CatalogueApi::gameList(this, m_tagId, page, [this, more](const ApiResponse& response) {
        m_loadingMore = false;
        emit loadingChanged(false);
        if (!response.success) {
            emit gamesFailed();
            return;
        }
        const QList<ZVGameInfo> games = CatalogueApi::gamesOf(response.result);
        if (more) {
            // The page advances only once its games have arrived, so after a failure loadMore()
            // asks for the same page again.
            ++m_page;
            m_model.appendGames(games);
        } else {
            m_model.setGames(games);
        }
        // A full page suggests there may be more, a shorter one ends paging. With exactly 40 games
        // the third request returns none and closes it.
        m_canLoadMore = games.size() >= CatalogueApi::kStorePageSize;
    });
    if (!wasLoading) {
        emit loadingChanged(true);
    }
}

SearchFeed::SearchFeed(QObject* parent) : QObject(parent) {}

bool SearchFeed::search(const QString& text) {
    m_request.abort();
    if (!CatalogueText::isSearchable(text)) {
        // The request aborted above will not report its own end, so that is done here.
        emit loadingChanged(false);
        show({});
        return false;
    }
    ++m_sent;
    m_request = CatalogueApi::search(this, text, [this](const ApiResponse& response) {
        // Failed replies count as applied too, and they show an empty result, whereas the store
        // feed keeps its list on failure.
        ++m_applied;
        emit loadingChanged(false);
        show(response.success ? CatalogueApi::gamesOf(response.result) : QList<ZVGameInfo>{});
    });
    emit loadingChanged(true);
    return true;
}

void SearchFeed::clear() {
    m_request.abort();
    show({});
}

void SearchFeed::show(const QList<ZVGameInfo>& games) {
    m_model.setGames(games);
    // Sent after the model is filled, so a listener can already read the new rows.
    emit resultsShown(static_cast<int>(games.size()));
}
