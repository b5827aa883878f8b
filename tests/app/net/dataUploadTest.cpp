// The report client against the test service's report host: the records as
// the service receives them, the one try per start, the retries, and a 401
// that signs the member out.
#include <QJsonArray>
#include <QJsonDocument>
#include <thread>

#include "services/account/zvUserManager.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/report/dataUploadManager.h"
#include "tests/app/net/netTestSupport.h"

using netTest::problemsOf;
using netTest::ServiceEnvironment;
using netTest::waitFor;
using testService::Host;
using testService::Override;

namespace {

// This path receives the area records as well as the try record, so waits on it count both kinds.
const char* kTry = "/api/data_report/client/submit_try_acct";
const char* kQuality = "/api/data_report/client/acct_quality";
const char* kClick = "/api/data_report/client/click_event";

// The report manager is one object for the whole run, so SetUp puts back the public fields that
// arm a try or feed a record. The tests call its report methods, then read what arrived at the
// service by path and position.
class DataUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        DataUploadManager& reports = DataUploadManager::shared();
        reports.tryStart = false;
        reports.multi_hop_ip.reset();
        reports.multi_hop_ip_map.reset();
        reports.cachedAccTryInfo.reset();
        reports.lowestDelay = -1;
        // The world's first game, its Europe zone with Europe East chosen, and node 101.
        const QJsonObject world = service().world();
        m_game = ZVGameInfo(world.value("games").toArray().at(0));
        m_zone = m_game.zone_info.value(0);
        // Counted from 0, so this picks the second entry within the zone. Records then name that
        // entry, Europe East with id 112, rather than the zone around it.
        m_zone.selectSecondIndex = 1;
        m_node = ZVNodeInfoModel(world.value("nodes").toArray().at(0));
    }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    // count is a position among the records logged on that path, not a number of new ones: 2 waits
    // for two arrivals and returns index 1. After a time-out value() gives an empty object, and
    // the caller's checks fail.
    QJsonObject waitForRecord(const char* path, int count = 1) {
        EXPECT_TRUE(waitFor([&] { return service().requestsTo(path).size() >= count; })) << path;
        const QJsonObject record = service().requestsTo(path).value(count - 1);
        EXPECT_TRUE(problemsOf(record).isEmpty()) << problemsOf(record).join("; ").toStdString();
        return record;
    }

    ZVGameInfo m_game;
    GameZoneInfo m_zone;
    ZVNodeInfoModel m_node;
};

