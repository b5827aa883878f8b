// The background node probe against the test service's relay nodes in a
// network of the test's own: the sweep's width and barrier, the follow-up
// batch, the figures and their settings copy, each trigger through a hand
// clock, and no probe while an acceleration runs.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "services/nodes/netlinkReachability.h"
#include "services/nodes/nodeServiceCalls.h"
#include "tests/app/nodes/nodeTestNetwork.h"

namespace {

// Registered while the program's globals are set up, before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may do so.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new nodeTest::Network);

using netTest::waitFor;
using testService::WorldNode;

const QList<WorldNode>& generated() {
    return netTest::ServiceEnvironment::get().service().generatedNodes();
}

// The number of probes that have reached the nodes so far, answered or not. It keeps growing
// across tests, so tests compare two readings and don't expect a fixed value.
quint64 requestsSeen() {
    return nodeTest::network().echo->requests.load();
}

// Waits until no probe has reached the nodes for a while: stopped probes
// may still have one on its way.
quint64 quietRequests() {
    quint64 last = requestsSeen();
    QElapsedTimer still;
    still.start();
    // Quiet means 400 ms without a new request, looked at every 50 ms. The limit ends the wait
    // after 10 s even if probes keep coming; the caller's later comparison then shows that they
    // did.
    QElapsedTimer limit;
    limit.start();
    while (still.elapsed() < 400 && limit.elapsed() < 10000) {
        QTest::qWait(50);
        if (requestsSeen() != last) {
            last = requestsSeen();
            still.restart();
        }
    }
    return last;
}

// A node list the way get_all_node sends it, answered after a while (a real
// reply is never instant).
JXMutiServerTunnelCheckManager::NodeListFetch lateFetch(QList<JXCheckNodeInfo> nodes, bool success = true,
                                                        int* calls = nullptr) {
    // The list is captured by value, because the function is called long after lateFetch() has
    // returned. The counter is captured as a pointer and must outlive the fetches.
    return [nodes, success, calls](QObject* context, std::function<void(bool, const QString&)> done) {
        if (calls) {
            ++*calls;
        }
        QJsonArray list;
        for (const JXCheckNodeInfo& node : nodes) {
            list.append(node.toJSON());
        }
        const QString text = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
        // Encrypted under the first 16 hex digits of the MD5 of the response key, the same key
        // that decodeNodeList() is tested with below.
        const QString cipher =
            testService::Service::encryptField(text, StringCCO::md5(CommonTool::responseKey()).left(16));
        // Tied to the context, so the answer is dropped if that object is destroyed within the 30
        // ms. A failed fetch hands over an empty text.
        QTimer::singleShot(30, context,
                           [done, success, cipher] { done(success, success ? cipher : QString()); });
    };
}

// The first count nodes of one type that do answer, so a sweep over them ends quickly and measures
// all of them. The result is shorter if the world has fewer.
QList<JXCheckNodeInfo> someNodes(int count, int type = 1) {
    QList<JXCheckNodeInfo> nodes;
    for (const WorldNode& node : generated()) {
        if (node.type == type && !node.silent && nodes.size() < count) {
            JXCheckNodeInfo info;
            info.type = type;
            info.ip = node.ip;
            nodes.append(info);
        }
    }
    return nodes;
}

// A probe manager with its surroundings under the test's control, and counters for what it does.
// The manager is declared last and so destroyed first, while the acceleration state and the
// reachability it points to still exist.
struct Rig {
    std::shared_ptr<nodeTest::ManualProbeClock> clock = std::make_shared<nodeTest::ManualProbeClock>();
    AccelerationState acceleration;
    nodeTest::HandReachability reachability;
    bool signedIn = true;
    int fetches = 0;
    int sweeps = 0;
    int sweepEnds = 0;
    std::unique_ptr<JXMutiServerTunnelCheckManager> manager;

