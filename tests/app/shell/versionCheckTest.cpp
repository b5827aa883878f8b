// The version check: the comparison and the release notes, our reader of the
// appcast feed, and the whole check against the test service (an optional
// update read from the feed, an equal version, a mandatory update, a reply
// that never comes, a feed that is not one).
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>

#include "services/identity/commonTool.h"
#include "services/update/appcastFeed.h"
#include "services/update/versionControlManager.h"
#include "tests/app/shell/shellTestSupport.h"

using namespace shellTest;

namespace {

// Calls the version comparison, the reply reader and the feed parser directly on literal input,
// then drives the shared VersionControlManager through the VersionCheck fixture. A fixture test
// first shapes the service's reply, with offer() or setOverride(), then attaches its signal spies,
// and only then calls check(), which runs the event loop until the completion answers. Update
// signals come after that completion, so the tests wait a second time before they look at the
// spies. The managers and the service are shared by the tests, so the fixture puts settings and
// time limit back around each one.
TEST(VersionCompare, PartsCompareAsNumbers) {
    struct Case {
        const char* offered;
        const char* installed;
        // The expected answer. 1.10.0 beats 1.9.0 because 10 is greater than 9, though as text it
        // sorts lower. 3b.0.0 does not beat 1.0.0, so a part with a letter does not count by its
        // leading digits. Swapping the two sides need not flip the answer: 1.2 and 1.2.3 are each
        // expected to be newer than the other.
        bool newer;
    } cases[] = {
        {"2.0.0", "1.9.9", true},    {"1.10.0", "1.9.0", true}, {"1.2.3", "1.2.3", false},
        {"1.2.3", "1.2.4", false},   {"1.2", "1.2.3", true},    {"1.2.3", "1.2", true},
        {"3b.0.0", "1.0.0", false},  {"1.0.1", "1.0.x", true},  {"1.2.3.4", "1.2.3", true},
        {"1.2.3", "1.2.3.4", false}, {"", "1.0.0", true},       {"1..3", "1.0.2", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isNewerVersion(c.offered, c.installed), c.newer) << c.offered << " vs " << c.installed;
    }
}

TEST(VersionInfo, ReplyFieldsAndReleaseNotes) {
    // An empty reply must still give usable defaults; id 0 is also the value that
    // NoUpdateForAnEqualVersionOrIdZero expects to mean no update.
    const AppVersionInfo empty = AppVersionInfo::fromJson({});
    EXPECT_EQ(empty.id, 0);
    EXPECT_TRUE(empty.app_version.isEmpty());
    EXPECT_FALSE(empty.constraint);
    EXPECT_EQ(empty.formattedUpdateLog(), QString());

    const AppVersionInfo info = AppVersionInfo::fromJson({{"id", "12"},
                                                          {"app_version", "2.0.0"},
                                                          {"constraint", true},
                                                          {"update_log", "same\nmiddle\nsame"},
                                                          {"install_file_link", 7}});
    EXPECT_EQ(info.id, 12) << "a numeric text counts";
    EXPECT_TRUE(info.constraint);
    EXPECT_TRUE(info.install_file_link.isEmpty()) << "a number is no link";
    // The first and last lines are equal, so the bullets must go by position: a replacement by
    // text could mark one line twice.
    EXPECT_EQ(info.formattedUpdateLog(), QString::fromUtf8("· same\n· middle\n· same"));
}

TEST(Appcast, ReadsReleasesAndRefusesWhatIsNoFeed) {
    // The first item carries its version on the enclosure, the second only in its title. CDATA
    // keeps the b tags as plain text, where otherwise they would be read as child elements.
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel><title>Trimbly</title>
  <item><title>Trimbly 1.5.0</title><description><![CDATA[Faster <b>zone</b> switching]]></description>
   <pubDate>Tue, 01 Dec 2026 10:00:00 +0000</pubDate>
   <enclosure url="https://download.example.test/Trimbly-1.5.0.pkg" sparkle:version="1.5.0" length="5"/></item>
  <item><title>1.4.9</title><enclosure url="https://download.example.test/old.pkg"/></item>
 </channel></rss>)";
    QString error;
    const auto items = AppcastFeed::parse(feed, &error);
    // ASSERT stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(items) << error.toStdString();
    ASSERT_EQ(items->size(), 2);
    EXPECT_EQ(items->at(0).version, "1.5.0");
    EXPECT_EQ(items->at(0).notes, "Faster <b>zone</b> switching");
    EXPECT_EQ(items->at(1).version, "1.4.9") << "the title stands in for a missing version";
    EXPECT_EQ(AppcastFeed::newest(*items)->downloadAddress,
              "https://download.example.test/Trimbly-1.5.0.pkg");

