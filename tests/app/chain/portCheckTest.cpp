// The port checks of a multi-link zone against relay nodes in a network of
// the test's own (loopback addresses of a private namespace): the relay
// nodes' UDP echo is the testbed's probe responder, their TCP ports listening
// sockets; some ports are closed. Shows the line entries that pass and the
// report fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>

#include "services/startchain/nodePortCheck.h"
#include "tests/app/net/netTestSupport.h"
#include "tests/probe/privateNetwork.h"

namespace {

// Empty means the private network is ready; any other text is the reason the tests are skipped.
std::string g_problem = "not set up";

// Returns a listening socket the caller must close, or -1. Nobody needs to accept: the kernel
// completes handshakes from the backlog, which is enough for a connect probe to succeed.
int listenOn(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, ip, &at.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

JXNodePathInfo path(const char* ip, QList<qint64> tcp, QList<qint64> udp, qint64 desDelay) {
    JXNodePathInfo p;
    p.ip = ip;
    p.tcp_port = tcp;
    p.udp_port = udp;
    p.desDelay = desDelay;
    return p;
}

ZVNodeInfoModel relayNode(const char* publicip, qint64 gameDelay, QList<JXNodePathInfo> paths) {
    ZVNodeInfoModel n;
    n.publicip = publicip;
    n.gameDelay = gameDelay;
    n.path = paths;
    return n;
}

JXZoneNodePathInfo area(const char* name, QList<ZVNodeInfoModel> nodes, QStringList pings) {
    JXZoneNodePathInfo a;
    a.area = name;
    a.nodes = nodes;
    a.ping_ip_list = pings;
    return a;
}

class PortCheckTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Done once for the suite, before any sockets or responders are made, since a socket
        // belongs to the network namespace it was created in.
        g_problem = probeTest::enterPrivateNetwork();
        QWGlobalPing::setReplyTimeout(std::chrono::milliseconds(800));
    }
    void SetUp() override {
        if (!g_problem.empty()) {
            // The skip keeps the test body from running, but TearDown still runs, with no
            // listeners to close.
            GTEST_SKIP() << g_problem;
        }
        m_context = std::make_unique<QObject>();
    }
    void TearDown() override {
        for (int fd : m_listeners) {
            close(fd);
        }
    }

    std::optional<NodePortCheck::Outcome> run(NodePortCheck& check, const ZVNodeInfoModel& main,
                                              const std::optional<ZVNodeInfoModel>& second,
                                              const std::optional<JXZoneNodePathInfo>& mainPath,
                                              const QList<JXZoneNodePathInfo>& areas) {
        // Stays empty until the callback comes, which tells a check that never answered from one
        // that answered with a refusal.
        std::optional<NodePortCheck::Outcome> outcome;
        check.checkNodePorts(main, second, mainPath, areas, m_context.get(),
                             [&](const NodePortCheck::Outcome& o) { outcome = o; });
        // A time-out is recorded without stopping the test, so callers assert has_value before
        // they read the outcome.
        EXPECT_TRUE(netTest::waitFor([&] { return outcome.has_value(); }, 30000));
        return outcome;
    }

    std::unique_ptr<QObject> m_context;
    std::vector<int> m_listeners;
};

