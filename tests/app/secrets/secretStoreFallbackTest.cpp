// With no secret service the secrets stay in memory only: nothing reaches a
// file, and the store says so.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/secrets/secretStore.h"
#include "tests/app/support/secretTestSupport.h"

TEST(SecretStoreFallback, KeepsSecretsInMemoryOnlyWithoutASecretService) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // No session bus at all, and every place a fallback could write in our folder.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.filePath("no-bus").toUtf8());
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    AppSettings::shared().reopen(home.filePath("Trimbly.ini"));

    SecretStore& store = SecretStore::shared();
    using namespace secretTest;
    EXPECT_FALSE(writeSecret("KLocalUserPassword", "memory-only-secret"));
    EXPECT_TRUE(store.memoryOnly());
    EXPECT_EQ(readSecret("KLocalUserPassword"), "memory-only-secret");
    const QString code = CommonTool::deviceCode();
    ASSERT_TRUE(waitFor([] { return CommonTool::deviceCodeKnown(); }));
    EXPECT_EQ(CommonTool::deviceCode(), code);
    removeSecret("KLocalUserPassword");
    EXPECT_FALSE(readSecret("KLocalUserPassword").has_value());
    writeSecret("KLocalUserPassword", "memory-only-secret");
    waitFor([] { return false; }, 300);  // the device code's own store
    AppSettings::shared().sync();

    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_FALSE(content.contains("memory-only-secret")) << file.fileName().toStdString();
        EXPECT_FALSE(content.contains(code.toUtf8())) << file.fileName().toStdString();
    }
}
