/*
 * Runs ZVMacLogManager against a real SQLite store in a temporary directory. A written line is
 * stored masked, with time and type in front, and encrypted under the key and vector held in
 * AppSettings; the tests read the rows back and decrypt them. Settings, store and manager are
 * shared instances, so the fixture points them at fresh files before each of its tests and closes
 * the store afterwards. Further cases cover concurrent writers, a locked database, reopening,
 * masking and time text.
 */
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Key and vector must each be exactly 16 bytes; with another length the manager stores a failure
// text instead of the line.
const QString kKey = QStringLiteral("LogBookTestKey16");
const QString kIv = QStringLiteral("LogBookTestIv-16");

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and an
// empty database.
class LogBook : public ::testing::Test {
  protected:
    // The settings are reopened on the temporary file before the key and vector are set, so that
    // these values land there. A failed ASSERT in here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        AppSettings::shared().reopen(m_dir.filePath("Trimbly.ini"));
        AppSettings::shared().setValue("kLogBookKey", kKey);
        AppSettings::shared().setValue("kLogBookIV", kIv);
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
        // Recording is switched off whatever an earlier test left behind. Lines of type normal are
        // then dropped, while vpn lines are still kept.
        ZVMacLogManager::shared().setRecordingLog(false);
    }
    // Closes the database while its directory still exists; m_dir is removed only when the fixture
    // object is destroyed, after this call.
    void TearDown() override {
        ZVMacLogManager::shared().setRecordingLog(false);
        RecordStore::shared().tearDown();
    }
    // Returns the decrypted lines in stored order. readLogs gives no value when a type has no
    // rows, which becomes an empty list here, and a row that fails to decrypt leaves a placeholder
    // so that counts and positions still hold.
    QStringList lines(ZVMacLogType type) {
        QStringList out;
        for (const ZVMacLogModel& row :
             ZVMacLogManager::shared().readLogs(type).value_or(QList<ZVMacLogModel>())) {
            out << ZVMacLogManager::decryptLine(row.logContent).value_or("<undecryptable>");
        }
        return out;
    }
    QTemporaryDir m_dir;
};

}  // namespace

TEST_F(LogBook, WritesEncryptedLinesAndReadsThemBack) {
    ZVMacLogManager& book = ZVMacLogManager::shared();
    EXPECT_FALSE(book.recordingLog());
    book.writeLog(ZVMacLogType::normal, "dropped: recording is off");
    EXPECT_FALSE(book.readLogs(ZVMacLogType::normal).has_value());

    // Written while recording is still off; the two vpn rows expected below show that the switch
    // does not apply to this type.
    book.writeLog(ZVMacLogType::vpn, "tunnel up");
    book.setRecordingLog(true);
    book.writeLog(ZVMacLogType::normal, QString::fromUtf8("请求 ok"));
    book.writeLog(ZVMacLogType::vpn, "tunnel down");

    const auto vpn = book.readLogs(ZVMacLogType::vpn);
    ASSERT_TRUE(vpn.has_value());
    ASSERT_EQ(vpn->size(), 2);
    const ZVMacLogModel& first = vpn->at(0);
    EXPECT_EQ(first.logType, QString("vpn"));
    // Stored as lower-case hexadecimal AES-128-CBC with PKCS#7 under the configured key and vector.
    EXPECT_TRUE(QRegularExpression("^(?:[0-9a-f]{32})+$").match(first.logContent).hasMatch());
    // Rebuilt from the stored time and not from the clock, so a second that ticks over cannot
    // break the comparison. The same line, key and vector give the same ciphertext, which allows
    // an exact match.
    const QString expectedLine = "[" + first.logTime + "]-[vpn]:tunnel up";
    EXPECT_EQ(
        first.logContent,
        QString::fromLatin1(
            StringCCO::aes128CbcEncrypt(expectedLine.toUtf8(), kKey.toUtf8(), kIv.toUtf8(), true)->toHex()));
    EXPECT_TRUE(
        QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$").match(first.logTime).hasMatch());

    EXPECT_EQ(lines(ZVMacLogType::vpn).at(1), "[" + vpn->at(1).logTime + "]-[vpn]:tunnel down");
    const QStringList normal = lines(ZVMacLogType::normal);
    ASSERT_EQ(normal.size(), 1);
    EXPECT_TRUE(normal[0].endsWith(QString::fromUtf8("]-[normal]:请求 ok")));

    // Still there at the next start; deleting one book leaves the other.
    RecordStore::shared().tearDown();
    ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
    EXPECT_EQ(lines(ZVMacLogType::vpn).size(), 2);
    ASSERT_TRUE(RecordStore::shared().saveBlocking(
        [](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::vpn, c); }));
    EXPECT_FALSE(book.readLogs(ZVMacLogType::vpn).has_value());
    EXPECT_EQ(lines(ZVMacLogType::normal).size(), 1);
}

