// Signing out while accelerating, against the real daemon (the test build
// with the engine stand-in): the quality is reported at once, the
// acceleration is stopped half a second later, and the member is cleared at
// once; signing out while idle stops nothing.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "services/acceleration/accSession.h"
#include "services/acceleration/accelerationController.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/acceleration/processManagerDaemonLink.h"
#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "tests/app/helper/helperRig.h"
#include "tests/app/support/secretTestSupport.h"

namespace {

using namespace helper_rig;

class SignOutStop : public HelperRig {
  protected:
    void SetUp() override {
        HelperRig::SetUp();
        if (IsSkipped()) {
            return;
        }
        manager = &AcceleratorProcessManager::shared();
        session = std::make_unique<ManagerAccSession>(*manager);
        control =
            std::make_unique<AccelerationController>(*session, std::make_shared<ProcessManagerDaemonLink>());
        installSignOutStop(*control);
        // The records a quality report is made of, as the start chain and the
        // game page store them: each one's JSON text.
        AppSettings& settings = AppSettings::shared();
        settings.setValue("kAccGameInfoDetail", QStringLiteral(R"({"game_id":7})"));
        settings.setValue("kRecentAccZoneInfo", QStringLiteral(R"({"acct_id":3})"));
        settings.setValue("kRecentAccNodeInfo", QStringLiteral(R"({"id":11})"));
        manager->setQualityReporter(
            [this](const QJsonObject& game, const QJsonObject& zone, const QJsonObject& node) {
                reportedAt = sinceSignOut.isValid() ? sinceSignOut.elapsed() : -2;
                reportedIds = {game.value("game_id").toInt(), zone.value("acct_id").toInt(),
                               node.value("id").toInt()};
                ++reports;
            });
    }
    void TearDown() override {
        if (manager != nullptr) {
            manager->setQualityReporter({});
            manager->setConnectSuccessBlock({});
            ZVLoginManager::setStopAccelerationHook({});
        }
        control.reset();
        session.reset();
        ZVUserManager::shared().clear();
        HelperRig::TearDown();
    }
    // A stored member whose credential the secret store holds (in memory
    // here: no keyring on this bus), restored as at start.
    void signIn() {
        AppSettings::shared().setValue(
            "kLoginUserInfo",
            QString::fromUtf8(QJsonDocument(QJsonObject{{"uid", "42"}, {"member_name", "alice"}}).toJson()));
        secretTest::writeSecret(ZVUserManager::credentialSecretKey(), "cred-stop-1");
        ASSERT_TRUE(secretTest::restoreMember());
    }

    AcceleratorProcessManager* manager = nullptr;
    std::unique_ptr<ManagerAccSession> session;
    std::unique_ptr<AccelerationController> control;
    QElapsedTimer sinceSignOut;
    qint64 reportedAt = -1;
    std::vector<int> reportedIds;
    int reports = 0;
};

TEST_F(SignOutStop, SignOutWhileAcceleratingReportsAtOnceAndStopsHalfASecondLater) {
    connectManager(*manager);
    signIn();
    manager->startAcceleration(
        QJsonDocument::fromJson(R"({"client":{"username":"u1"},"server":{"address":"10.0.0.1"}})").object(),
        QJsonDocument::fromJson(R"({"cn2":{}})").object());
    ASSERT_TRUE(spinUntil([&] { return manager->status() == EAcceleratorStatus::on; }, 10000));

    QSignalSpy stateChanges(&ZVUserManager::shared(), &ZVUserManager::loginStateChanged);
    sinceSignOut.start();
    ZVLoginManager::logout();
    EXPECT_EQ(reports, 1) << "the quality is reported before sign-out returns";
    EXPECT_EQ(reportedIds, (std::vector<int>{7, 3, 11})) << "the stored records, read back from their text";
    EXPECT_GE(reportedAt, 0);
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn()) << "the member is cleared at once";
    EXPECT_EQ(stateChanges.count(), 1);
    EXPECT_EQ(manager->status(), EAcceleratorStatus::on) << "the disconnect waits half a second";

    ASSERT_TRUE(spinUntil([&] { return manager->status() != EAcceleratorStatus::on; }, 10000));
    EXPECT_GE(sinceSignOut.elapsed(), 400);
    ASSERT_TRUE(spinUntil([&] { return manager->status() == EAcceleratorStatus::off; }, 10000));
    spinUntil([] { return false; }, 1500);
    EXPECT_EQ(reports, 1) << "no second report from the stop";
}

TEST_F(SignOutStop, SignOutWhileIdleStopsNothing) {
    signIn();
    ASSERT_EQ(manager->status(), EAcceleratorStatus::off);
    ZVLoginManager::logout();
    EXPECT_FALSE(ZVUserManager::shared().isSignedIn());
    spinUntil([] { return false; }, 1500);
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(manager->isStopAcc());
}

}  // namespace
