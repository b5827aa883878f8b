// The catalogue's picture loader against the test service's picture host: one
// fetch per address, the memory and disk caches, remembered failures, and
// that its requests are the app's HTTP client's (its time-out, its size cap,
// none of the API's headers even while a member is signed in).
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Common/gameImageLoader.h"
#include "services/net/networkManager.h"
#include "tests/app/catalogue/catalogueRig.h"

using namespace catalogueTest;
using trimbly::GameImageLoader;

namespace {

class GameImageLoaderTest : public CatalogueTest {
  protected:
    void TearDown() override {
        NetworkManager::shared().setRequestTimeoutMs(20000);
        service().clearOverrides();
        service().catalogue().setPicturesFail(false);
        CatalogueTest::TearDown();
    }
    QString picture(qint64 id) const {
        return netTest::ServiceEnvironment::get().service().apiBase() + "/testbed/picture/" +
               QString::number(id);
    }
    int fetchesOf(qint64 id) {
        return static_cast<int>(service().requestsTo("/testbed/picture/" + QString::number(id)).size());
    }
    // Waits for the loader's word on the address.
    static bool ended(QSignalSpy& spy, const QString& address, bool* ok = nullptr, int ms = 20000) {
        return waitFor(
            [&] {
                for (const QList<QVariant>& args : spy) {
                    if (args.value(0).toString() == address) {
                        if (ok != nullptr) {
                            *ok = args.value(1).toBool();
                        }
                        return true;
                    }
                }
                return false;
            },
            ms);
    }
    QTemporaryDir m_disk;
};

TEST_F(GameImageLoaderTest, OneFetchPerAddressKeptInMemoryAndOnDisk) {
    const QString address = picture(1001);
    {
        GameImageLoader loader(NetworkManager::shared(), m_disk.path());
        QSignalSpy finished(&loader, &GameImageLoader::finished);
        // Three tiles ask at once: one fetch, no answer inside the call.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(loader.pixmap(address).isNull());
        }
        EXPECT_EQ(loader.state(address), GameImageLoader::State::loading);
        EXPECT_TRUE(finished.isEmpty());
        bool ok = false;
        ASSERT_TRUE(ended(finished, address, &ok));
        EXPECT_TRUE(ok);
        EXPECT_EQ(finished.size(), 1);
        EXPECT_FALSE(loader.pixmap(address).isNull());
        EXPECT_EQ(fetchesOf(1001), 1);
        EXPECT_EQ(loader.requestsSent(), 1);

        // Out of memory, the disk answers.
        loader.clearMemory();
        EXPECT_TRUE(loader.pixmap(address).isNull());
        ASSERT_TRUE(waitFor([&] { return finished.size() == 2; }));
        EXPECT_FALSE(loader.pixmap(address).isNull());
        EXPECT_EQ(fetchesOf(1001), 1);
    }
    // The next run's loader finds it on disk too.
    GameImageLoader next(NetworkManager::shared(), m_disk.path());
    QSignalSpy finished(&next, &GameImageLoader::finished);
    next.pixmap(address);
    bool ok = false;
    ASSERT_TRUE(ended(finished, address, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(next.requestsSent(), 0);
    EXPECT_EQ(fetchesOf(1001), 1);
}

TEST_F(GameImageLoaderTest, FailuresAreRememberedUntilARetry) {
    GameImageLoader loader(NetworkManager::shared(), QString());
    QSignalSpy finished(&loader, &GameImageLoader::finished);
    // No address at all fails without a request, announced from the loop.
    loader.pixmap("file:///etc/passwd");
    EXPECT_EQ(loader.state("file:///etc/passwd"), GameImageLoader::State::failed);
    EXPECT_TRUE(finished.isEmpty());
    bool ok = true;
    ASSERT_TRUE(ended(finished, "file:///etc/passwd", &ok));
    EXPECT_FALSE(ok);

    service().catalogue().setPicturesFail(true);
    const QString address = picture(1002);
    loader.pixmap(address);
    ASSERT_TRUE(ended(finished, address, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(loader.state(address), GameImageLoader::State::failed);
    loader.pixmap(address);
    QTest::qWait(200);
    EXPECT_EQ(fetchesOf(1002), 1) << "a failure is not asked again";
    service().catalogue().setPicturesFail(false);
    loader.retry(address);
    loader.pixmap(address);
    ASSERT_TRUE(waitFor([&] { return loader.state(address) == GameImageLoader::State::loaded; }));
    EXPECT_EQ(fetchesOf(1002), 2);
}

// The loader's requests are the one client's: a stalled picture ends at the
// client's request time-out, a picture over 8 MiB is dropped, and no
// credential goes to the picture host while a member is signed in.
TEST_F(GameImageLoaderTest, PicturesGoThroughTheAppsHttpClient) {
    ASSERT_NO_FATAL_FAILURE(netTest::signInMember());

    GameImageLoader loader(NetworkManager::shared(), QString());
    QSignalSpy finished(&loader, &GameImageLoader::finished);
    const QString plain = picture(1003);
    loader.pixmap(plain);
    ASSERT_TRUE(ended(finished, plain));
    const QJsonObject headers =
        service().requestsTo("/testbed/picture/1003").value(0).value("headers").toObject();
    EXPECT_FALSE(headers.contains("login-credential")) << "no credential for a picture host";
    EXPECT_FALSE(headers.contains("client-language"));

    NetworkManager::shared().setRequestTimeoutMs(600);
    testService::Override stall;
    stall.kind = testService::Override::Stall;
    service().setOverride(testService::Host::Api, "/testbed/picture/1004", stall);
    const QString stalled = picture(1004);
    loader.pixmap(stalled);
    bool ok = true;
    // Well before the 20 s a loader of its own would wait.
    ASSERT_TRUE(ended(finished, stalled, &ok, 8000)) << "ends at the client's time-out";
    EXPECT_FALSE(ok);
    NetworkManager::shared().setRequestTimeoutMs(20000);

    testService::Override huge;
    huge.kind = testService::Override::Stream;
    huge.reply.contentType = "image/png";
    huge.streamBytes = GameImageLoader::kMaxBytes + 1024 * 1024;
    service().setOverride(testService::Host::Api, "/testbed/picture/1005", huge);
    const QString large = picture(1005);
    loader.pixmap(large);
    ASSERT_TRUE(ended(finished, large, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(loader.state(large), GameImageLoader::State::failed);
}

}  // namespace