    // By default the clock stands still until a test advances it, though replies from the nodes
    // still take real time. With no fetch given, the list comes from the test service through the
    // app's own call; either way it is counted. The lambdas hold this, so a Rig must stay where it
    // was created.
    explicit Rig(JXMutiServerTunnelCheckManager::NodeListFetch fetch = {}, bool realClock = false) {
        JXMutiServerTunnelCheckManager::Seams seams;
        seams.clock = realClock ? std::shared_ptr<ProbeClock>(std::make_shared<SystemProbeClock>())
                                : std::shared_ptr<ProbeClock>(clock);
        seams.acceleration = &acceleration;
        seams.reachability = &reachability;
        // Reads the member at each call, so a test can sign in or out by setting the flag.
        seams.signedIn = [this] { return signedIn; };
        if (fetch) {
            seams.fetch = [this, fetch](QObject* context, std::function<void(bool, const QString&)> done) {
                ++fetches;
                fetch(context, std::move(done));
            };
        } else {
            seams.fetch = [this](QObject* context, std::function<void(bool, const QString&)> done) {
                ++fetches;
                fetchAllNodeList(context, std::move(done));
            };
        }
        seams.responseKey = [] { return CommonTool::responseKey(); };
        manager = std::make_unique<JXMutiServerTunnelCheckManager>(seams);
        QObject::connect(manager.get(), &JXMutiServerTunnelCheckManager::sweepStarted,
                         [this](int, int) { ++sweeps; });
        QObject::connect(manager.get(), &JXMutiServerTunnelCheckManager::sweepEnded,
                         [this](double) { ++sweepEnds; });
    }
    // Waits until the manager is neither fetching nor probing. The states initial, obtained and
    // apiFailed all count as settled, so this returns at once when nothing was started; check the
    // counters to know that a sweep took place.
    bool settle() {
        return waitFor(
            [this] {
                return manager->nodeProbeState() != NodeProbeState::loading &&
                       manager->nodeProbeState() != NodeProbeState::pinging;
            },
            60000);
    }
    void setAccelerating(bool on) {
        acceleration.setStatus(on ? EAcceleratorStatus::on : EAcceleratorStatus::off);
        // Lets reactions that were queued by the change run before the test looks at the manager
        // again.
        QCoreApplication::processEvents();
    }
};

class BackgroundProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_NODE_NETWORK();
        netTest::ServiceEnvironment::get().resetSettings();
    }
};

