// The log book uploaded to the test service, as the service receives it.
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "services/account/zvUserManager.h"
#include "services/crypto/stringCco.h"
#include "services/localisation/dqBundle.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"
#include "tests/app/net/netTestSupport.h"

using netTest::problemsOf;
using netTest::ServiceEnvironment;
using netTest::waitFor;
using testService::Host;
using testService::Override;

namespace {

const QString kCredential = QStringLiteral("cred-alice-7f3a9c");
const QString kUploadPath = QStringLiteral("/api/common_bll/v1/external/all_log/action/upload");

// Each test gets an empty record store in its own directory, fixed log keys and no signed-in
// member. The managers are process-wide singletons, so what a test changes in them has to be put
// back by SetUp or TearDown.
class LogUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        AppSettings::shared().setValue("kLogBookKey", "LogBookTestKey16");
        AppSettings::shared().setValue("kLogBookIV", "LogBookTestIv-16");
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
        ZVUserManager::shared().clear();
        ZVMacLogManager::shared().setRecordingLog(true);
    }
    // Recording goes off before the store closes, so an exchange that ends late is not written
    // into a closed store.
    void TearDown() override {
        ZVUserManager::shared().clear();
        ZVMacLogManager::shared().setRecordingLog(false);
        RecordStore::shared().tearDown();
    }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    // Waits, because the answer comes through a callback. A failed ASSERT leaves just this helper:
    // the calling test runs on with the failure recorded.
    void signIn() {
        std::optional<bool> stored;
        ZVUserManager::shared().requestMemberDetail(kCredential, {}, [&](bool ok) { stored = ok; });
        ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
        ASSERT_TRUE(*stored);
    }
    // Rows come back as stored, still encrypted. A book that reads as no value and an empty one
    // both give an empty list, so a test that must tell them apart calls readLogs itself.
    QStringList stored(ZVMacLogType type) {
        QStringList out;
        for (const ZVMacLogModel& row :
             ZVMacLogManager::shared().readLogs(type).value_or(QList<ZVMacLogModel>())) {
            out << row.logContent;
        }
        return out;
    }
    // Uploads the book and waits for the outcome.
    std::pair<bool, QString> upload(ZVMacLogType type, const std::function<void()>& whileRunning = {}) {
        std::optional<std::pair<bool, QString>> outcome;
        ZVMacLogManager::shared().uploadLogs(type, [&](bool ok, const QString& message) {
            EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread());
            outcome = std::make_pair(ok, message);
        });
        // Runs after uploadLogs has returned and before the wait starts, so a line written here
        // falls into the time the upload is under way.
        if (whileRunning) {
            whileRunning();
        }
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        // With no outcome in time the caller gets false and a telling text instead of reading an
        // empty optional.
        return outcome.value_or(std::make_pair(false, QString("no outcome")));
    }
    // value(0) gives an empty object when nothing arrived, so the caller's checks fail without an
    // index out of range.
    QJsonObject onlyUpload() {
        const QList<QJsonObject> uploads = service().requestsTo(kUploadPath);
        EXPECT_EQ(uploads.size(), 1);
        return uploads.value(0);
    }

    QTemporaryDir m_dir;
};

}  // namespace