    struct Bad {
        const char* name;
        QByteArray xml;
    } bad[] = {
        {"cut short", "<rss><channel><item><title>1.5"},
        {"not xml", "{\"ret\":0}"},
        {"no channel", "<html><body>maintenance</body></html>"},
        {"empty", ""},
    };
    for (const Bad& b : bad) {
        // A fresh string for each row, so a reason left by an earlier row cannot pass for this
        // one. The "no channel" row is well-formed XML, so its refusal has to come from the
        // structure and not from a syntax error.
        QString why;
        EXPECT_FALSE(AppcastFeed::parse(b.xml, &why)) << b.name;
        EXPECT_FALSE(why.isEmpty()) << b.name;
    }
    // A channel without items is still a feed: parsing succeeds with an empty list, and it is
    // newest() that answers nothing. The error argument may be left out.
    const auto none = AppcastFeed::parse("<rss><channel/></rss>");
    ASSERT_TRUE(none);
    EXPECT_FALSE(AppcastFeed::newest(*none));
}

class VersionCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        // 20 seconds is half of the 40 that check() waits, so a request that runs into its limit
        // can still report back before the wait gives up.
        NetworkManager::shared().setRequestTimeoutMs(20000);
    }
    // One test lowers the limit to 1500 ms on the shared manager; without this, whatever runs next
    // in the process would inherit it.
    void TearDown() override { NetworkManager::shared().setRequestTimeoutMs(20000); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }

    // Answers the version request with the service's latest entry overlaid by the changes: a named
    // key is replaced or added, the others keep their values. The work is done on a copy, so the
    // entry in world() stays as it was.
    void offer(const QJsonObject& changes) {
        QJsonObject latest = service().world().value("versionFeed").toObject().value("latest").toObject();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            latest.insert(it.key(), it.value());
        }
        testService::Override o;
        o.reply.body = QJsonDocument(latest).toJson();
        service().setOverride(testService::Host::Api, "/api/common_bll/v2/client/client_version", o);
    }

    // Runs a check; answers the completion's value, and whether any update
    // signal had come before it.
    std::pair<std::optional<bool>, bool> check(bool manual) {
        VersionControlManager& versions = VersionControlManager::shared();
        // Stays empty when no completion comes, and an empty optional equals neither true nor
        // false, so callers comparing with false can tell a negative answer from none.
        std::optional<bool> answer;
        bool windowFirst = false;
        int seen = 0;
        auto count = [&seen] { ++seen; };
        QMetaObject::Connection a =
            QObject::connect(&versions, &VersionControlManager::mandatoryUpdateOffered, count);
        QMetaObject::Connection b =
            QObject::connect(&versions, &VersionControlManager::optionalUpdateFound, count);
        versions.checkClientVersion(manual, [&](bool newer) {
            // Read inside the completion, so signals that arrive later do not count.
            windowFirst = seen > 0;
            answer = newer;
        });
        // EXPECT and not ASSERT: ASSERT cannot be used in a function that returns a value, and the
        // disconnects below must run in either case.
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }, 40000));
        // The connections have no context object to end them, and their slot writes to a local
        // variable, so they must be gone before this function returns.
        QObject::disconnect(a);
        QObject::disconnect(b);
        return {answer, windowFirst};
    }
};

TEST_F(VersionCheck, OptionalUpdateIsReadFromItsFeed) {
    // Attached before the check, because check() runs the event loop and the signal could already
    // arrive there.
    QSignalSpy found(&VersionControlManager::shared(), &VersionControlManager::optionalUpdateFound);
    const auto [answer, windowFirst] = check(false);
    EXPECT_EQ(answer, true);
    EXPECT_FALSE(windowFirst) << "the completion comes before any update window";
    ASSERT_TRUE(waitFor([&] { return found.count() == 1; }));
    const auto release = found.at(0).at(1).value<AppcastItem>();
    EXPECT_EQ(release.version, "1.5.0");
    EXPECT_EQ(release.downloadAddress, "https://download.example.test/Trimbly-1.5.0.pkg");
    EXPECT_EQ(release.notes, QString::fromUtf8("· Faster zone switching\n· Fewer dropped lines"))
        << "a feed without notes shows the service's release notes";
    EXPECT_EQ(VersionControlManager::shared().feedURLStringForUpdater(),
              CommonTool::apiBaseAddress() + "/api/common_bll/v1/mac_update/xml?version_id=77");
    EXPECT_TRUE(VersionControlManager::shared().automaticChecksOn());

    const QJsonObject request = service().requestsTo("/api/common_bll/v2/client/client_version").value(0);
    EXPECT_TRUE(netTest::problemsOf(request).isEmpty())
        << netTest::problemsOf(request).join("; ").toStdString();
    const QJsonObject feed = service().requestsTo("/api/common_bll/v1/mac_update/xml").value(0);
    EXPECT_TRUE(netTest::problemsOf(feed).isEmpty()) << netTest::problemsOf(feed).join("; ").toStdString();
}

