// The launch set-up against the test service: the client configuration, the
// service clock with its 2 s deadline, and the member refresh after it, also
// for a member still coming back from the keyring (a real gnome-keyring).
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>

#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/identity/commonTool.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/app/support/secretTestSupport.h"

using netTest::ServiceEnvironment;
using netTest::waitFor;

namespace {

// Runs syncServerTime and launchSetup against the loopback service, with clock replies that are
// good, stalled or lacking a time. Each test starts from fresh settings, no member and a zero
// timeDiff, because the singletons outlive a test. Results arrive through the event loop, so the
// tests spin it with waitFor and then read counters, signal spies and the service's request log. A
// waitFor whose predicate is always false simply lets time pass, to show that nothing happens a
// second time.
class LaunchSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceEnvironment::get().resetSettings();
        ZVUserManager::shared().clear();
        CommonTool::shared().timeDiff = 0;
    }
    void TearDown() override { ZVUserManager::shared().clear(); }
    testService::Service& service() { return ServiceEnvironment::get().service(); }
    const QString ntp = QStringLiteral("/api/common_bll/v1/external/ntp_time");
    const QString detail = QStringLiteral("/api/common_bll/v1/member/detail");
};

TEST_F(LaunchSetup, ClockReplySetsTheOffsetAndRunsTheCompletionOnce) {
    const double offset = service().world().value("clockOffsetSeconds").toDouble();
    int runs = 0;
    syncServerTime([&] { ++runs; });
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    EXPECT_NEAR(CommonTool::shared().timeDiff, offset, 5.0);
    // The predicate never holds, so this spends the full 2.5 s, half a second more than the
    // deadline. A deadline timer still armed after the reply would raise runs to 2.
    waitFor([] { return false; }, 2500);  // past the deadline
    EXPECT_EQ(runs, 1);
}

TEST_F(LaunchSetup, SlowOrBadClockRepliesRunTheCompletionOnceAtTheDeadline) {
    const struct {
        const char* name;
        testService::Override override;
    } cases[] = {
        {"stalled", testService::Override{testService::Override::Stall, {}, 1}},
        {"no timestamp", testService::Override{testService::Override::Respond, {200, R"({"ret":0})"}, 1}},
    };
    for (const auto& c : cases) {
        service().setOverride(testService::Host::Api, ntp, c.override);
        // A value that is neither zero nor the service's offset, so an offset that was reset or
        // overwritten can be told from one left alone.
        CommonTool::shared().timeDiff = 12.5;
        int runs = 0;
        QElapsedTimer since;
        since.start();
        qint64 ranAfter = -1;
        syncServerTime([&] {
            ++runs;
            ranAfter = since.elapsed();
        });
        ASSERT_TRUE(waitFor([&] { return runs == 1; })) << c.name;
        // Only the stalled reply is bound to last until the deadline; 1500 ms leaves half a second
        // of slack below the 2 s.
        if (std::string(c.name) == "stalled") {
            EXPECT_GE(ranAfter, 1500) << "the deadline, not the reply";
        }
        // The completion writes to runs and ranAfter by reference, so this wait also keeps them
        // alive until the deadline is past.
        waitFor([] { return false; }, 2500);
        EXPECT_EQ(runs, 1) << c.name;
        EXPECT_EQ(CommonTool::shared().timeDiff, 12.5) << c.name << ": the offset stays";
        service().clearOverrides();
    }
}

// The launch set-up runs before the keyring has handed back the member: the
// refresh waits for the member instead of being lost.
TEST_F(LaunchSetup, MemberStillRestoringIsRefreshedOnceItIsBack) {
    std::optional<bool> stored;
    ZVUserManager::shared().requestMemberDetail(QStringLiteral("cred-alice-7f3a9c"), {},
                                                [&](bool ok) { stored = ok; });
    ASSERT_TRUE(waitFor([&] { return stored.has_value(); }));
    ASSERT_TRUE(*stored);
    // The password comes after the completion; waiting for it gets its request into the log before
    // clearLog, so it can't disturb the empty-log check below.
    ASSERT_TRUE(waitFor([] { return ZVUserManager::shared().userPwd().has_value(); }));

    service().clearLog();
    QSignalSpy restored(&ZVUserManager::shared(), &ZVUserManager::restoreFinished);
    ZVUserManager::shared().restore();  // a new launch
    // restore() returns with the keyring read still open. Without this check the refresh below
    // might run with the member already back and prove nothing about waiting.
    ASSERT_TRUE(ZVUserManager::shared().restoring());
    ZVUserManager::shared().refreshMemberDetail();  // asked for before the keyring answered
    EXPECT_TRUE(service().requests().isEmpty()) << "nothing to sign the request with yet";
    ASSERT_TRUE(waitFor([&] { return restored.count() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !service().requestsTo(detail).isEmpty(); }));
    EXPECT_EQ(
        service().requestsTo(detail).first().value("headers").toObject().value("login-credential").toString(),
        "cred-alice-7f3a9c");

    // The whole set-up: configuration, clock, then the refresh.
    AppServices services;
    services.commonTool = &CommonTool::shared();
    services.users = &ZVUserManager::shared();
    QSignalSpy config(&CommonTool::shared(), &CommonTool::configChanged);
    launchSetup(services);
    EXPECT_TRUE(waitFor([&] { return config.count() == 1; }));
    // The log still holds the refresh that followed the restore, so the one from launchSetup makes
    // two.
    EXPECT_TRUE(waitFor([&] { return service().requestsTo(detail).size() == 2; }));
    EXPECT_EQ(service().requestsTo(ntp).size(), 1);
    // Waits past the clock deadline as well, since a completion run by both reply and deadline
    // would send a third member request.
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(service().requestsTo(detail).size(), 2) << "one refresh per launch set-up";
}

}  // namespace