TEST_F(LogBook, LinesFromManyThreadsAreAllKept) {
    // Four threads write ten lines each, hence the 40 below. Only the count is checked here, not
    // the order.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, QString("t%1 line %2").arg(t).arg(i));
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    EXPECT_EQ(lines(ZVMacLogType::vpn).size(), 40);
}

// Another process holding the database's write lock (as a second app or a
// slow disk does) must not hold up the threads that write lines: the helper's
// reader, pool threads and the main thread all log.
TEST_F(LogBook, WritersNeverWaitForTheDatabaseAndKeepTheirOrder) {
    // 4 threads times 250 lines makes 1000 rows. The pattern further down reads a single digit for
    // the thread, so kThreads must not exceed 10.
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 250;
    // A separate named connection is needed, because the lock has to belong to someone other than
    // the store's own connection.
    QSqlDatabase blocker = QSqlDatabase::addDatabase("QSQLITE", "log-book-blocker");
    blocker.setDatabaseName(m_dir.filePath("Trimbly.sqlite"));
    ASSERT_TRUE(blocker.open());
    QSqlQuery lock(blocker);
    // EXCLUSIVE takes the lock at once and not at the first write, so the store cannot write until
    // the COMMIT below.
    ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));

    std::atomic<int> finished{0};
    std::atomic<int> slowCalls{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &finished, &slowCalls] {
            for (int i = 0; i < kLinesEach; ++i) {
                const auto start = std::chrono::steady_clock::now();
                ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, QString("t%1 line %2").arg(t).arg(i));
                // A wait for the lock takes the store's busy time-out (10 s);
                // no scheduling hiccup comes near a second.
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
                    ++slowCalls;
                }
            }
            ++finished;
        });
    }
    // Polls with a 30 s limit instead of joining, because the lock is released only after this
    // loop and a join would last as long as any blocked writer.
    QElapsedTimer waited;
    waited.start();
    while (finished.load() < kThreads && waited.elapsed() < 30000) {
        QThread::msleep(10);
    }
    // Taken before the COMMIT; once the lock is gone, even writers that had been waiting would
    // finish and the count would prove nothing.
    const int finishedWhileLocked = finished.load();
    ASSERT_TRUE(lock.exec("COMMIT"));
    for (std::thread& w : writers) {
        w.join();
    }
    EXPECT_EQ(finishedWhileLocked, kThreads) << "writers waited for the database";
    EXPECT_EQ(slowCalls.load(), 0);

    // The read must include lines that were still queued when the lock was released.
    const QStringList stored = lines(ZVMacLogType::vpn);
    ASSERT_EQ(stored.size(), kThreads * kLinesEach);
    std::vector<int> next(kThreads, 0);
    static const QRegularExpression shape("\\]:t(\\d) line (\\d+)$");
    for (const QString& line : stored) {
        const QRegularExpressionMatch match = shape.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        const int t = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), next[t]) << "out of order in thread " << t;
        // Continues from the number actually seen, so one misplaced line does not make each later
        // line of that thread fail as well.
        next[t] = match.captured(2).toInt() + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLinesEach);
    }
    blocker.close();
    // Qt warns that a connection is still in use if a QSqlDatabase handle to it exists when it is
    // removed, so the handle is emptied first.
    blocker = QSqlDatabase();
    QSqlDatabase::removeDatabase("log-book-blocker");
}

TEST_F(LogBook, ReadsAndTearDownSeeEveryLineWrittenBefore) {
    ZVMacLogManager& book = ZVMacLogManager::shared();
    book.setRecordingLog(true);
    // The join puts all 100 writes before the read, though they come from another thread, so
    // readLogs has to wait for any still queued.
    std::thread([&] {
        for (int i = 0; i < 100; ++i) {
            book.writeLog(ZVMacLogType::normal, QString("before the read %1").arg(i));
        }
    }).join();
    EXPECT_EQ(lines(ZVMacLogType::normal).size(), 100);

    // No read comes between these writes and the tear-down, so tearDown itself must get them into
    // the database.
    for (int i = 0; i < 100; ++i) {
        book.writeLog(ZVMacLogType::vpn, QString("before the tear-down %1").arg(i));
    }
    RecordStore::shared().tearDown();
    // Closed: nothing is queued, nothing is lost later.
    book.writeLog(ZVMacLogType::vpn, "while closed");
    ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("Trimbly.sqlite")));
    const QStringList vpn = lines(ZVMacLogType::vpn);
    ASSERT_EQ(vpn.size(), 100);
    EXPECT_TRUE(vpn.last().endsWith("before the tear-down 99"));
}