TEST_F(DataUploadTest, TryRecordOncePerStartAndItsAreaRecords) {
    DataUploadManager& reports = DataUploadManager::shared();
    reports.tryStart = true;
    // Five seconds back, so the record's try_time should come to about 5000 ms; the check for 4000
    // leaves a second of slack.
    reports.accTryStartTime = QDateTime::currentMSecsSinceEpoch() - 5000;
    const QJsonArray lines{
        QJsonObject{{"link_node", "203.0.113.21"}, {"link_node_delay", 40}, {"game_delay", 52}}};
    reports.multi_hop_ip = lines;
    // The entry for jp-2 is what lets reportSubTunnelAccTry send that area's record; sending takes
    // the entry out, so a second call finds none.
    reports.multi_hop_ip_map = QMap<QString, QJsonArray>{{"jp-2", lines}};
    const QJsonObject cn2{
        {"server", QJsonObject{{"server_addr", "192.0.2.50"}, {"download_server_addr", "192.0.2.51"}}}};
    reports.reportAccTry(true, 0, "", m_zone, m_node, m_game, cn2);
    reports.reportAccTry(false, -1, "again", m_zone, m_node, m_game, cn2);  // not armed any more

    const QJsonObject record = waitForRecord(kTry);
    EXPECT_EQ(record.value("host").toString(), "report");
    EXPECT_EQ(record.value("method").toString(), "POST");
    const QJsonObject body = record.value("json").toObject();
    EXPECT_EQ(body.value("game").toInteger(), 9001);
    EXPECT_EQ(body.value("game_zone").toString(), "Europe East");
    EXPECT_EQ(body.value("game_zone_id").toInteger(), 112);
    EXPECT_EQ(body.value("is_success").toInt(), 1);
    EXPECT_EQ(body.value("client_type").toInt(), 60);
    EXPECT_EQ(body.value("client_version").toString(), "1.4.2");
    EXPECT_EQ(body.value("networking_way").toString(), "Wifi");
    EXPECT_EQ(body.value("speed_mode").toObject(), (QJsonObject{{"mode_code", 4}, {"mode_name", "zvproxy"}}));
    // Whole objects are compared, so an extra or missing key fails too. The first two values come
    // from m_node, the cn2 pair from server_addr and download_server_addr.
    EXPECT_EQ(body.value("client_to_frontnode").toObject(),
              (QJsonObject{{"ip", "198.51.100.11"},
                           {"client_to_frontnodename", "Frankfurt 1"},
                           {"cn2_ip", "192.0.2.50"},
                           {"cn2_download_ip", "192.0.2.51"}}));
    const qint64 tryMs = body.value("try_time").toObject().value("try_time_millisecond").toInteger();
    EXPECT_GE(tryMs, 4000);
    // The try leaves its group id in the settings, where the quality records pick it up, so the
    // records of one acceleration share it.
    EXPECT_EQ(body.value("group_id").toString(), AppSettings::shared().string("kDataUploadGroupId"));
    // Kept in milliseconds but set to a whole second, so the last three digits are 0.
    EXPECT_EQ(AppSettings::shared().value("kAccQualityStartTime").toLongLong() % 1000, 0);
    const QJsonObject device = body.value("device_info").toObject();
    EXPECT_EQ(device.value("mac"), device.value("sn"));
    EXPECT_EQ(device.value("cpu").toString(), CommonTool::machineIdentifier());
    // The line reports decrypt with the service's key.
    const QString key = StringCCO::md5(service().responseKey()).left(16);
    // The key is 16 characters long, as AES-128 needs, and comes from the md5 of the response key.
    // The decrypted text must equal the compact JSON character for character.
    EXPECT_EQ(StringCCO::AES128DecryptWithKey(body.value("multi_hop_ip_encry").toString(), key),
              QString::fromUtf8(QJsonDocument(lines).toJson(QJsonDocument::Compact)));
    // The main record uses the lines up, so a later try does not send them again.
    EXPECT_FALSE(reports.multi_hop_ip.has_value());

    reports.reportSubTunnelAccTry(7, "area failed", "jp-2", "203.0.113.22");
    reports.reportSubTunnelAccTry(7, "area failed", "jp-2", "203.0.113.22");  // each area once
    const QJsonObject area = waitForRecord(kTry, 2).value("json").toObject();
    EXPECT_EQ(area.value("subchannel").toInt(), 1);
    EXPECT_EQ(area.value("game_zone").toString(), "jp-2");
    EXPECT_EQ(area.value("client_to_frontnode").toObject(), (QJsonObject{{"ip", "203.0.113.22"}}));
    EXPECT_EQ(area.value("error_detail").toObject(),
              (QJsonObject{{"error_code", 7}, {"error_msg", "area failed"}}));
    EXPECT_FALSE(area.contains("speed_mode"));
    EXPECT_EQ(area.value("group_id"), body.value("group_id"));
    // The condition is never true, so this is a plain pause of 500 ms in which a surplus record
    // could arrive. The four report calls must leave two records.
    waitFor([] { return false; }, 500);
    EXPECT_EQ(service().requestsTo(kTry).size(), 2);
}

