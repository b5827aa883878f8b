/*
 * Checks how the app picks the language of its texts and requests: a stored choice comes first,
 * then the system's preferred languages, then English. The fixture writes small JSON tables into a
 * temporary bundle and points the settings, the bundle path and the system languages, all shared
 * by the whole process, at its own values. The chosen language is cached on first use, so a test
 * that changes the stored choice has to reset the cache before the change shows. The tests at the
 * end leave the fixture and go through the tables built into the app, comparing them with the keys
 * found in the sources.
 */
#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// A bundle of our own with English, French and German tables; German lacks a key.
class Localisation : public ::testing::Test {
  protected:
    // The cache is reset last, so the first lookup of a test reads the fresh settings file, which
    // holds no choice yet.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        AppSettings::shared().reopen(m_dir.filePath("Trimbly.ini"));
        writeTable("en", R"({"greeting": "Hello", "only_en": "English only"})");
        writeTable("fr", R"({"greeting": "Bonjour", "only_en": "Seulement"})");
        writeTable("de", R"({"greeting": "Hallo"})");
        // A folder without a table; the settings list has to leave it out.
        QDir(m_dir.path()).mkpath("bundle/Base.lproj");
        DQBundle::setMainBundlePath(m_dir.filePath("bundle"));
        // The region has to be dropped for a match: "fr-CA" finds the folder "fr".
        DQBundle::setSystemLanguages(QStringList{"fr-CA", "en-US"});
        JXLocalizationManager::resetCachedLanguage();
    }
    // These values outlive the fixture, so they go back to the built-in bundle and the real system
    // languages for the tests that follow.
    void TearDown() override {
        DQBundle::setMainBundlePath({});
        DQBundle::setSystemLanguages(std::nullopt);
        JXLocalizationManager::resetCachedLanguage();
    }
    // An ASSERT leaves just this helper, not SetUp, which is why it returns void. The file is
    // flushed and closed when f goes out of scope.
    void writeTable(const QString& code, const QByteArray& json) {
        QDir(m_dir.path()).mkpath("bundle/" + code + ".lproj");
        QFile f(m_dir.filePath("bundle/" + code + ".lproj/Localizable.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    // What a new start of the app would see.
    void restart() { JXLocalizationManager::resetCachedLanguage(); }

    QTemporaryDir m_dir;
};

}  // namespace

TEST_F(Localisation, AutomaticFollowsTheSystemsPreferredLanguage) {
    EXPECT_EQ(JXLocalizationManager::currentLanguage(), QString());
    EXPECT_EQ(DQBundle::text("greeting"), QString("Bonjour"));
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("fr"));
    // In automatic mode the sign-in page gets English even though requests say "fr"; the two
    // differ until a language is chosen.
    EXPECT_EQ(JXLocalizationManager::signInPageLanguage(), QString("en"));
    EXPECT_FALSE(DQBundle::dq_mainBundle().has_value());

    // No preferred language matches: the development language.
    DQBundle::setSystemLanguages(QStringList{"ja-JP"});
    EXPECT_EQ(DQBundle::preferredLocalizations(), QStringList{"en"});
    EXPECT_EQ(DQBundle::text("greeting"), QString("Hello"));
    // Nothing to prefer at all: "en".
    DQBundle::setMainBundlePath(m_dir.filePath("no-such-bundle"));
    // A bundle folder that doesn't exist offers no languages. Requests then fall back to "en", but
    // there is no English table to read, so a text comes back as its key.
    EXPECT_TRUE(DQBundle::preferredLocalizations().isEmpty());
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("en"));
    EXPECT_EQ(DQBundle::text("greeting"), QString("greeting"));
}

TEST_F(Localisation, AChoiceTakesEffectAtTheNextStart) {
    // Looks a text up before the save, so that the checks after it show a language already in use
    // staying as it is.
    EXPECT_EQ(DQBundle::text("greeting"), QString("Bonjour"));
    // Menu index 3 is German. It is stored at once as "de", yet texts and requests stay French
    // until the restart.
    JXLocalizationManager::saveLanguage(3);
    EXPECT_EQ(AppSettings::shared().string("kUserCurrentSetLanguage"), QString("de"));
    EXPECT_EQ(JXLocalizationManager::currentLanguage(), QString());
    EXPECT_EQ(DQBundle::text("greeting"), QString("Bonjour"));
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("fr"));

    restart();
    EXPECT_EQ(JXLocalizationManager::currentLanguage(), QString("de"));
    EXPECT_EQ(DQBundle::text("greeting"), QString("Hallo"));
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("de"));
    EXPECT_EQ(JXLocalizationManager::signInPageLanguage(), QString("de"));
    // A key the chosen table lacks: the default value or the key, never another language.
    EXPECT_EQ(DQBundle::localizedStringForKey("only_en", "fallback"), QString("fallback"));
    EXPECT_EQ(DQBundle::text("only_en"), QString("only_en"));

    // Index 0 is the automatic entry, which reads back as an empty code.
    JXLocalizationManager::saveLanguage(0);
    restart();
    EXPECT_EQ(JXLocalizationManager::currentLanguage(), QString());
}

TEST_F(Localisation, AChosenLanguageWithoutAFolderIsAutomatic) {
    // Written straight to the settings, because the test bundle has no "it" folder. Texts then
    // follow the system's French.
    AppSettings::shared().setValue("kUserCurrentSetLanguage", "it");
    restart();
    EXPECT_EQ(JXLocalizationManager::currentLanguage(), QString("it"));
    EXPECT_FALSE(DQBundle::dq_mainBundle().has_value());
    EXPECT_EQ(DQBundle::text("greeting"), QString("Bonjour"));
    // Requests still name the chosen language.
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("it"));
}

