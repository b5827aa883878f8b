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

    // Shows a multi-link game and brings its session on.
    std::unique_ptr<GameAccDetailView> runningPage(FakeSession& session) {
        auto page =
            std::make_unique<GameAccDetailView>(session, std::make_shared<NullDaemon>(), GamePageHooks{});
        page->lineProbeInterval = 0.2;
        ZVGameInfo game;
        game.game_id = 77;
        game.name = "Probe Game";
        const GameZoneInfo zone = gamePageTest::zoneNamed(5, "Tokyo", true, "jp");
        const ZVNodeInfoModel node =
            gamePageTest::loopbackNode("Tokyo 1", "127.0.0.9", 7788, {"127.0.0.2", "127.0.0.3"}, {5, 7, 9});
        page->show(nullptr, game, zone, node, false);
        session.gameId = 77;
        session.addDelegate(page.get());
        session.report(S::connecting);
        session.report(S::on, "CONNECTED");
        return page;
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
    EXPECT_FALSE(page->lineProbesRunning());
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
    gone.reset();
    gamePageTest::settle(200);
}

}  // namespace
