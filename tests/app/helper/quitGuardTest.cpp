// Quitting while a game is accelerated, against the real daemon (the test
// build with the engine stand-in) in its own network namespace: the app asks
// first; cancelled, the app and the acceleration go on; confirmed, the
// daemon's acceleration stops and the app ends.
#include <QJsonDocument>

#include "Main/appDelegate.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;

QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

class QuitGuard : public HelperRig {
  protected:
    void TearDown() override {
        AcceleratorProcessManager::shared().setConnectSuccessBlock({});
        HelperRig::TearDown();
    }
};

TEST_F(QuitGuard, AsksBeforeQuittingAnAccelerationAndStopsItOnlyWhenConfirmed) {
    AcceleratorProcessManager& manager = AcceleratorProcessManager::shared();
    placeInstalledFile();
    launchDaemon();
    bool connected = false;
    manager.setConnectSuccessBlock([&] { connected = true; });
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    helper.checkInstall();
    helper.setConnectionSuccessBlock([&manager] { manager.helperDidConnect(); });
    ASSERT_TRUE(spinUntil([&] { return connected; }, 10000));
    manager.startAcceleration(object(R"({"client":{"username":"u1","password":"p","client_type":8},)"
                                     R"("server":{"address":"10.0.0.1"},"fake_engine":{"connect_ms":300}})"),
                              object(R"({"divert":{"apiVersion":2},"cn2":{}})"));
    ASSERT_TRUE(spinUntil([&] { return manager.status() == EAcceleratorStatus::on; }, 10000));

    int button = 1;  // cancel first
    LatePresenter alerts([&](const AlertRequest& request, int) {
        EXPECT_EQ(request.buttons.size(), 2);
        return button;
    });
    trimbly::StartSteps steps;
    steps.accelerating = [&manager] { return manager.status() != EAcceleratorStatus::off; };
    steps.stopAcceleration = [&manager] { manager.stopAcceleration(); };
    int exits = 0;
    steps.exitEventLoop = [&] { ++exits; };
    trimbly::AppDelegate delegate(std::move(steps), &alerts);

    delegate.requestTerminate();
    EXPECT_TRUE(delegate.quitQuestionOpen());
    ASSERT_TRUE(spinUntil([&] { return !delegate.quitQuestionOpen(); }, 5000));
    // Given time to stop, nothing stops: the acceleration stays on.
    spinUntil([] { return false; }, 1500);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(manager.status(), EAcceleratorStatus::on);
    EXPECT_EQ(alerts.opened, 1);

    button = 0;
    delegate.requestTerminate();
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }, 5000));
    EXPECT_EQ(alerts.opened, 2);
    EXPECT_TRUE(spinUntil([&] { return manager.status() == EAcceleratorStatus::off; }, 10000))
        << "the daemon's acceleration stops";
    EXPECT_GE(count(daemonLog(), "\"eventName\":\"IDLE\""), 1u) << "the daemon reports the stop";
}

}  // namespace