TEST_F(Localisation, MenuIndexes) {
    // Codes are compared exactly: "EN" in capitals gets 0 just like the unknown "es".
    const std::pair<const char*, int> cases[] = {{"", 0},   {"en", 1}, {"fr", 2}, {"de", 3},
                                                 {"it", 4}, {"es", 0}, {"EN", 0}};
    for (const auto& [code, index] : cases) {
        EXPECT_EQ(JXLocalizationManager::languageIndex(code), index) << code;
    }
    // An unknown stored code shows as automatic in the menu but is still used.
    AppSettings::shared().setValue("kUserCurrentSetLanguage", "es");
    restart();
    EXPECT_EQ(JXLocalizationManager::languageIndex(JXLocalizationManager::currentLanguage()), 0);
    EXPECT_EQ(JXLocalizationManager::requestLanguage(), QString("es"));
}

TEST_F(Localisation, SettingsLanguageListSkipsBase) {
    const JXSettingLanguageModel model;
    EXPECT_EQ(model.currentLanguageID, QString());
    QStringList ids;
    for (const JXLanguageBaseModel& entry : model.supportLanguageArray) {
        ids << entry.languageID;
        EXPECT_FALSE(entry.languageLocationName.isEmpty());
    }
    // Base has a folder in the bundle but is no language. The comparison also fixes the order,
    // which is alphabetical by code.
    EXPECT_EQ(ids, (QStringList{"de", "en", "fr"}));
}

TEST(BuiltInBundle, HasEveryLanguageOfTheMenu) {
    // An empty path selects the tables built into the app.
    DQBundle::setMainBundlePath({});
    DQBundle::setSystemLanguages(QStringList{"en-GB"});
    EXPECT_EQ(DQBundle::localizations(), (QStringList{"de", "en", "fr", "it"}));
    for (const char* key : {"trq_commonNetWork_error_netError", "trq_commonNetWork_error_401",
                            "trq_logUpload_log_noLog", "trq_logUpload_log_uploadSuccess",
                            "trq_logUpload_log_uploadFail", "trq_setting_language_auto_title"}) {
        // A missing text comes back as its key, so any other answer proves that the text exists.
        EXPECT_NE(DQBundle::text(key), QString(key)) << key;
    }
    DQBundle::setSystemLanguages(std::nullopt);
}

namespace {

// The built-in tables of one language, by table name.
QMap<QString, QJsonObject> builtInTables(const QString& language) {
    QMap<QString, QJsonObject> tables;
    // Reads the tables from the app's Qt resources without going through DQBundle, so no fallback
    // rule can hide a gap.
    const QDir folder(QStringLiteral(":/Localizations/%1.lproj").arg(language));
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
        // A file that doesn't parse gives an empty object: it fails here, and in the comparison
        // with English each of its keys counts as missing.
        EXPECT_TRUE(document.isObject()) << language.toStdString() << "/" << name.toStdString();
        tables.insert(QFileInfo(name).completeBaseName(), document.object());
    }
    return tables;
}

}  // namespace

// A gamer never reads a text's key: every key written in the app's sources has
// an English text, and every language has every text of the English tables
// (a key a table lacks shows as itself, never in another language).
TEST(BuiltInBundle, EveryTextTheAppNamesIsInEveryLanguage) {
    DQBundle::setMainBundlePath({});
    const QMap<QString, QJsonObject> english = builtInTables(QStringLiteral("en"));
    ASSERT_FALSE(english.isEmpty());
    // Looks in every English table, since a key in the sources doesn't say which table it belongs
    // to. A key that a table lacks is undefined, not a string, and the search goes on.
    const auto inEnglish = [&english](const QString& key) {
        for (const QJsonObject& table : english) {
            if (table.value(key).isString()) {
                return true;
            }
        }
        return false;
    };
    // Matches a string literal made up entirely of one key; the capture leaves out the quotes. A
    // bare prefix such as "trq_" doesn't match, as at least one character has to follow the
    // underscore.
    const QRegularExpression keyLiteral(QStringLiteral(R"re("((?:wlm|kw|trq|catalogue)_[A-Za-z0-9_]+)")re"));
    int keys = 0;
    QDirIterator files(QStringLiteral(TRIMBLY_APP_SOURCE_DIR), {"*.cpp", "*.h"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        for (auto match = keyLiteral.globalMatch(text); match.hasNext();) {
            const QString key = match.next().captured(1);
            // Counts each use, repeats included. The total guards against a wrong source folder,
            // with which the loop would find nothing and the test would pass.
            ++keys;
            EXPECT_TRUE(inEnglish(key)) << key.toStdString() << " (" << path.toStdString() << ") has no text";
        }
    }
    EXPECT_GT(keys, 100) << "the sources were not read";

    for (const QString& language : DQBundle::localizations()) {
        const QMap<QString, QJsonObject> tables = builtInTables(language);
        for (auto table = english.constBegin(); table != english.constEnd(); ++table) {
            for (const QString& key : table.value().keys()) {
                // A key has to be in the table of the same name, not just somewhere in the
                // language. A missing table reads as an empty object, and an empty text counts as
                // missing too.
                EXPECT_FALSE(tables.value(table.key()).value(key).toString().isEmpty())
                    << language.toStdString() << "/" << table.key().toStdString() << " lacks "
                    << key.toStdString();
            }
        }
    }
}
