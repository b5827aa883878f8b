#pragma once

// What the catalogue tests share: the test service and its settings, a
// record store on a SQLite file of the test's own, the picture cache in a
// folder of its own, and the click events the service received.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTemporaryDir>

#include "services/account/zvUserManager.h"
#include "services/report/dataUploadManager.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"
#include "tests/app/net/netTestSupport.h"

namespace catalogueTest {

using netTest::waitFor;

class CatalogueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The picture cache goes to a folder of this program's, not the user's.
        static QTemporaryDir cache;
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        netTest::ServiceEnvironment::get().resetSettings();
        service().catalogue().clearDelays();
        DataUploadManager::shared().retryDelayMs = 10;
        m_dbPath = m_dir.filePath("Trimbly.sqlite");
        ASSERT_TRUE(RecordStore::shared().setUp(m_dbPath));
    }
    void TearDown() override {
        RecordStore::shared().tearDown();
        ZVUserManager::shared().clear();
    }

    testService::Service& service() { return netTest::ServiceEnvironment::get().service(); }

    // Stores the catalogue's games of these ids as the user's, the first
    // given at the top.
    void storeGames(const QList<qint64>& ids) {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            const QJsonObject json = service().catalogue().game(*it, service().apiBase());
            ZVGameInfo game(json.isEmpty() ? QJsonObject{{"id", *it}, {"name", "Gone"}} : json);
            bool done = false;
            DataBaseManager::saveMyAccGame(game, [&](bool, const std::optional<QString>&) { done = true; });
            ASSERT_TRUE(waitFor([&] { return done; }));
        }
    }
    static QList<qint64> idsOf(const QList<ZVGameInfo>& games) {
        QList<qint64> ids;
        for (const ZVGameInfo& game : games) {
            ids.append(game.game_id);
        }
        return ids;
    }
    // Closes the store and opens the same file again, as a restart does.
    void reopenStore() {
        RecordStore::shared().tearDown();
        ASSERT_TRUE(RecordStore::shared().setUp(m_dbPath));
    }

    // The click events the report host received, by name, in order.
    QStringList clickNames() {
        QStringList names;
        for (const QJsonObject& record : service().requestsTo("/api/data_report/client/click_event")) {
            const QJsonValue json = record.value("json");
            const QJsonArray items = json.isArray() ? json.toArray() : QJsonArray{json};
            for (const QJsonValue& item : items) {
                names.append(item.toObject().value("click_name").toString());
            }
        }
        return names;
    }
    qsizetype requestsTo(const char* path) { return service().requestsTo(QString::fromLatin1(path)).size(); }
    void expectCleanRequests() {
        for (const QJsonObject& record : service().requests()) {
            EXPECT_TRUE(netTest::problemsOf(record).isEmpty())
                << record.value("path").toString().toStdString() << ": "
                << netTest::problemsOf(record).join("; ").toStdString();
        }
    }

    QTemporaryDir m_dir;
    QString m_dbPath;
};

}  // namespace catalogueTest