TEST_F(LogBook, TimeTextHasTheCalendarYearAndA24HourClock) {
    // The times are built in the machine's own zone, so the expected text does not depend on where
    // the test runs.
    const QTimeZone local = QTimeZone::systemTimeZone();
    // 2024-12-31 lies in ISO week 1 of 2025 and 2021-01-01 in week 53 of 2020, so a week-based
    // year would print the wrong year. The hours 14, 00 and 23 would come out as 02, 12 and 11 on
    // a 12-hour clock.
    const std::pair<QDateTime, const char*> cases[] = {
        {QDateTime(QDate(2024, 12, 31), QTime(14, 5, 9), local), "2024-12-31 14:05:09"},
        {QDateTime(QDate(2021, 1, 1), QTime(0, 0, 0), local), "2021-01-01 00:00:00"},
        {QDateTime(QDate(2026, 6, 15), QTime(23, 59, 59), local), "2026-06-15 23:59:59"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(ZVMacLogManager::logTimeString(time), QString(text));
    }
}

TEST_F(LogBook, AKeyOrVectorThatIsNot16BytesStoresTheFailureText) {
    struct Case {
        const char* key;
        const char* iv;
    };
    // The rows cover a 5-byte key, an empty vector, both empty, and a 25-byte key. Nothing is
    // filled up or cut to size here, unlike the short key that StringCCO::AES128EncryptWithKey
    // completes with zeros.
    const Case cases[] = {{"short", "LogBookTestIv-16"},
                          {"LogBookTestKey16", ""},
                          {"", ""},
                          {"LogBookTestKey16-and-more", "LogBookTestIv-16"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        AppSettings::shared().setValue("kLogBookKey", c.key);
        AppSettings::shared().setValue("kLogBookIV", c.iv);
        // Removes the row left by the previous pass, so the single row expected below belongs to
        // this case.
        RecordStore::shared().saveBlocking(
            [](RecordContext& ctx) { ZVMacLogManager::deleteLogs(ZVMacLogType::vpn, ctx); });
        // When encryption fails, the stored content is the failure text alone, with no part of the
        // line in it.
        ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "password=hunter2 line");
        const auto rows = ZVMacLogManager::shared().readLogs(ZVMacLogType::vpn);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1);
        EXPECT_EQ(rows->at(0).logContent, QString::fromUtf8("加密失败"));
    }
}

TEST(LogBookMask, HidesPasswordsCredentialsAndTokens) {
    // Name, separator and quotes stay, and the value becomes six asterisks whatever its length. A
    // quoted value runs to its closing quote, past an escaped quote or a space; an unquoted one
    // stops at '&' or a comma. The last two rows must stay unchanged: pwd_hint does not count as
    // pwd.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"login_credential": "cred-alice-7f3a9c", "uid": "42"})",
         R"({"login_credential": "******", "uid": "42"})"},
        {R"("crypto_pwd" : "A1B2\"C3")", R"("crypto_pwd" : "******")"},
        {R"({"password":12345,"name":"bo"})", R"({"password":******,"name":"bo"})"},
        {"Login-Credential: cred-alice-7f3a9c", "Login-Credential: ******"},
        {"GET /x?token=abc123&game_id=5", "GET /x?token=******&game_id=5"},
        {"access_token='zz top' next", "access_token='******' next"},
        {"auth passwd=p4ss, user=bob", "auth passwd=******, user=bob"},
        {"node 10.0.0.1 delay 31 ms", "node 10.0.0.1 delay 31 ms"},
        {R"({"pwd_hint": null})", R"({"pwd_hint": null})"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(ZVMacLogManager::maskSecrets(in), QString(out)) << in;
    }
}

// Goes through writeLog and the store, showing that the mask is applied on the way in and not only
// when maskSecrets is called directly.
TEST_F(LogBook, StoredLinesCarryNoSecret) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn,
                                       R"(start {"login_credential": "cred-alice-7f3a9c"})");
    const QStringList stored = lines(ZVMacLogType::vpn);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_FALSE(stored[0].contains("cred-alice"));
    EXPECT_TRUE(stored[0].endsWith(R"(]-[vpn]:start {"login_credential": "******"})"));
}
