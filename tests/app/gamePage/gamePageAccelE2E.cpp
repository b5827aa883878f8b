// The game page against the real daemon in the acceleration test network
// (testbed/accel), with the relay node behind the impairment hop and the test
// service: a press on accelerate goes through connecting to on with the
// clock running; the line panel shows the delay the probes measure over a hop
// of 20 ms each way and the loss under 15 % impairment; the relay node
// restarted mid-game leaves the session on and the line measured; stop turns
// it off, and the client's routes and resolver are as they were. Needs root
// (label e2e); every wait is generous.
#include <unistd.h>

#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/pageNetRig.h"

namespace {

using namespace std::chrono_literals;
using pageNet::PageNetSession;
using zvtest::AccelRig;
using U = EAcceleratorUIStatus;

using GamePageNet = pageNet::PageNetFixture;

// The outer half: the network and the daemon up, the page's half run inside
// the client namespace, the system state compared after.
TEST_F(GamePageNet, AccelerateWatchTheLineAndStopAgainstTheRealDaemon) {
    if (pageNet::insideNetwork()) {
        GTEST_SKIP() << "the outer half";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the test network";
    }
    AccelRig rig("zvp" + std::to_string(getpid() % 100000));
    const std::string account = pageNet::relayAccount(netGame().game_id, *ZVUserManager::shared().userPwd());
    const zvtest::Result up = rig.up({"--user", account, "--delay", "20"});
    ASSERT_TRUE(up.ok()) << up.output;
    const zvtest::SystemSnapshot before = rig.snapshot();
    const zvtest::Result daemon = rig.startDaemon();
    ASSERT_TRUE(daemon.ok()) << daemon.output << rig.logs();

    const zvtest::Result inner =
        pageNet::runInside(rig, ZV_KEYRING_SESSION, "GamePageNet.InsideTheClientNamespace", 420s);
    EXPECT_TRUE(inner.ok()) << inner.output << rig.logs();
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;

    // Every change the acceleration made to the client is gone.
    EXPECT_TRUE(rig.waitStatus(2, 60s)) << rig.logs();
    const zvtest::SystemSnapshot after = rig.snapshot();
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.resolver, before.resolver);
    EXPECT_FALSE(rig.utunUp());
    rig.down();
}

// The inner half (runs only inside the network).
TEST_F(GamePageNet, InsideTheClientNamespace) {
    const std::optional<std::string> prefix = pageNet::insideNetwork();
    if (!prefix) {
        GTEST_SKIP() << "runs inside the test network only";
    }
    PageNetSession net(*prefix, ZV_HELPER_DAEMON, ZV_HELPER_INSTALLER);
    GameAccDetailView& page = net.page();
    net.show(netGame(), netZone(), netNode());
    ASSERT_TRUE(netTest::waitFor([&] { return page.uiStatus() == U::off; }, 10000));

    // Accelerate: connecting, then on, with the clock counting.
    net.pressAccelerate();
    ASSERT_TRUE(netTest::waitFor([&] { return page.uiStatus() == U::on; }, 90000))
        << net.alerts.join("\n").toStdString() << net.rig().logs();
    EXPECT_TRUE(net.states.contains(U::connecting) || net.states.contains(U::getAccInfo));
    EXPECT_TRUE(net.alerts.isEmpty()) << net.alerts.join("\n").toStdString();
    EXPECT_EQ(AcceleratorProcessManager::shared().status(), EAcceleratorStatus::on);
    QLabel* clock = page.btnView()->accTimeLabel();
    ASSERT_TRUE(netTest::waitFor([&] { return clock->text() != "00:00:00"; }, 10000));
    const QString first = clock->text();
    ASSERT_TRUE(netTest::waitFor([&] { return clock->text() != first; }, 10000)) << first.toStdString();

    // The line: two hops of 20 ms each way, so about 40 ms round trip.
    ASSERT_TRUE(netTest::waitFor(
        [&] {
            const std::optional<double> d = net.delay();
            return d && *d >= 30 && *d <= 150;
        },
        30000))
        << page.delayValueLabel()->text().toStdString();
    EXPECT_EQ(net.loss().value_or(-1), 0);

    // 15 % of the hop's packets lost: the panel shows a loss (the session's
    // share of lost probes, so it stays once the loss has ended).
    ASSERT_TRUE(net.rig().impair("loss 0.15").ok());
    EXPECT_TRUE(netTest::waitFor([&] { return net.loss().value_or(0) > 0; }, 90000))
        << page.lossValueLabel()->text().toStdString();
    ASSERT_TRUE(net.rig().impair("loss 0").ok());

    // The relay node restarts mid-game: the daemon reconnects within its
    // heartbeat limits, the session stays on without an alert and the panel
    // shows a measured line again.
    ASSERT_TRUE(net.rig().net({"restart-relay"}).ok());
    const double lossAtRestart = net.loss().value_or(0);
    EXPECT_TRUE(netTest::waitFor(
        [&] {
            const std::optional<double> d = net.delay();
            return page.uiStatus() == U::on && d && *d > 0 && net.loss().value_or(100) < 100;
        },
        90000))
        << page.lossValueLabel()->text().toStdString() << " " << page.delayValueLabel()->text().toStdString()
        << net.rig().logs();
    EXPECT_TRUE(AccelRig::waitForText(net.rig().logOf("relay"), "login ", 60s)) << net.rig().logs();
    EXPECT_GE(net.loss().value_or(0), lossAtRestart);
    EXPECT_EQ(page.uiStatus(), U::on) << net.alerts.join("\n").toStdString();
    EXPECT_TRUE(net.alerts.isEmpty()) << net.alerts.join("\n").toStdString();

    // Stop: off, and the daemon's acceleration with it.
    if (page.uiStatus() == U::on) {
        net.pressStop();
    }
    ASSERT_TRUE(netTest::waitFor(
        [&] {
            return page.uiStatus() == U::off &&
                   AcceleratorProcessManager::shared().status() == EAcceleratorStatus::off;
        },
        60000));
    EXPECT_FALSE(net.acceleration().lineMeter().running());
}

}  // namespace