TEST_F(DataUploadTest, QualityRecordsNameHowTheAccelerationEnded) {
    // A try leaves these two settings behind; written by hand, they let the quality record be
    // tested without one.
    AppSettings::shared().setValue("kDataUploadGroupId", "GROUP-1");
    AppSettings::shared().setValue("kAccQualityStartTime", QDateTime::currentMSecsSinceEpoch() - 60000);
    struct Case {
        bool normal;
        const char* event;
        int closeCode;
        const char* closeName;
    };
    // The flag and the event decide close_way, not the number 202010, which is the same in all
    // three calls.
    const Case cases[] = {{true, "", 1, "NORMAL"},
                          {false, "FORCE_OFFLINE", 3, "FORCE_OFFLINE"},
                          {false, "CONNECTING_TIMEOUT", 2, "CONNECTING_TIMEOUT"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        DataUploadManager::shared().reportAccQuality(c.normal, 202010, c.event, m_game, m_zone, m_node);
        // n runs on across the cases, so an earlier case's record cannot satisfy this wait.
        const QJsonObject body = waitForRecord(kQuality, ++n).value("json").toObject();
        EXPECT_EQ(body.value("close_way").toObject(),
                  (QJsonObject{{"code", c.closeCode}, {"name", c.closeName}}));
        EXPECT_EQ(body.value("group_id").toString(), "GROUP-1");
        EXPECT_GE(body.value("acct_time").toObject().value("acct_time_millisecond").toInteger(), 60000);
        EXPECT_FALSE(body.contains("game_delay"));  // not a multi-link zone
    }
    // A multi-link zone reports the lowest delay; no main path chosen, no local delay.
    DataUploadManager::shared().lowestDelay = 33;
    // Taken as the service lists it, with no second entry picked, so the record carries the zone's
    // own id, 12.
    const GameZoneInfo multi = m_game.zone_info.value(1);
    DataUploadManager::shared().reportAccQuality(true, 0, "", m_game, multi, std::nullopt);
    const QJsonObject body = waitForRecord(kQuality, ++n).value("json").toObject();
    EXPECT_EQ(body.value("game_delay").toObject(), (QJsonObject{{"value", 33}, {"unit", "msg"}}));
    EXPECT_FALSE(body.contains("game_delay_local"));
    EXPECT_EQ(body.value("game_zone_id").toInteger(), 12);
}

TEST_F(DataUploadTest, ClickRecordsMergeTheirExtraAndGameApplyIsAnArray) {
    // timeDiff counts in seconds: 100 puts click_time 100000 ms ahead of this machine's clock. The
    // check asks for 90000, because it reads its own present time later than the record did.
    CommonTool::shared().timeDiff = 100;
    // The extra's keys are merged at the top level and win over the record's own, so its
    // click_name replaces homepage_search_click.
    DataUploadManager::shared().reportClickEvent("homepage_search_click",
                                                 QJsonObject{{"click_name", "from_page"}, {"param", 5}});
    const QJsonObject record = waitForRecord(kClick);
    const QJsonObject body = record.value("json").toObject();
    EXPECT_EQ(body.value("click_name").toString(), "from_page");
    EXPECT_EQ(body.value("param").toInt(), 5);
    EXPECT_EQ(body.value("device_info").toObject().value("cpu").toString(), "Apple cpu");
    EXPECT_GE(body.value("click_time").toInteger(), QDateTime::currentMSecsSinceEpoch() + 90000);
    CommonTool::shared().timeDiff = 0;
    EXPECT_FALSE(record.value("headers").toObject().value("client-language").toString().isEmpty());

    std::optional<bool> applied;
    DataUploadManager::shared().reportGameApply(nullptr, "Harbor \"Tactics\"",
                                                [&](bool ok) { applied = ok; });
    ASSERT_TRUE(waitFor([&] { return applied.has_value(); }));
    EXPECT_TRUE(*applied);
    // Index 1, as the click event above was the first post on this path. The document here is an
    // array holding one object, where the click event posts a bare object.
    const QJsonArray array = service().requestsTo(kClick).value(1).value("json").toArray();
    ASSERT_EQ(array.size(), 1);
    const QJsonObject apply = array.at(0).toObject();
    EXPECT_EQ(apply.value("click_name").toString(), "game_apply");
    EXPECT_EQ(apply.value("action_extra_info").toObject().value("apply_game_name").toString(),
              "Harbor \"Tactics\"");
    EXPECT_EQ(apply.value("device_info").toObject().keys(), QStringList{"mac"});

    service().setOverride(Host::Report, kClick, Override{Override::Respond, {500, "{}"}, -1});
    // Without the reset the wait below would end at once on the first call's answer.
    applied.reset();
    DataUploadManager::shared().reportGameApply(nullptr, "x", [&](bool ok) { applied = ok; });
    ASSERT_TRUE(waitFor([&] { return applied.has_value(); }));
    EXPECT_FALSE(*applied);
}

TEST_F(DataUploadTest, ReportsFromAnotherThreadGoOutFromTheMainThread) {
    DataUploadManager& reports = DataUploadManager::shared();
    reports.tryStart = true;
    reports.multi_hop_ip_map = QMap<QString, QJsonArray>{{"jp-2", QJsonArray{}}};
    reports.reportAccTry(false, -1, "failed", m_zone, m_node, m_game, {});
    // Waiting here fixes the order on this path: the try is record 1, so the worker's area record
    // is 2.
    waitForRecord(kTry);
    std::thread worker([this] {
        DataUploadManager::shared().reportAccQuality(false, 5, "FORCE_OFFLINE", m_game, m_zone, m_node);
        DataUploadManager::shared().reportSubTunnelAccTry(0, "", "jp-2", "203.0.113.22");
    });
    // The main thread handles no events while it is in join, so the report calls must return
    // without waiting for it; a blocking hand-over would hang here. The records go out during the
    // waits below.
    worker.join();
    EXPECT_EQ(
        waitForRecord(kQuality).value("json").toObject().value("close_way").toObject().value("code").toInt(),
        3);
    EXPECT_EQ(waitForRecord(kTry, 2).value("json").toObject().value("subchannel").toInt(), 1);
    // The map itself stays set; sending the area record removed its one entry.
    EXPECT_TRUE(reports.multi_hop_ip_map->isEmpty());
}

TEST_F(DataUploadTest, FailedPostsAreSentThreeTimesAndA401SignsTheMemberOut) {
    std::optional<bool> stored;
    // The sign-in gives the first post a credential to carry and the 401 a member to sign out.
    ZVUserManager::shared().requestMemberDetail("cred-alice-7f3a9c", {}, [&](bool ok) { stored = ok; });
    ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
    ASSERT_TRUE(ZVUserManager::shared().isSignedIn());

    service().setOverride(Host::Report, kClick, Override{Override::Respond, {401, R"({"ret":-1})"}, -1});
    DataUploadManager::shared().reportClickEvent("game_acct_click");
    ASSERT_TRUE(waitFor([&] { return service().requestsTo(kClick).size() == 3; }));
    // Longer than one retry pause, so a fourth post would show up within it.
    waitFor([] { return false; }, 1800);
    const QList<QJsonObject> posts = service().requestsTo(kClick);
    EXPECT_EQ(posts.size(), 3);
    // The service stamps arrivals in milliseconds; a gap under 900 would mean that a retry did not
    // wait for its pause.
    EXPECT_GE(posts[1].value("time").toInteger() - posts[0].value("time").toInteger(), 900);
    EXPECT_GE(posts[2].value("time").toInteger() - posts[1].value("time").toInteger(), 900);
    // The first 401 does the sign-out. The two later ones find nobody signed in, which fits the
    // single logout request checked below.
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn()) << "the report host's 401 signs out";
    EXPECT_EQ(posts[0].value("headers").toObject().value("login-credential").toString(), "cred-alice-7f3a9c");
    // Signed out after the first answer, the retries carry no credential.
    EXPECT_FALSE(posts[1].value("headers").toObject().contains("login-credential"));
    // The sign-out told the API host, once.
    EXPECT_TRUE(
        waitFor([&] { return service().requestsTo("/api/common_bll/v1/member/action/logout").size() == 1; }));
    ZVUserManager::shared().clear();
}

// A connection dropped before the reply is one failed try: the next try
// waits for the retry pause, so the host sees three posts, never a burst.
TEST_F(DataUploadTest, ADroppedReportConnectionIsRetriedOnlyAfterThePause) {
    service().setOverride(Host::Report, kClick, Override{Override::Close, {}, -1});
    DataUploadManager::shared().reportClickEvent("game_acct_click");
    // At least three, not exactly three: a burst could pass that number between two looks. The
    // exact count is checked after the pause.
    ASSERT_TRUE(waitFor([&] { return service().requestsTo(kClick).size() >= 3; }));
    waitFor([] { return false; }, 1800);
    const QList<QJsonObject> posts = service().requestsTo(kClick);
    // An ASSERT, because the lines below index posts[1] and posts[2].
    ASSERT_EQ(posts.size(), 3);
    EXPECT_GE(posts[1].value("time").toInteger() - posts[0].value("time").toInteger(), 900);
    EXPECT_GE(posts[2].value("time").toInteger() - posts[1].value("time").toInteger(), 900);
}

}  // namespace
