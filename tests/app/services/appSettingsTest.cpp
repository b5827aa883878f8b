/*
 * Checks that a stored setting belongs to its ini file: it vanishes when the shared settings
 * switch to another file, returns with the first one, and after removal gives way to the caller's
 * fallback.
 */
#include "services/common/appSettings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

TEST(AppSettings, KeepsValuesAcrossReopen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("Trimbly.ini");
    AppSettings& settings = AppSettings::shared();
    settings.reopen(path);
    settings.setValue("kUserCurrentSetLanguage", "en");
    settings.sync();
    // An empty second file, so a value kept in memory would show here.
    settings.reopen(dir.filePath("other.ini"));
    EXPECT_FALSE(settings.contains("kUserCurrentSetLanguage"));
    settings.reopen(path);
    EXPECT_EQ(settings.string("kUserCurrentSetLanguage"), "en");
    settings.remove("kUserCurrentSetLanguage");
    EXPECT_EQ(settings.string("kUserCurrentSetLanguage", "zh"), "zh");
}