TEST_F(BackgroundProbe, SweepsEveryNodeFortyAtATimeThenTheFollowUpsFiveAtATime) {
    NEED_NODE_NETWORK();
    zvtest::NodeEchoTun& echo = *nodeTest::network().echo;
    // Uses the real service call and the real clock, because the delays measured here are compared
    // with those the nodes were given.
    Rig rig({}, true);
    JXMutiServerTunnelCheckManager& probe = *rig.manager;

    // What the world's generated nodes had asked for before the sweep ended.
    std::map<uint32_t, uint64_t> atEnd;
    uint64_t peakAtEnd = 0;
    QObject::connect(&probe, &JXMutiServerTunnelCheckManager::sweepEnded, [&](double) {
        // Copies the counters inside the signal, before the follow-up probes can add to them;
        // after the wait it would be too late. The check for empty keeps this to the first sweep,
        // since a second one ends further down.
        if (atEnd.empty()) {
            atEnd = echo.requestsPerAddress();
            peakAtEnd = echo.maxInFlight();
            // Starts the peak anew, so that the later reading covers the follow-up batch and not
            // the sweep's 40.
            echo.resetInFlightPeak();
        }
    });
    echo.resetInFlightPeak();
    // The responder counts from its start, so the sweep's share is the difference from this
    // reading.
    const auto before = echo.requestsPerAddress();
    probe.startCheck();
    EXPECT_EQ(probe.nodeProbeState(), NodeProbeState::loading);
    // A failed fetch ends the wait as well, so the test reports the service's record of the
    // request at once instead of after a minute.
    ASSERT_TRUE(waitFor(
        [&] { return rig.sweepEnds == 1 || probe.nodeProbeState() == NodeProbeState::apiFailed; }, 60000));
    ASSERT_EQ(probe.nodeProbeState(), NodeProbeState::obtained)
        << QJsonDocument(netTest::ServiceEnvironment::get()
                             .service()
                             .requestsTo("/api/common_bll/v1/get_all_node")
                             .value(0))
               .toJson()
               .toStdString();
    EXPECT_EQ(rig.fetches, 1);
    const int worldNodes =
        netTest::ServiceEnvironment::get().service().world().value("nodes").toArray().size();
    ASSERT_EQ(probe.nodes().size(), worldNodes);
    ASSERT_GE(generated().size(), 200);

    // The barrier: every main node was asked before the end, no follow-up node.
    // The width: never more than 40 waited at the nodes at once.
    int mainAsked = 0;
    for (const WorldNode& node : generated()) {
        // An address with no earlier requests is not in the first map and counts as 0. A node
        // asked twice before and three times by the end gives 1, which is right for a main node
        // and wrong for a follow-up.
        const uint64_t asked =
            atEnd[node.address] - (before.count(node.address) ? before.at(node.address) : 0);
        if (node.type == 1) {
            EXPECT_EQ(asked, 1u) << node.ip.toStdString();
            ++mainAsked;
        } else {
            EXPECT_EQ(asked, 0u) << node.ip.toStdString();
        }
    }
    // Makes sure that the loop has seen many main nodes and did not pass for want of them.
    EXPECT_GT(mainAsked, 150);
    // The upper bound is the rule. The lower one is set well below 40, because how many probes
    // overlap depends on the machine and on the nodes' delays.
    EXPECT_LE(peakAtEnd, 40u);
    EXPECT_GE(peakAtEnd, 10u) << "the sweep did not run probes side by side";

    // pingValuesMap: exactly the main nodes that answered, each no sooner
    // than its delay.
    QSet<QString> expected;
    // Silent nodes are left out of the expected set, so one that turned up with a figure would
    // fail the comparison as surely as one that is missing.
    for (const WorldNode& node : generated()) {
        if (node.type == 1 && !node.silent) {
            expected.insert(node.ip);
            const qint64 measured = probe.pingValuesMap().value(node.ip, 0);
            // The responder counts whole milliseconds: a millisecond or two early at most.
            EXPECT_GE(measured, node.delayMs - 2) << node.ip.toStdString();
            EXPECT_LT(measured, node.delayMs + 2000) << node.ip.toStdString();
        }
    }
    const QList<QString> keys = probe.pingValuesMap().keys();
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()), expected);
    EXPECT_GT(probe.recentPingTime(), 0.0);
    EXPECT_TRUE(probe.hasPingTimer());

    // The settings copy: every node in list order with what it measured.
    const QVariantList cached =
        AppSettings::shared()
            .value(QString::fromLatin1(JXMutiServerTunnelCheckManager::kCachedAllIpDelayInfo))
            .toList();
    ASSERT_EQ(cached.size(), probe.nodes().size());
    for (int i = 0; i < cached.size(); ++i) {
        const JXCheckNodeInfo entry(QJsonValue::fromVariant(cached[i]));
        EXPECT_EQ(entry.ip, probe.nodes()[i].ip);
        EXPECT_EQ(entry.type, probe.nodes()[i].type);
        // For a node without a figure the fallback compares the entry with itself, so this line
        // tests the measured nodes.
        EXPECT_EQ(entry.delay, probe.pingValuesMap().value(entry.ip, entry.delay));
    }

    // The follow-up batch: probed after the end, at most 5 at a time; its
    // figures reach the nodes now and pingValuesMap at the next sweep.
    QList<WorldNode> followUps;
    for (const WorldNode& node : generated()) {
        if (node.type != 1 && !node.silent) {
            followUps.append(node);
        }
    }
    ASSERT_FALSE(followUps.isEmpty());
    // Reads the list afresh at each call, since the figures arrive while the test waits. -1 means
    // that the node is not in the list; up to 0 counts as not measured yet.
    const auto delayOf = [&](const QString& ip) {
        for (const JXCheckNodeInfo& node : probe.nodes()) {
            if (node.ip == ip) {
                return node.delay;
            }
        }
        return qint64(-1);
    };
    ASSERT_TRUE(waitFor(
        [&] {
            for (const WorldNode& node : followUps) {
                if (delayOf(node.ip) <= 0) {
                    return false;
                }
            }
            return true;
        },
        60000));
    // The peak was reset when the sweep ended, so this is the width of the follow-up batch alone.
    EXPECT_LE(echo.maxInFlight(), 5u);
    EXPECT_FALSE(probe.pingValuesMap().contains(followUps.first().ip));
    // A follow-up's figure is in the node list but not yet in the map. This second sweep empties
    // the map at its start and has the figure in it by its end.
    probe.pingAllNodes();
    EXPECT_TRUE(probe.pingValuesMap().isEmpty()) << "the figures are emptied when a sweep starts";
    ASSERT_TRUE(waitFor([&] { return rig.sweepEnds == 2; }, 60000));
    EXPECT_GE(probe.pingValuesMap().value(followUps.first().ip), followUps.first().delayMs - 2);

    // Read back while accelerating: the settings copy stands in, nothing is
    // sent. The first probe's follow-ups stop when its acceleration starts.
    rig.setAccelerating(true);
    // A second manager with nothing in memory: the nodes it shows can have come from the settings
    // alone, as its fetch count stays 0.
    Rig later;
    later.setAccelerating(true);
    // Probes sent before the acceleration began may still arrive, so the count is taken once they
    // have stopped.
    const quint64 sent = quietRequests();
    later.manager->startCheck();
    EXPECT_EQ(later.manager->nodeProbeState(), NodeProbeState::obtained);
    EXPECT_EQ(later.fetches, 0);
    ASSERT_EQ(later.manager->nodes().size(), probe.nodes().size());
    EXPECT_EQ(later.manager->nodes().first().toJSON(), probe.nodes().first().toJSON());
    // Leaves time for a wrongly sent probe to reach a node before the counts are compared.
    QTest::qWait(300);
    EXPECT_EQ(requestsSeen(), sent);
}

