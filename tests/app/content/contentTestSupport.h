#pragma once

// What the content tests share: the test service on loopback with app
// settings naming it (it serves the pictures), lists of banners and news of
// their own, an image source that really fetches over HTTPS (and can be held
// back or made to fail), and a recorder of routed destinations.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/zvRouterManager.h"
#include "services/content/operateContentInfo.h"
#include "services/net/networkManager.h"
#include "testbed/service/testService.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/app/support/eventWait.h"

namespace contentTest {

using appTest::waitFor;

using netTest::ServiceEnvironment;

// The redirect forms the sample lists carry, one of each: an outside page,
// the link form naming the outside browser, an in-app page and none.
struct SampleRedirect {
    const char* way;
    const char* content;
};
inline constexpr SampleRedirect kSampleRedirects[] = {
    {"EXTERNAL_WEB", "https://127.0.0.1/testbed/outside/1"},
    {"LINK", "jump=external_browser&url=https://127.0.0.1/testbed/outside/2"},
    {"INTERNAL_WEB", "https://127.0.0.1/testbed/inside/3"},
    {"NO_REDIRECT", ""},
};

// Four banners of one game, their pictures on the test service.
inline QList<BannerDataInfo> sampleBanners(qint64 gameId = 5) {
    static const char* const names[] = {"Season of Storms", "Double XP Weekend", "New Zone: Frankfurt",
                                        "Spring Tournament"};
    const QString base = ServiceEnvironment::get().service().apiBase();
    QList<BannerDataInfo> list;
    for (int i = 0; i < 4; ++i) {
        BannerDataInfo info;
        info.id = 100 + i;
        info.game_id = gameId;
        info.index = i;
        info.name = QString::fromUtf8(names[i]);
        info.image = base + "/testbed/pictures/banner/" + QString::number(i);
        info.create_at = "2026-12-01 10:00:00";
        info.redirect_way = QString::fromLatin1(kSampleRedirects[i].way);
        info.redirect_content = QString::fromLatin1(kSampleRedirects[i].content);
        list.append(info);
    }
    return list;
}

// Four news rows of one game; the last names no picture (its row shows the
// app's own icon).
inline QList<NewsDataInfo> sampleNews(qint64 gameId = 5) {
    static const char* const names[] = {"Patch 4.2 notes: ranked queue changes and a new map",
                                        "Server merge on the EU West realm this Thursday",
                                        "Community cup sign-ups open now, finals streamed live next month",
                                        "Anti-cheat update rolled out to every region"};
    const QString base = ServiceEnvironment::get().service().apiBase();
    QList<NewsDataInfo> list;
    for (int i = 0; i < 4; ++i) {
        NewsDataInfo info;
        info.game_id = gameId;
        info.name = QString::fromUtf8(names[i]);
        info.title = QString("title %1").arg(i);
        info.image = i == 3 ? QString() : base + "/testbed/pictures/news/" + QString::number(i);
        info.operation_position_id = 7;
        info.sort_number = i;
        info.create_at = "2026-12-02 09:00:00";
        info.redirect_way = QString::fromLatin1(kSampleRedirects[i].way);
        info.redirect_content = QString::fromLatin1(kSampleRedirects[i].content);
        list.append(info);
    }
    return list;
}

// A plain loader: one GET per picture with the app's TLS set-up, decoded on
// arrival. With `hold` set, requests wait until release(), as a slow network
// would; `failAll` answers every load with a failure, late.
class TestImageLoader : public QObject {
  public:
    bool hold = false;
    bool failAll = false;
    int requested = 0;

    trimbly::ContentImageSource source() {
        return [this](const QUrl& url, QObject* context, std::function<void(const QPixmap&)> done) {
            ++requested;
            m_waiting.append({url, context, std::move(done)});
            if (!hold) {
                release();
            }
        };
    }

    void release() {
        const auto waiting = std::exchange(m_waiting, {});
        for (const Waiting& w : waiting) {
            start(w);
        }
    }
    int inFlight() const { return m_inFlight; }
    int waiting() const { return static_cast<int>(m_waiting.size()); }

  private:
    struct Waiting {
        QUrl url;
        QPointer<QObject> context;
        std::function<void(const QPixmap&)> done;
    };
    void start(const Waiting& w) {
        QNetworkRequest request(failAll ? QUrl(w.url.toString() + "-missing") : w.url);
        request.setSslConfiguration(NetworkManager::shared().sslConfiguration());
        QNetworkReply* reply = m_network.get(request);
        ++m_inFlight;
        connect(reply, &QNetworkReply::finished, this, [this, reply, w] {
            --m_inFlight;
            reply->deleteLater();
            QPixmap picture;
            if (reply->error() == QNetworkReply::NoError) {
                picture.loadFromData(reply->readAll());
            }
            if (w.context) {
                w.done(picture);
            }
        });
    }
    QNetworkAccessManager m_network;
    QList<Waiting> m_waiting;
    int m_inFlight = 0;
};

// Where routed clicks went.
struct RoutedDestinations {
    QList<QUrl> browser;
    QList<QUrl> inApp;
    RoutedDestinations() {
        trimbly::ZVRouterManager::setDestinations({[this](const QUrl& url) { browser.append(url); },
                                                   [this](const QUrl& url) { inApp.append(url); }});
    }
    ~RoutedDestinations() { trimbly::ZVRouterManager::resetDestinations(); }
};

}  // namespace contentTest