TEST_F(LogUpload, SendsTheStoredLinesAndDeletesThem) {
    signIn();
    // The sign-in's exchanges are in the normal book, without the member's secrets.
    ASSERT_TRUE(waitFor([] { return ZVUserManager::shared().userPwd().has_value(); }));
    // With recording off, the upload's own exchange adds no row to the normal book, which the last
    // check compares row for row. The flag does not stop writeLog: the three vpn lines below are
    // still stored.
    ZVMacLogManager::shared().setRecordingLog(false);
    // The service's encrypted form of the password, under the first 16 characters of the md5 of
    // 42, the id that also appears in the file name. Neither form may reach the book.
    const QString cryptoPwd =
        testService::Service::encryptField("alice-service-pass", StringCCO::md5("42").left(16));
    const QStringList normalBook = stored(ZVMacLogType::normal);
    EXPECT_GE(normalBook.size(), 2);
    for (const QString& row : normalBook) {
        // A row that cannot be decrypted becomes an empty string, which fails the first check
        // below; the EXPECT_FALSE checks alone would let it pass.
        const QString line = ZVMacLogManager::decryptLine(row).value_or(QString());
        EXPECT_TRUE(line.contains("]-[normal]:url: ")) << line.toStdString();
        EXPECT_FALSE(line.contains(kCredential)) << line.toStdString();
        EXPECT_FALSE(line.contains("alice-service-pass")) << line.toStdString();
        EXPECT_FALSE(line.contains(cryptoPwd)) << line.toStdString();
    }
    service().clearLog();
    for (const char* line : {"tunnel up", "node 203.0.113.7 delay 31", "tunnel down"}) {
        ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, line);
    }
    // Taken before the upload, which deletes the rows on success.
    const QStringList sent = stored(ZVMacLogType::vpn);
    ASSERT_EQ(sent.size(), 3);

    const auto [ok, message] = upload(ZVMacLogType::vpn);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, DQBundle::text("trq_logUpload_log_uploadSuccess"));

    const QJsonObject record = onlyUpload();
    EXPECT_TRUE(problemsOf(record).isEmpty()) << problemsOf(record).join("; ").toStdString();
    EXPECT_EQ(record.value("method").toString(), QString("POST"));
    EXPECT_EQ(record.value("form").toObject().value("log_type").toString(), QString("basic"));
    const QJsonObject headers = record.value("headers").toObject();
    EXPECT_EQ(headers.value("login-credential").toString(), kCredential);
    EXPECT_FALSE(headers.value("user-agent").toString().isEmpty());
    const QJsonArray files = record.value("files").toArray();
    ASSERT_EQ(files.size(), 1);
    const QJsonObject file = files[0].toObject();
    EXPECT_EQ(file.value("field").toString(), QString("file"));
    EXPECT_EQ(file.value("contentType").toString(), QString("text/plain"));
    // Three stored lines, two line feeds, exactly as stored (still encrypted).
    EXPECT_EQ(file.value("content").toString(), sent.join("\n"));
    EXPECT_FALSE(file.value("content").toString().contains("tunnel"));
    EXPECT_TRUE(QRegularExpression(R"(^alice_42_\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}_vpn\.log$)")
                    .match(file.value("fileName").toString())
                    .hasMatch())
        << file.value("fileName").toString().toStdString();

    // The emptied book reads as no value, not as an empty list; stored() would hide the
    // difference.
    EXPECT_FALSE(ZVMacLogManager::shared().readLogs(ZVMacLogType::vpn).has_value());
    EXPECT_EQ(stored(ZVMacLogType::normal), normalBook);
}

TEST_F(LogUpload, LinesWrittenWhileTheUploadRunsStay) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "before");
    const auto [ok, message] =
        upload(ZVMacLogType::vpn, [] { ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "during"); });
    EXPECT_TRUE(ok);
    const QStringList left = stored(ZVMacLogType::vpn);
    // Success deletes the rows that were sent, not the whole book.
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(ZVMacLogManager::decryptLine(left[0])->endsWith("]-[vpn]:during"));
    // Lines are joined by line feeds, n lines giving n - 1, so a count of 0 means that one line
    // was sent and "during" was not with it.
    EXPECT_EQ(onlyUpload().value("files").toArray()[0].toObject().value("content").toString().count('\n'), 0);
}

TEST_F(LogUpload, SignedOutTheFileNameStartsWithTwoUnderscores) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::normal, "app line");
    const auto [ok, message] = upload(ZVMacLogType::normal);
    EXPECT_TRUE(ok);
    const QJsonObject record = onlyUpload();
    EXPECT_TRUE(problemsOf(record).isEmpty()) << problemsOf(record).join("; ").toStdString();
    EXPECT_EQ(record.value("form").toObject().value("log_type").toString(), QString("application"));
    EXPECT_FALSE(record.value("headers").toObject().contains("login-credential"));
    const QString name = record.value("files").toArray()[0].toObject().value("fileName").toString();
    // Name and id are both empty here, so the underscores that follow them stand side by side
    // before the time.
    EXPECT_TRUE(name.startsWith("__")) << name.toStdString();
    EXPECT_TRUE(name.endsWith("_normal.log")) << name.toStdString();
}

TEST_F(LogUpload, AFailedUploadKeepsTheBook) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "kept");
    struct Case {
        const char* name;
        Override over;
    };
    const Case cases[] = {
        {"server error", Override{Override::Respond, {500, R"({"ret":0})"}, -1}},
        {"not JSON", Override{Override::Respond, {200, "<html>", "text/html"}, -1}},
        {"no reply", Override{Override::Close, {}, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().setOverride(Host::Api, kUploadPath, c.over);
        const auto [ok, message] = upload(ZVMacLogType::vpn);
        service().clearOverrides();
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, DQBundle::text("trq_logUpload_log_uploadFail"));
        // The next case needs this row too. Were it deleted, the next upload would find an empty
        // book and give no outcome, as AnEmptyBookSendsNothing shows.
        EXPECT_EQ(stored(ZVMacLogType::vpn).size(), 1);
    }
}

TEST_F(LogUpload, AnEmptyBookSendsNothing) {
    bool called = false;
    // Called directly, since upload() waits for an outcome and an empty book gives none.
    ZVMacLogManager::shared().uploadLogs(ZVMacLogType::vpn, [&](bool, const QString&) { called = true; });
    // Give a request the time to arrive, were one sent.
    waitFor([] { return false; }, 500);
    EXPECT_FALSE(called);
    EXPECT_TRUE(service().requestsTo(kUploadPath).isEmpty());
}