TEST_F(BackgroundProbe, ANewSweepCancelsTheOneStillRunning) {
    NEED_NODE_NETWORK();
    // Silent nodes only: every probe waits out its whole reply time.
    QList<JXCheckNodeInfo> silent;
    for (const WorldNode& node : generated()) {
        if (node.silent && node.type == 1) {
            JXCheckNodeInfo info;
            info.type = 1;
            info.ip = node.ip;
            silent.append(info);
        }
    }
    // The real clock is needed, as with the hand clock the reply time of a silent node would never
    // run out.
    Rig rig(lateFetch(silent), true);
    rig.manager->startCheck();
    ASSERT_TRUE(waitFor([&] { return rig.sweeps == 1; }));
    // Called while the first sweep is still waiting for its replies. The new one starts within the
    // call, which is why the count is checked without waiting.
    rig.manager->pingAllNodes();
    EXPECT_EQ(rig.sweeps, 2);
    ASSERT_TRUE(rig.settle());
    // The first sweep's end never came: it was cancelled.
    EXPECT_EQ(rig.sweepEnds, 1);
    // No node in this list answers, so a sweep that runs to its end still has no figures.
    EXPECT_TRUE(rig.manager->pingValuesMap().isEmpty());
}

// Each trigger of a sweep, through the hand clock.
TEST_F(BackgroundProbe, TriggersStartSweepsAndAccelerationHoldsThemBack) {
    NEED_NODE_NETWORK();
    // Six nodes that answer keep each sweep short, and timers fire only when the test advances the
    // clock.
    Rig rig(lateFetch(someNodes(6)));
    JXMutiServerTunnelCheckManager& probe = *rig.manager;

    // Launch while signed out: nothing; sign-in: fetch and sweep.
    rig.signedIn = false;
    probe.startCheck();
    EXPECT_EQ(probe.nodeProbeState(), NodeProbeState::initial);
    // A change of sign-in state while signed out must not fetch either; the same call does so once
    // the flag is set.
    probe.logingStatusChange();
    EXPECT_EQ(rig.fetches, 0);
    rig.signedIn = true;
    probe.logingStatusChange();
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.fetches, 1);
    EXPECT_EQ(rig.sweeps, 1);
    ASSERT_EQ(rig.sweepEnds, 1);
    EXPECT_EQ(probe.measuredNodes().size(), 6);

    // 600 s after the end of a sweep.
    rig.clock->advance(599);
    EXPECT_EQ(rig.sweeps, 1);
    rig.clock->advance(2);
    EXPECT_EQ(rig.sweeps, 2);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.fetches, 1) << "sweeps reuse the node list";

    // A network change: the first reachable report, a change of type, a
    // return after an outage; repeats and outages start nothing.
    struct Step {
        ReachabilityStatus status;
        bool sweeps;
    };
    // The fourth and fifth steps are outages, so the last one sweeps although its type is the same
    // as in the third. The second step repeats the first and starts nothing.
    const Step steps[] = {
        {ReachabilityStatus::reachableViaEthernetOrWiFi, true},
        {ReachabilityStatus::reachableViaEthernetOrWiFi, false},
        {ReachabilityStatus::reachableViaCellular, true},
        {ReachabilityStatus::notReachable, false},
        {ReachabilityStatus::unknown, false},
        {ReachabilityStatus::reachableViaCellular, true},
    };
    for (const Step& step : steps) {
        const int before = rig.sweeps;
        rig.reachability.report(step.status);
        // A report starts its sweep within the call, so the count can be compared at once.
        EXPECT_EQ(rig.sweeps, before + (step.sweeps ? 1 : 0)) << static_cast<int>(step.status);
        // Lets the sweep end before the next report, so that each step is judged from an idle
        // manager.
        ASSERT_TRUE(rig.settle());
    }

    // Acceleration on: no probe goes out, whatever asks for one.
    rig.setAccelerating(true);
    const quint64 sent = quietRequests();
    const int sweepsBefore = rig.sweeps;
    rig.reachability.report(ReachabilityStatus::reachableViaEthernetOrWiFi);
    rig.clock->advance(3.5);  // the network change's retry comes 3 s later
    rig.clock->advance(700);  // and no timer runs while accelerating
    probe.startCheck();
    probe.pingAllNodes();
    EXPECT_EQ(rig.sweeps, sweepsBefore);
    // The refused calls must also leave the state alone: moving to loading or pinging with no
    // sweep to end it would leave the manager stuck there.
    EXPECT_EQ(probe.nodeProbeState(), NodeProbeState::obtained);
    QTest::qWait(200);
    EXPECT_EQ(requestsSeen(), sent);

    // Off 600 s or more after the last sweep: a sweep 1 s later.
    rig.setAccelerating(false);
    // 0.9 s is still short of the 1 s delay, and 0.2 s more make 1.1 s.
    rig.clock->advance(0.9);
    EXPECT_EQ(rig.sweeps, sweepsBefore);
    rig.clock->advance(0.2);
    EXPECT_EQ(rig.sweeps, sweepsBefore + 1);
    ASSERT_TRUE(rig.settle());

    // Off again soon after that sweep: nothing.
    rig.setAccelerating(true);
    rig.setAccelerating(false);
    rig.clock->advance(5);
    EXPECT_EQ(rig.sweeps, sweepsBefore + 1);
}