TEST_F(PortCheckTest, LinesThatAnswerBecomeEntriesWithTheirReports) {
    // Node A: TCP 2080 open, 2081 closed; UDP 9999 echoes, 9998 closed.
    // Node B (line two): its one TCP port is closed. Node C (area jp-2)
    // answers on both; node D (area jp-3) has no path of its own.
    m_listeners = {listenOn("127.0.0.21", 2080), listenOn("127.0.0.23", 2080)};
    ASSERT_GE(m_listeners[0], 0);
    ASSERT_GE(m_listeners[1], 0);
    probeTest::Responder echoA(ZV_PROBE_RESPONDER, "127.0.0.21", {9999});
    probeTest::Responder echoB(ZV_PROBE_RESPONDER, "127.0.0.22", {8888});
    probeTest::Responder echoC(ZV_PROBE_RESPONDER, "127.0.0.23", {7777});
    // Waited for before the check starts, since a probe sent to an echo that isn't up yet would
    // count as unanswered.
    ASSERT_TRUE(echoA.ready() && echoB.ready() && echoC.ready());

    // The node's own address is deliberately second in the path list, so the test can see it moved
    // to the front of the line entry.
    const ZVNodeInfoModel a = relayNode(
        "127.0.0.21", 48,
        {path("198.18.0.5", {7000}, {7001}, 7), path("127.0.0.21", {2080, 2081}, {9998, 9999}, 12)});
    const ZVNodeInfoModel b = relayNode("127.0.0.22", 52, {path("127.0.0.22", {3080}, {8888}, 20)});
    const ZVNodeInfoModel c = relayNode("127.0.0.23", 61, {path("127.0.0.23", {2080}, {7777}, 30)});
    const ZVNodeInfoModel d = relayNode("127.0.0.24", 70, {path("198.18.0.9", {2080}, {7777}, 30)});

    NodePortCheck check;
    const auto outcome =
        run(check, a, b, area("jp", {a, b}, {"127.0.0.1", "10.77.0.1"}),
            {area("jp-2", {c}, {"127.0.0.23"}), area("jp-3", {d}, {}), area("jp-4", {}, {})});
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->passed);

    // Only A is left: B's UDP 8888 echoes, but nothing listens on its TCP 3080, and a line needs
    // both.
    ASSERT_EQ(outcome->multiLinks.size(), 1);
    const QJsonObject line = outcome->multiLinks[0].toObject();
    EXPECT_EQ(line.value("server").toString(), "127.0.0.21");
    EXPECT_EQ(line.value("port").toInteger(), 2080);
    EXPECT_EQ(line.value("delay").toInteger(), 48);
    const QJsonArray paths = line.value("path").toArray();
    ASSERT_EQ(paths.size(), 2);
    // The node's own ports are cut down to those that answered: 2081 and 9998 are gone.
    EXPECT_EQ(paths[0].toObject(), QJsonObject({{"ip", "127.0.0.21"},
                                                {"tcp_port", QJsonArray{2080}},
                                                {"udp_port", QJsonArray{9999}},
                                                {"proc", "tcp"}}));
    // The other hop keeps its ports as given, although nothing in this test answers at 198.18.0.5.
    EXPECT_EQ(paths[1].toObject(), QJsonObject({{"ip", "198.18.0.5"},
                                                {"tcp_port", QJsonArray{7000}},
                                                {"udp_port", QJsonArray{7001}},
                                                {"proc", "tcp"}}));
    // The report keeps the order of the path list, unlike the line entry. Its game_delay is the
    // sum over the hops, 7 + 12 = 19, not the node's own 48.
    EXPECT_EQ(outcome->mainReports,
              QJsonArray({QJsonObject{{"link_node", QJsonArray{"198.18.0.5", "127.0.0.21"}},
                                      {"link_node_delay", QJsonArray{7, 12}},
                                      {"game_delay", 19}}}));
    EXPECT_EQ(outcome->lowestDelay, 48);

    // Two entries for three further areas: jp-3 has a node but no usable line and stays with an
    // empty multiLink, while jp-4 has no nodes and is left out.
    ASSERT_EQ(outcome->multiZoneLinkInfo.size(), 2);
    const QJsonObject jp2 = outcome->multiZoneLinkInfo[0].toObject();
    EXPECT_EQ(jp2.value("area").toString(), "jp-2");
    ASSERT_EQ(jp2.value("multiLink").toArray().size(), 1);
    EXPECT_EQ(jp2.value("multiLink").toArray()[0].toObject().value("server").toString(), "127.0.0.23");
    EXPECT_EQ(outcome->multiZoneLinkInfo[1].toObject(),
              QJsonObject({{"multiLink", QJsonArray()}, {"area", "jp-3"}}));
    // These are the gameDelay values of C and D. An area gets its delay even when none of its
    // nodes gives a line, as with jp-3.
    EXPECT_EQ(outcome->delayMap.value("jp-2"), 61);
    EXPECT_EQ(outcome->delayMap.value("jp-3"), 70);

    // The main area comes first, then the further ones in the order given, and here jp-4 is
    // included.
    ASSERT_EQ(outcome->areas.size(), 4);
    EXPECT_GE(outcome->areas[0].uploadDelay, 1);  // 127.0.0.1 answered, 10.77.0.1 did not
    EXPECT_GE(outcome->areas[1].uploadDelay, 1);
    // With no addresses to ping, the delay is -1, the same mark as for no answer.
    EXPECT_EQ(outcome->areas[2].uploadDelay, -1);
}

TEST_F(PortCheckTest, MainLineWithoutAnswersIsRefused) {
    probeTest::Responder echo(ZV_PROBE_RESPONDER, "127.0.0.31", {9999});
    ASSERT_TRUE(echo.ready());
    // UDP answers but every TCP port is closed.
    const ZVNodeInfoModel a = relayNode("127.0.0.31", 40, {path("127.0.0.31", {2080}, {9999}, 5)});
    NodePortCheck check;
    auto outcome = run(check, a, std::nullopt, area("jp", {a}, {}), {});
    ASSERT_TRUE(outcome.has_value());
    // The UDP echo on 9999 alone doesn't carry the line; without an open TCP port the whole check
    // is refused.
    EXPECT_FALSE(outcome->passed);
    EXPECT_TRUE(outcome->multiLinks.isEmpty());

    // A node without a path of its own is no main line either.
    const ZVNodeInfoModel noPath = relayNode("127.0.0.31", 40, {path("198.18.0.1", {2080}, {9999}, 5)});
    outcome = run(check, noPath, std::nullopt, area("jp", {noPath}, {}), {});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->passed);
}

TEST_F(PortCheckTest, StartingAgainCancelsTheRunningProbes) {
    // A UDP port that never answers keeps the first check's probes running.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(6500);
    inet_pton(AF_INET, "127.0.0.41", &at.sin_addr);
    // Binding matters: a closed UDP port is reported back at once by ICMP, while a bound socket
    // that nobody reads swallows the probe and leaves it waiting.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    const ZVNodeInfoModel slow = relayNode("127.0.0.41", 40, {path("127.0.0.41", {}, {6500}, 5)});

    NodePortCheck check;
    int firstDone = 0;
    check.checkNodePorts(slow, std::nullopt, std::nullopt, {}, m_context.get(),
                         [&](const NodePortCheck::Outcome&) { ++firstDone; });
    // Started on the same object with no event loop turn in between, so the first check can't have
    // finished yet.
    const auto outcome = run(check, slow, std::nullopt, std::nullopt, {});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->passed);
    // Gives a callback of the first check that might still be queued a chance to run, so the zero
    // below means it was dropped and not merely late.
    QCoreApplication::processEvents();
    // A cancelled check stays silent: its callback isn't called with a failure either.
    EXPECT_EQ(firstDone, 0);
    close(silent);
}

}  // namespace
