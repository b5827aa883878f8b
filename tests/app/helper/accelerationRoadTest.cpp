// One acceleration driven through the acceleration controller alone, as the
// app makes it (the process manager's session, the start chain against the
// test service, the link to the daemon), against the real daemon (the test
// build with the engine stand-in) in its own network namespace: accelerate
// reaches on with the documents the chain built; another node stops it and
// starts the new one; signing out while on reports the quality, stops the
// acceleration and clears the member; the quit guard while on asks, then
// stops it and ends the app.
#include <QJsonArray>
#include <QJsonDocument>

#include "Main/appDelegate.h"
#include "Main/startSequence.h"
#include "services/acceleration/accSession.h"
#include "services/acceleration/accelerationController.h"
#include "services/acceleration/processManagerDaemonLink.h"
#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/store/dataBaseManager.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;
using S = EAcceleratorStatus;
using U = EAcceleratorUIStatus;

const char* kQuality = "/api/data_report/client/acct_quality";
const char* kTry = "/api/data_report/client/submit_try_acct";

class AccelerationRoad : public HelperRig {
  protected:
    void SetUp() override {
        HelperRig::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The test service's settings, with the rig's daemon and paths on top.
        const QStringList rigKeys = {
            "kLogBookKey",          "kLogBookIV",           "kHelperSocketPath",
            "kHelperMessageDir",    "kHelperInstalledPath", "kHelperBundledPath",
            "kHelperInstallerPath", "kHelperInstallRoot",   "kHelperInstallElevation"};
        QVariantMap rig;
        for (const QString& key : rigKeys) {
            rig.insert(key, AppSettings::shared().value(key));
        }
        netTest::ServiceEnvironment::get().resetSettings();
        for (auto it = rig.begin(); it != rig.end(); ++it) {
            AppSettings::shared().setValue(it.key(), it.value());
        }
        ASSERT_NO_FATAL_FAILURE(chainTest::signInWithPassword());
        placeInstalledFile();
        launchDaemon();

        session = std::make_unique<ManagerAccSession>(AcceleratorProcessManager::shared());
        control =
            std::make_unique<AccelerationController>(*session, std::make_shared<ProcessManagerDaemonLink>());
        control->chain().startDelayMs = 0;
        control->alertDelayMs = 0;
        QObject::connect(control.get(), &AccelerationController::failed,
                         [this](const AccelerationFailure& f) { failures << f.message; });
        QObject::connect(control.get(), &AccelerationController::stateChanged,
                         [this](U state) { states.push_back(state); });
        installSignOutStop(*control);
    }
    void TearDown() override {
        ZVLoginManager::setStopAccelerationHook({});
        control.reset();
        session.reset();
        AcceleratorProcessManager::shared().setConnectSuccessBlock({});
        ZVUserManager::shared().clear();
        HelperRig::TearDown();
    }

    testService::Service& service() { return netTest::ServiceEnvironment::get().service(); }
    // Waits until the acceleration and the daemon's session are both on.
    bool on() {
        return spinUntil([&] { return control->state() == U::on && control->sessionStatus() == S::on; },
                         30000);
    }
    bool off() {
        return spinUntil([&] { return control->state() == U::off && control->sessionStatus() == S::off; },
                         30000);
    }
    QString handedAddress() const {
        return control->chain().accConfig().value("server").toObject().value("address").toString();
    }

    std::unique_ptr<ManagerAccSession> session;
    std::unique_ptr<AccelerationController> control;
    QStringList failures;
    std::vector<U> states;
};