TEST_F(BackgroundProbe, AccelerationStartingMidSweepStopsItsProbes) {
    NEED_NODE_NETWORK();
    // Takes all main nodes, silent ones included, so that the sweep is still running when the
    // acceleration starts.
    QList<JXCheckNodeInfo> nodes;
    for (const WorldNode& node : generated()) {
        if (node.type == 1) {
            JXCheckNodeInfo info;
            info.type = 1;
            info.ip = node.ip;
            nodes.append(info);
        }
    }
    Rig rig(lateFetch(nodes), true);
    bool answered = false;
    rig.manager->startCheck();
    ASSERT_TRUE(waitFor([&] { return rig.sweeps == 1; }));
    // Registered during the sweep, whose normal end will never come. The waiter has to be answered
    // when the acceleration starts, and with true, or its caller would wait for good.
    rig.manager->requestShortestPathAfterProbe(
        [&](const QList<JXCheckNodeInfo>&, bool ok) { answered = ok; });
    rig.setAccelerating(true);
    EXPECT_EQ(rig.manager->nodeProbeState(), NodeProbeState::obtained);
    EXPECT_TRUE(answered);
    // Counts once the probes under way have arrived; in the 600 ms that follow, the rest of the
    // list must not be sent.
    const quint64 sent = quietRequests();
    QTest::qWait(600);
    EXPECT_EQ(requestsSeen(), sent);
    // A stopped sweep does not report an end, and so it does not start the timer for the next one.
    EXPECT_EQ(rig.sweepEnds, 0);
    EXPECT_FALSE(rig.manager->hasPingTimer());
}

