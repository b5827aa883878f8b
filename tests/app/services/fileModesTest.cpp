// The app's own files are its user's alone, whatever the umask: the settings
// (which hold the log book's key), the record store with the log book and
// their folders; the deployment defaults are read, never written, and only
// when nobody else can change them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "services/common/appSettings.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"

namespace {

int modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_mode & 07777);
}

// Runs with the loosest umask a user might have, and puts the old one back.
class FileModes : public ::testing::Test {
  protected:
    void SetUp() override { m_umask = ::umask(0); }
    void TearDown() override {
        RecordStore::shared().tearDown();
        ::umask(m_umask);
    }
    QTemporaryDir m_dir;
    mode_t m_umask = 022;
};

TEST_F(FileModes, SettingsRecordStoreAndLogBookAreTheUsersAlone) {
    const QString settings = m_dir.filePath("config/Vorel/Trimbly/Trimbly.ini");
    const QString store = m_dir.filePath("data/Vorel/Trimbly/Trimbly.sqlite");
    AppSettings::shared().reopen(settings);
    AppSettings::shared().setValue("kLogBookKey", "FileModesLogKey1");
    AppSettings::shared().setValue("kLogBookIV", "FileModesLogIv-1");
    AppSettings::shared().sync();
    ASSERT_TRUE(RecordStore::shared().setUp(store));
    // A line in the log book, so that SQLite has made its journal files.
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "a line");
    QDeadlineTimer deadline(10000);
    while (ZVMacLogManager::shared().readLogs(ZVMacLogType::vpn).value_or(QList<ZVMacLogModel>()).isEmpty() &&
           !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_FALSE(deadline.hasExpired()) << "the line was written";

    const struct {
        QString path;
        int mode;
    } cases[] = {
        {settings, 0600},       {m_dir.filePath("config/Vorel/Trimbly"), 0700},
        {store, 0600},          {store + "-wal", 0600},
        {store + "-shm", 0600}, {m_dir.filePath("data/Vorel/Trimbly"), 0700},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(modeOf(c.path), c.mode) << c.path.toStdString();
    }
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("FileModesLogKey1")) << "the key is in the file the mode guards";
}

TEST_F(FileModes, FilesAnOlderVersionLeftOpenAreClosedOnOpen) {
    const QString settings = m_dir.filePath("Trimbly.ini");
    const QString store = m_dir.filePath("Trimbly.sqlite");
    for (const QString& path : {settings, store}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther));
        ASSERT_EQ(modeOf(path), 0644);
    }
    AppSettings::shared().reopen(settings);
    AppSettings::shared().setValue("kUserCurrentSetLanguage", "fr");
    AppSettings::shared().sync();
    ASSERT_TRUE(RecordStore::shared().setUp(store));
    EXPECT_EQ(modeOf(settings), 0600);
    EXPECT_EQ(modeOf(store), 0600);
}

// The defaults fill in what the user's file lacks; the user's keys win; the
// app never writes them; defaults others could change are not read.
TEST_F(FileModes, DeploymentDefaultsAreReadOnlyAndTheUsersKeysWin) {
    const QString settings = m_dir.filePath("Trimbly.ini");
    const QString defaults = AppSettings::defaultsPathFor(settings);
    EXPECT_EQ(defaults, m_dir.filePath("defaults.ini"));
    {
        QSettings deployment(defaults, QSettings::IniFormat);
        deployment.setValue("kApiBaseAddress", "https://api.deploy.test");
        deployment.setValue("kReportBaseAddress", "https://report.deploy.test");
        deployment.sync();
    }
    ASSERT_TRUE(QFile::setPermissions(
        defaults, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QFile before(defaults);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray original = before.readAll();

    AppSettings& app = AppSettings::shared();
    app.reopen(settings);
    EXPECT_EQ(app.defaultsFileName(), defaults);
    EXPECT_EQ(app.string("kApiBaseAddress"), "https://api.deploy.test");
    EXPECT_TRUE(app.contains("kReportBaseAddress"));
    app.setValue("kApiBaseAddress", "https://api.user.test");
    app.sync();
    EXPECT_EQ(app.string("kApiBaseAddress"), "https://api.user.test");
    EXPECT_EQ(app.string("kReportBaseAddress"), "https://report.deploy.test");
    app.remove("kApiBaseAddress");
    EXPECT_EQ(app.string("kApiBaseAddress"), "https://api.deploy.test") << "the default shows again";
    app.sync();
    QFile after(defaults);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), original);
    EXPECT_EQ(modeOf(defaults), 0444);

    // Writable by the group: someone else could point the app elsewhere.
    ASSERT_TRUE(QFile::setPermissions(defaults, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                    QFileDevice::WriteGroup | QFileDevice::ReadOther));
    app.reopen(settings);
    EXPECT_EQ(app.string("kReportBaseAddress"), "");
    EXPECT_FALSE(app.contains("kReportBaseAddress"));
}

}  // namespace