TEST_F(VersionCheck, NoUpdateForAnEqualVersionOrIdZero) {
    // The installed version itself, a higher version with id 0, and 1.0.0 with the constraint set:
    // the constraint alone does not make an update.
    const QJsonObject cases[] = {{{"app_version", CommonTool::appVersion()}},
                                 {{"id", 0}, {"app_version", "9.0.0"}},
                                 {{"app_version", "1.0.0"}, {"constraint", true}}};
    for (const QJsonObject& c : cases) {
        SCOPED_TRACE(QJsonDocument(c).toJson(QJsonDocument::Compact).toStdString());
        offer(c);
        // New spies for each case, so their counts start at zero.
        QSignalSpy mandatory(&VersionControlManager::shared(),
                             &VersionControlManager::mandatoryUpdateOffered);
        QSignalSpy optional(&VersionControlManager::shared(), &VersionControlManager::optionalUpdateFound);
        EXPECT_EQ(check(true).first, false);
        // Signals follow the completion, so a count taken at once would be zero even if one were
        // on its way.
        QTest::qWait(200);
        EXPECT_EQ(mandatory.count() + optional.count(), 0);
    }
}

TEST_F(VersionCheck, MandatoryUpdateAsksForTheWindowAfterTheCompletion) {
    offer({{"constraint", true}, {"app_version", "2.0.0"}});
    QSignalSpy mandatory(&VersionControlManager::shared(), &VersionControlManager::mandatoryUpdateOffered);
    const auto [answer, windowFirst] = check(false);
    EXPECT_EQ(answer, true);
    EXPECT_FALSE(windowFirst);
    ASSERT_TRUE(waitFor([&] { return mandatory.count() == 1; }));
    EXPECT_EQ(mandatory.at(0).at(0).value<AppVersionInfo>().app_version, "2.0.0");
    // A mandatory offer rests on the version reply alone, so the feed must not be asked for.
    EXPECT_TRUE(service().requestsTo("/api/common_bll/v1/mac_update/xml").isEmpty());
}

TEST_F(VersionCheck, ReplyThatNeverComesAnswersFalseAfterTheTimeOut) {
    // Has to be set before the check starts its request; with the usual limit this test would take
    // 20 seconds.
    NetworkManager::shared().setRequestTimeoutMs(1500);
    testService::Override stall;
    stall.kind = testService::Override::Stall;
    service().setOverride(testService::Host::Api, "/api/common_bll/v2/client/client_version", stall);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(check(false).first, false);
    // The bound lies below the 1500 ms limit to leave room for timer slack, yet is high enough to
    // show that the answer waited and did not fail at once.
    EXPECT_GE(timer.elapsed(), 1000);
}

TEST_F(VersionCheck, UserCheckTellsWhenTheFeedIsNoFeed) {
    testService::Override broken;
    // Status 200 makes the transfer itself a success, so the failure arises only when the body is
    // read as a feed.
    broken.reply = testService::Reply{200, "<html>maintenance", "text/html"};
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/mac_update/xml", broken);
    QSignalSpy nothing(&VersionControlManager::shared(), &VersionControlManager::feedCheckFoundNothing);
    QSignalSpy optional(&VersionControlManager::shared(), &VersionControlManager::optionalUpdateFound);
    // Still true: the completion reports the version reply, and the feed's failure is told
    // separately by feedCheckFoundNothing.
    EXPECT_EQ(check(true).first, true);
    ASSERT_TRUE(waitFor([&] { return nothing.count() == 1; }));
    EXPECT_EQ(optional.count(), 0);
}

}  // namespace