TEST_F(BackgroundProbe, WaitersAreAnsweredByState) {
    NEED_NODE_NETWORK();
    // Initial: dropped.
    {
        Rig rig(lateFetch(someNodes(3)));
        int calls = 0;
        // Nothing has been started that could answer this request, so it is not kept. The short
        // wait shows that no late answer comes either.
        rig.manager->requestShortestPathAfterProbe([&](const QList<JXCheckNodeInfo>&, bool) { ++calls; });
        QTest::qWait(50);
        EXPECT_EQ(calls, 0);
    }
    // Loading, then pinging: only the latest waiter, with the measured nodes.
    {
        Rig rig(lateFetch(someNodes(3)));
        int first = 0;
        QList<JXCheckNodeInfo> got;
        rig.manager->startCheck();
        // The second request replaces the first, whose callback is never called.
        rig.manager->requestShortestPathAfterProbe([&](const QList<JXCheckNodeInfo>&, bool) { ++first; });
        rig.manager->requestShortestPathAfterProbe([&](const QList<JXCheckNodeInfo>& m, bool) { got = m; });
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(first, 0);
        EXPECT_EQ(got.size(), 3);
        // Obtained: at once.
        int now = 0;
        // Answered within the call, as the figures are there. An answer of false would show as -1
        // and not as a count of nodes.
        rig.manager->requestShortestPathAfterProbe(
            [&](const QList<JXCheckNodeInfo>& m, bool ok) { now = ok ? static_cast<int>(m.size()) : -1; });
        EXPECT_EQ(now, 3);
    }
    // A failed fetch answers false once and keeps no waiter; a request in
    // that state fetches again.
    {
        // Declared before the rig, because the fetch writes to it through a pointer for as long as
        // the rig lives.
        int fetchCalls = 0;
        Rig rig(lateFetch({}, false, &fetchCalls));
        int falses = 0;
        rig.manager->startCheck();
        rig.manager->requestShortestPathAfterProbe(
            [&](const QList<JXCheckNodeInfo>&, bool ok) { falses += ok ? 0 : 1; });
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(rig.manager->nodeProbeState(), NodeProbeState::apiFailed);
        EXPECT_EQ(falses, 1);
        // This request starts a new fetch, which fails as well. The total of 2 shows that the
        // first waiter was not kept: had it been, it would be answered again and make 3.
        rig.manager->requestShortestPathAfterProbe(
            [&](const QList<JXCheckNodeInfo>&, bool ok) { falses += ok ? 0 : 1; });
        ASSERT_TRUE(rig.settle());
        EXPECT_EQ(fetchCalls, 2);
        EXPECT_EQ(falses, 2);
    }
}

// Whatever arrives, the decoder returns a list. Text that is not hexadecimal, does not decrypt to
// JSON or holds no array gives an empty one.
TEST(NodeListDecoding, BadListsGiveNoNodes) {
    const QString key = CommonTool::responseKey();
    const QString derived = StringCCO::md5(key).left(16);
    struct Case {
        const char* name;
        QString text;
        int count;
    };
    // The first row has an entry without a type, which still counts, so the result is 2. Trailing
    // NUL characters, as zero padding leaves them, must be removed before parsing or the second
    // row would give nothing.
    const Case cases[] = {
        {"an array",
         testService::Service::encryptField(R"([{"type":1,"ip":"10.77.0.1"},{"ip":"x"}])", derived), 2},
        {"NUL padding",
         testService::Service::encryptField(QString("[{\"type\":1,\"ip\":\"a\"}]") + QChar(0) + QChar(0),
                                            derived),
         1},
        {"an object", testService::Service::encryptField(R"({"type":1})", derived), 0},
        {"not hexadecimal", "zz-not-hex", 0},
        {"another key", testService::Service::encryptField(R"([{"type":1}])", "WrongKey12345678"), 0},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JXMutiServerTunnelCheckManager::decodeNodeList(c.text, key).size(), c.count) << c.name;
    }
}

