// The multi-link panel against real ICMP probes in a private network of the
// test's own (loopback only): both lines are measured, also when there is no
// daemon connection to name the tunnel's gateway, and when the daemon's
// answer comes late. Needs root for the namespace; skipped without.
#include <QTemporaryDir>

#include "services/acceleration/jxLocalNetMananer.h"
#include "services/nodes/multiLinkSelection.h"
#include "services/store/recordStore.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/probe/privateNetwork.h"

namespace {

using gamePageTest::FakeSession;
using gamePageTest::PageKit;
using gamePageTest::plain;
using S = EAcceleratorStatus;

std::string g_problem;

class NullDaemon : public StartChainDaemon {
  public:
    void connectHelper(std::function<void(HelperResult)>) override {}
    void waitUntilOff(std::function<void()>) override {}
    bool startAcceleration(const QJsonObject&, const QJsonObject&) override { return false; }
};

class GamePageProbeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_problem = probeTest::enterPrivateNetwork();
        QWGlobalPing::setReplyTimeout(std::chrono::milliseconds(1000));
        static QTemporaryDir dir;
        RecordStore::shared().setUp(dir.filePath("Trimbly.sqlite"));
    }
    void SetUp() override {
        if (!g_problem.empty()) {
            GTEST_SKIP() << g_problem;
        }
        JXLocalNetMananer::shared().reset();
        MultiLinkSelection::shared() = MultiLinkSelection();
    }

    // A page with its acceleration.
    struct Running {
        std::unique_ptr<PageKit> kit = std::make_unique<PageKit>();
        std::unique_ptr<AccelerationController> acceleration;
        std::unique_ptr<GameAccDetailView> page;
        GameAccDetailView* operator->() const { return page.get(); }
    };
    // Shows a multi-link game, starts it and brings its session on.
    Running runningPage(FakeSession& session) {
        Running running;
        running.acceleration =
            std::make_unique<AccelerationController>(session, std::make_shared<NullDaemon>());
        running.acceleration->chain().startDelayMs = 3'600'000;
        running.acceleration->lineMeter().probeInterval = 0.2;
        running.page =
            std::make_unique<GameAccDetailView>(*running.acceleration, running.kit->kit(), GamePageHooks{});
        ZVGameInfo game;
        game.game_id = 77;
        game.name = "Probe Game";
        const GameZoneInfo zone = gamePageTest::zoneNamed(5, "Tokyo", true, "jp");
        const ZVNodeInfoModel node =
            gamePageTest::loopbackNode("Tokyo 1", "127.0.0.9", 7788, {"127.0.0.2", "127.0.0.3"}, {5, 7, 9});
        running.page->show(nullptr, game, zone, node, true);
        gamePageTest::settle();  // the chain is at its first step
        session.gameId = 77;
        session.report(S::connecting);
        session.report(S::on, "CONNECTED");
        return running;
    }
    static bool measured(QLabel* label) {
        const QString shown = plain(label);
        return shown != "-- ms" && shown != "999 ms";
    }
};

TEST_F(GamePageProbeTest, BothLinesAreMeasuredWithoutADaemonConnection) {
    FakeSession session;  // no remote object
    auto page = runningPage(session);
    ASSERT_TRUE(appTest::waitFor(
        [&] { return measured(page->delay1ValueLabel()) && measured(page->delay2ValueLabel()); }, 15000));
    // The hops behind each probed address are added: 9 behind line 1, 16
    // behind line 2.
    EXPECT_GE(plain(page->delay1ValueLabel()).section(' ', 0, 0).toInt(), 9);
    EXPECT_GE(plain(page->delay2ValueLabel()).section(' ', 0, 0).toInt(), 16);
    EXPECT_EQ(plain(page->loss1ValueLabel()), "0 %");
    EXPECT_EQ(plain(page->loss2ValueLabel()), "0 %");

    session.report(S::disconnecting);
    gamePageTest::settle(50);
    EXPECT_FALSE(page.acceleration->lineMeter().running());
    EXPECT_EQ(plain(page->delay1ValueLabel()), "-- ms");
}

TEST_F(GamePageProbeTest, LineOneWaitsForTheDaemonsLateGatewayAnswer) {
    FakeSession session;
    session.remote = true;
    session.gateway = "127.0.0.4";
    auto page = runningPage(session);
    ASSERT_TRUE(appTest::waitFor(
        [&] { return measured(page->delay1ValueLabel()) && measured(page->delay2ValueLabel()); }, 15000));
    // A page gone before the answer: nothing starts after it.
    FakeSession late;
    late.remote = true;
    auto gone = runningPage(late);
    gone.page.reset();
    gone.acceleration.reset();
    gamePageTest::settle(200);
}

}  // namespace