TEST_F(AccelerationRoad, AccelerateChangeNodeSignOutAndQuitThroughTheControllerAlone) {
    const ZVGameInfo g = chainTest::worldGame(9001);
    GameZoneInfo zone = g.zone_info[0];
    zone.selectSecondIndex = 1;
    const ZVNodeInfoModel first = chainTest::worldNode(102);
    ZVNodeInfoModel second = chainTest::worldNode(102);
    second.id = 103;
    second.publicip = "198.51.100.33";
    second.host_name = "Second node";

    // Accelerate: the chain runs to the daemon, which reports on.
    EXPECT_EQ(control->accelerate(g, zone, first), AccelerationController::Outcome::started);
    ASSERT_TRUE(on()) << failures.join("\n").toStdString() << daemonLog();
    EXPECT_TRUE(failures.isEmpty()) << failures.join("\n").toStdString();
    EXPECT_EQ(states.front(), U::off);
    EXPECT_NE(std::find(states.begin(), states.end(), U::getAccInfo), states.end());
    EXPECT_EQ(handedAddress(), first.publicip);
    EXPECT_EQ(AcceleratorProcessManager::shared().accingGameId(), g.game_id);
    EXPECT_TRUE(control->lineMeter().running());
    ASSERT_TRUE(control->recentChoice().has_value());
    EXPECT_EQ(control->recentChoice()->second.publicip, first.publicip);
    ASSERT_TRUE(spinUntil(
        [&] { return DataBaseManager::cachedNode(zone.selectedZone().acct_id).has_value(); }, 5000));
    EXPECT_TRUE(spinUntil([&] { return !service().requestsTo(kTry).isEmpty(); }, 10000));
    // The same choice again changes nothing.
    EXPECT_EQ(control->accelerate(g, zone, first), AccelerationController::Outcome::alreadyOn);

    // Another node: what runs is stopped, the new node started once the
    // daemon reported the first one off.
    states.clear();
    EXPECT_EQ(control->accelerate(g, zone, second), AccelerationController::Outcome::restarted);
    EXPECT_EQ(states.front(), U::disconnecting);
    ASSERT_TRUE(spinUntil([&] { return handedAddress() == second.publicip; }, 30000)) << daemonLog();
    ASSERT_TRUE(on()) << failures.join("\n").toStdString() << daemonLog();
    EXPECT_TRUE(failures.isEmpty()) << failures.join("\n").toStdString();
    EXPECT_EQ(control->node()->publicip, second.publicip);
    EXPECT_EQ(control->recentChoice()->second.publicip, second.publicip);
    EXPECT_GE(count(daemonLog(), "\"IDLE\""), 1u) << "the first node's session ended";

    // Sign-out while on: the quality report at once, the stop half a second
    // later, the member cleared at once.
    service().clearLog();
    ZVLoginManager::logout();
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    EXPECT_EQ(control->sessionStatus(), S::on) << "the disconnect waits half a second";
    ASSERT_TRUE(off()) << daemonLog();
    ASSERT_TRUE(spinUntil([&] { return !service().requestsTo(kQuality).isEmpty(); }, 10000));
    EXPECT_EQ(service()
                  .requestsTo(kQuality)
                  .first()
                  .value("json")
                  .toObject()
                  .value("close_way")
                  .toObject()
                  .value("code")
                  .toInt(),
              1)
        << "a normal stop";
    EXPECT_TRUE(failures.isEmpty()) << "the member's own stop is no failure";

    // Quit while on: the question first; confirmed, the acceleration stops
    // and the app ends.
    ASSERT_NO_FATAL_FAILURE(chainTest::signInWithPassword());
    spinUntil([&] { return !session->isStopAcc(); }, 2000);
    EXPECT_EQ(control->accelerate(g, zone, first), AccelerationController::Outcome::started);
    ASSERT_TRUE(on()) << failures.join("\n").toStdString() << daemonLog();
    auto services = std::make_shared<AppServices>();
    services->accelerationControl = control.get();
    trimbly::StartSteps steps = trimbly::serviceStartSteps(services, QString());
    steps.setUpRecordStore = {};
    steps.tearDownRecordStore = {};
    int exits = 0;
    steps.exitEventLoop = [&] { ++exits; };
    LatePresenter alerts([](const AlertRequest&, int) { return 0; });
    trimbly::AppDelegate delegate(std::move(steps), &alerts);
    delegate.requestTerminate();
    EXPECT_TRUE(delegate.quitQuestionOpen());
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }, 5000));
    EXPECT_EQ(alerts.opened, 1);
    EXPECT_TRUE(off()) << daemonLog();
    EXPECT_TRUE(failures.isEmpty()) << failures.join("\n").toStdString();
}

}  // namespace