TEST(NodeProbeStateTexts, EachStateHasItsText) {
    // The texts are compared character by character, so a change of wording has to be made here
    // too.
    EXPECT_EQ(nodeProbeStateText(NodeProbeState::loading), QStringLiteral("加载中"));
    EXPECT_EQ(nodeProbeStateText(NodeProbeState::pinging), QStringLiteral("icmp中"));
    EXPECT_EQ(nodeProbeStateText(NodeProbeState::apiFailed), QStringLiteral("接口失败"));
    EXPECT_EQ(nodeProbeStateText(NodeProbeState::obtained), QStringLiteral("获取成功"));
    EXPECT_EQ(nodeProbeStateText(NodeProbeState::initial), QStringLiteral("初始状态"));
}

// The rows have the format of Linux's /proc/net/route: tab-separated columns with addresses and
// flags in hexadecimal. A default route has destination and mask 00000000.
TEST(Reachability, RouteTablesReadAsStatus) {
    const QString header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        QString table;
        ReachabilityStatus status;
    };
    // In the flags 1 means up and 2 means through a gateway, so 0003 is a usable route and 0002
    // one that is down. Where two default routes are up the lower metric decides: 50 on wwan0
    // beats 600 on wlan0. A line with too few columns is skipped.
    const Case cases[] = {
        {"no routes", header, ReachabilityStatus::notReachable},
        {"default over ethernet", header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         ReachabilityStatus::reachableViaEthernetOrWiFi},
        {"default over cellular", header + "wwan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         ReachabilityStatus::reachableViaCellular},
        {"the lower metric wins",
         header + "wwan0\t00000000\t0102A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n" +
             "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         ReachabilityStatus::reachableViaCellular},
        {"a route that is down", header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
         ReachabilityStatus::notReachable},
        {"only a network route", header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         ReachabilityStatus::notReachable},
        {"a cut line", header + "eth0\t00000000\n", ReachabilityStatus::notReachable},
    };
    for (const Case& c : cases) {
        // The second argument is wwan0, the interface whose routes must read as cellular; eth0 and
        // wlan0 must read as ethernet or WiFi.
        EXPECT_EQ(NetlinkReachability::statusFromRouteTable(c.table, "wwan0"), c.status) << c.name;
    }
}

// The kernel's own notifications: a default route appearing and going.
TEST_F(BackgroundProbe, ReachabilityFollowsTheKernelsDefaultRoute) {
    NEED_NODE_NETWORK();
    NetlinkReachability reachability;
    QList<ReachabilityStatus> seen;
    QObject::connect(&reachability, &NetworkReachability::statusChanged,
                     [&](ReachabilityStatus s) { seen.append(s); });
    reachability.startListening();
    // Starting to listen reports the current status once, within the call. The later checks read
    // seen.last(), so the list must not be empty, and the test stops here if it is.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.last(), ReachabilityStatus::notReachable);
    // Changes the routing table of the test's own network, which needs the rights to do so. The ip
    // command must return 0, or there would be no notification to wait for.
    ASSERT_EQ(std::system("ip route add default dev nodes0"), 0);
    // Waits for the latest status and not for a number of reports, since one change of route may
    // bring several kernel messages.
    ASSERT_TRUE(
        waitFor([&] { return seen.last() == ReachabilityStatus::reachableViaEthernetOrWiFi; }, 10000));
    // Takes the route away again, which is both the second half of the test and what leaves the
    // network as it was found.
    ASSERT_EQ(std::system("ip route del default dev nodes0"), 0);
    ASSERT_TRUE(waitFor([&] { return seen.last() == ReachabilityStatus::notReachable; }, 10000));
}

}  // namespace
