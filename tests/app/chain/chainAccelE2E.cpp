// The whole start chain against the test service and the real helper daemon
// in the acceleration test network (testbed/accel): accelerate, and the
// daemon reports "CONNECTED" with the documents the app built; the relay node
// accepts the member's account from them. Needs root (label e2e).
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>

#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/e2e/accelRig.h"

namespace {

using namespace std::chrono_literals;
using zvtest::AccelRig;

// The daemon side through helperctl in the client namespace.
class RigDaemonLink : public StartChainDaemon {
  public:
    explicit RigDaemonLink(AccelRig& rig) : m_rig(rig) {}
    void connectHelper(std::function<void(HelperResult)> done) override {
        const zvtest::Result version = m_rig.ctl({"version"});
        const bool answers = version.ok() && !AccelRig::trimmed(version.output).empty();
        QTimer::singleShot(
            0, [done, answers] { done(answers ? HelperResult::connected : HelperResult::unavailable); });
    }
    void waitUntilOff(std::function<void()> done) override {
        const std::string status = m_rig.status();
        const bool running = status.find("\"status\":1") != std::string::npos ||
                             status.find("\"status\":3") != std::string::npos;
        if (!running || m_rig.waitStatus(2, 30s)) {
            QTimer::singleShot(0, done);
        }
    }
    bool startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig) override {
        const std::string start =
            m_rig.writeDocument("app-start.json", QJsonDocument(accConfig).toJson().toStdString());
        const std::string divert =
            m_rig.writeDocument("app-divert.json", QJsonDocument(diverConfig).toJson().toStdString());
        if (!m_rig.ctl({"start", start, divert}).ok()) {
            return false;
        }
        sent = accConfig;
        return true;
    }
    QJsonObject sent;

  private:
    AccelRig& m_rig;
};

class ChainAccelTest : public chainTest::ChainFixture {};

TEST_F(ChainAccelTest, AccelerateReachesConnectedWithTheAppsDocuments) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the test network";
    }
    const ZVGameInfo g = game(9001);
    GameZoneInfo zone = g.zone_info[0];
    zone.selectSecondIndex = 1;
    ZVNodeInfoModel relay = node(102);
    relay.publicip = AccelRig::kRelayIp;

    // The relay node knows the member's account as the engine presents it.
    const QString sn = CommonTool::platformUUID().value_or(CommonTool::deviceCode());
    const std::string account = QStringLiteral("alice&60&%1&%2:%3")
                                    .arg(g.game_id)
                                    .arg(sn, *ZVUserManager::shared().userPwd())
                                    .toStdString();
    AccelRig rig("zvc" + std::to_string(getpid() % 100000));
    const zvtest::Result up = rig.up({"--user", account});
    ASSERT_TRUE(up.ok()) << up.output;
    auto link = std::make_shared<RigDaemonLink>(rig);
    m_chain = std::make_unique<GameAccStartChain>(link);
    m_chain->startDelayMs = 0;
    m_chain->alertDelayMs = 0;
    m_chain->setSelection(g, zone, relay);
    QString failure;
    QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                     [&](const QString&, const QString& text) { failure = text; });

    // No daemon yet: the start fails with the general text and a failed try.
    ASSERT_TRUE(runToEnd(60000));
    EXPECT_EQ(failure, DQBundle::text("wlm_acc_deatil_acc_fail_tip"));
    ASSERT_TRUE(netTest::waitFor(
        [&] { return !service().requestsTo("/api/data_report/client/submit_try_acct").isEmpty(); }));
    EXPECT_EQ(service()
                  .requestsTo("/api/data_report/client/submit_try_acct")
                  .last()
                  .value("json")
                  .toObject()
                  .value("error_detail")
                  .toObject()
                  .value("error_code")
                  .toInt(),
              -1);
    EXPECT_TRUE(link->sent.isEmpty());

    const zvtest::Result daemon = rig.startDaemon();
    ASSERT_TRUE(daemon.ok()) << daemon.output << rig.logs();
    failure.clear();
    ASSERT_TRUE(runToEnd(60000));
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString() << rig.logs();
    EXPECT_EQ(link->sent.value("server").toObject().value("address").toString(), AccelRig::kRelayIp);

    EXPECT_TRUE(rig.waitStatus(1, 60s)) << rig.logs();
    EXPECT_NE(rig.ctl({"message", "kAccStatusChangeMessageNotification"}).output.find("CONNECTED"),
              std::string::npos);
    // "CONNECTED" needs the relay node's login, which only the member's account passes.
    EXPECT_TRUE(AccelRig::waitForText(rig.logOf("relay"), "login ", 10s)) << rig.logs();
    // The divert document's rules reached the engine.
    const std::string params = rig.ctl({"message", "kAccConfigParamsNotification"}).output;
    EXPECT_NE(params.find("skyward.example.test"), std::string::npos) << params;

    rig.ctl({"stop"});
    EXPECT_TRUE(rig.waitStatus(2, 60s)) << rig.logs();
    // The member's password is nowhere the daemon writes.
    const std::string written = zvtest::readText(rig.daemonLog()) + zvtest::readText(rig.watchLog());
    EXPECT_EQ(written.find(ZVUserManager::shared().userPwd()->toStdString()), std::string::npos);
    rig.down();
}

}  // namespace
