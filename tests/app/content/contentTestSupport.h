#pragma once

// What the content tests share: the test service on loopback with app
// settings naming it, an image source that really fetches over HTTPS (and can
// be held back or made to fail), and a recorder of routed destinations.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

#include "Main/Content/contentImageSource.h"
#include "Main/Content/zvRouterManager.h"
#include "services/net/networkManager.h"
#include "testbed/service/testService.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/app/support/eventWait.h"

namespace contentTest {

using appTest::waitFor;

using netTest::ServiceEnvironment;

// What the test service serves for a game, fetched as the page would
// (fetch: one of OperateContentService's fetches).
template <typename Info, typename Fetch>
QList<Info> fetchFromService(Fetch fetch) {
    ServiceEnvironment::get().resetSettings();
    QObject context;
    QList<Info> out;
    bool done = false;
    fetch(&context, 5, [&](bool, const QList<Info>& list) {
        out = list;
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return out;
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
