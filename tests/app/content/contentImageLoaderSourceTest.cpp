#include <gtest/gtest.h>

#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>

#include "Main/Content/contentImageLoaderSource.h"
#include "tests/app/content/contentTestSupport.h"

using contentTest::ServiceEnvironment;
using contentTest::waitFor;

namespace {

// A picture loader of the app's contract, over real HTTPS to the test
// service: one fetch per address however many ask, failures remembered and
// announced once, every announcement from the event loop, never inside the
// call that started the load.
class PictureLoader : public QObject {
    Q_OBJECT
  public:
    enum class State { none, loading, loaded, failed };

    QPixmap pixmap(const QString& address) {
        if (m_memory.contains(address)) {
            return m_memory.value(address);
        }
        if (!m_loading.contains(address) && !m_failed.contains(address)) {
            start(address);
        }
        return {};
    }
    State state(const QString& address) const {
        if (m_memory.contains(address))
            return State::loaded;
        if (m_loading.contains(address))
            return State::loading;
        return m_failed.contains(address) ? State::failed : State::none;
    }
    void forget(const QString& address) { m_memory.remove(address); }
    int sent = 0;

  signals:
    void finished(const QString& address, bool ok);

  private:
    void start(const QString& address) {
        QNetworkRequest request{QUrl(address)};
        request.setSslConfiguration(NetworkManager::shared().sslConfiguration());
        m_loading.insert(address);
        ++sent;
        QNetworkReply* reply = m_network.get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply, address] {
            reply->deleteLater();
            m_loading.remove(address);
            QPixmap picture;
            if (reply->error() == QNetworkReply::NoError) {
                picture.loadFromData(reply->readAll());
            }
            if (picture.isNull()) {
                m_failed.insert(address);
                emit finished(address, false);
                return;
            }
            m_memory.insert(address, picture);
            emit finished(address, true);
        });
    }
    QNetworkAccessManager m_network;
    QHash<QString, QPixmap> m_memory;
    QSet<QString> m_loading;
    QSet<QString> m_failed;
};

struct Result {
    bool done = false;
    int calls = 0;
    QPixmap picture;
};

TEST(ContentImageLoaderSource, LoadsOnceServesFromMemoryRemembersFailuresAndDropsGoneViews) {
    ServiceEnvironment::get().resetSettings();
    PictureLoader loader;
    const trimbly::ContentImageSource source = trimbly::contentImageSourceFrom(loader);
    const QString base = ServiceEnvironment::get().service().apiBase();
    QObject view;
    auto ask = [&](const QString& address, QObject* context) {
        auto result = std::make_shared<Result>();
        source(QUrl(address), context, [result](const QPixmap& picture) {
            result->done = true;
            ++result->calls;
            result->picture = picture;
        });
        return result;
    };

    // Two views of one banner (the strip's copies): one fetch, both served;
    // another picture's announcement is not theirs.
    auto first = ask(base + "/testbed/pictures/banner/1", &view);
    auto copy = ask(base + "/testbed/pictures/banner/1", &view);
    auto other = ask(base + "/testbed/pictures/news/0", &view);
    ASSERT_TRUE(waitFor([&] { return first->done && copy->done && other->done; }));
    EXPECT_EQ(first->picture.size(), QSize(640, 248));
    EXPECT_EQ(copy->picture.size(), QSize(640, 248));
    EXPECT_EQ(other->picture.size(), QSize(32, 32));
    EXPECT_EQ(loader.sent, 2);
    auto cached = ask(base + "/testbed/pictures/banner/1", &view);
    EXPECT_TRUE(cached->done);
    EXPECT_EQ(loader.sent, 2);

    // A missing picture fails now and at every later ask, without a new fetch.
    auto missing = ask(base + "/testbed/pictures/none/1", &view);
    ASSERT_TRUE(waitFor([&] { return missing->done; }));
    EXPECT_TRUE(missing->picture.isNull());
    auto again = ask(base + "/testbed/pictures/none/1", &view);
    EXPECT_TRUE(again->done);
    EXPECT_TRUE(again->picture.isNull());
    EXPECT_EQ(loader.sent, 3);

    // A view gone before the picture arrives gets nothing; each call is
    // answered once, also after more announcements.
    std::shared_ptr<Result> late;
    {
        QObject gone;
        late = ask(base + "/testbed/pictures/news/2", &gone);
    }
    auto after = ask(base + "/testbed/pictures/news/2", &view);
    loader.forget(base + "/testbed/pictures/banner/1");
    auto refetch = ask(base + "/testbed/pictures/banner/1", &view);
    ASSERT_TRUE(waitFor([&] { return after->done && refetch->done; }));
    EXPECT_FALSE(late->done);
    for (const auto& result : {first, copy, other, cached, missing, again, after, refetch}) {
        EXPECT_EQ(result->calls, 1);
    }
}

}  // namespace

#include "contentImageLoaderSourceTest.moc"
