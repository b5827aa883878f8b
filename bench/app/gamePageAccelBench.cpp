// The time from a press on the game page's accelerate button to the page
// showing "on", against the real daemon in the acceleration test network
// (testbed/accel, no impairment on the hop) and the test service: ten runs
// with the start chain's pause of 3 s before its first network step, as the
// app has it, and ten without it; prints each run and the p50 of each set
// (target: p50 at most 1.5 s). Needs root. The program brings the network up
// and runs a copy of itself inside the client namespace for the page.
#include <unistd.h>

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/pageNetRig.h"

namespace {

using namespace std::chrono_literals;
using pageNet::PageNetSession;
using zvtest::AccelRig;
using U = EAcceleratorUIStatus;

constexpr int kRuns = 10;

using PageAccelBench = pageNet::PageNetFixture;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

TEST_F(PageAccelBench, PressToOn) {
    if (pageNet::insideNetwork()) {
        GTEST_SKIP() << "the outer half";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the test network";
    }
    AccelRig rig("zvb" + std::to_string(getpid() % 100000));
    const std::string account = pageNet::relayAccount(netGame().game_id, *ZVUserManager::shared().userPwd());
    const zvtest::Result up = rig.up({"--plain", "--user", account});
    ASSERT_TRUE(up.ok()) << up.output;
    const zvtest::Result daemon = rig.startDaemon();
    ASSERT_TRUE(daemon.ok()) << daemon.output << rig.logs();
    const zvtest::Result inner = pageNet::runInside(rig, ZV_KEYRING_SESSION, "PageAccelBench.Inside", 600s);
    // The inner copy's report lines.
    std::istringstream lines(inner.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("bench: ", 0) == 0) {
            std::printf("%s\n", line.c_str() + 7);
        }
    }
    EXPECT_TRUE(inner.ok()) << inner.output << rig.logs();
    rig.down();
}

TEST_F(PageAccelBench, Inside) {
    const std::optional<std::string> prefix = pageNet::insideNetwork();
    if (!prefix) {
        GTEST_SKIP() << "runs inside the test network only";
    }
    PageNetSession net(*prefix, ZV_HELPER_DAEMON, ZV_HELPER_INSTALLER);
    GameAccDetailView& page = net.page();
    net.show(netGame(), netZone(), netNode());
    const int appPause = net.acceleration().chain().startDelayMs;

    for (const int pause : {appPause, 0}) {
        net.acceleration().chain().startDelayMs = pause;
        std::vector<double> seconds;
        for (int run = 0; run < kRuns; ++run) {
            // Off, with the manager's flags cleared, before each press.
            ASSERT_TRUE(netTest::waitFor(
                [&] {
                    const AcceleratorProcessManager& m = AcceleratorProcessManager::shared();
                    return page.uiStatus() == U::off && m.status() == EAcceleratorStatus::off &&
                           !m.isStartContecting();
                },
                60000));
            QElapsedTimer clock;
            clock.start();
            net.pressAccelerate();
            ASSERT_TRUE(netTest::waitFor([&] { return page.uiStatus() == U::on; }, 90000))
                << net.alerts.join("\n").toStdString() << net.rig().logs();
            seconds.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e9);
            std::printf("bench: pause %d ms, run %d: %.3f s\n", pause, run + 1, seconds.back());
            net.pressStop();
        }
        std::printf(
            "bench: press on accelerate to \"on\", pause %d ms: p50 %.3f s over %d runs (target <= 1.5 s)\n",
            pause, median(seconds), kRuns);
        std::fflush(stdout);
    }
}

}  // namespace
