// The start chain against the test service with a fake daemon side: a
// failure at each step ends in the step's text, the failure alert (whose
// retry starts the same choice again) and a failed try reported with code -1;
// a start waits for the daemon to report the previous acceleration off.
#include <QJsonArray>
#include <QJsonDocument>

#include "services/localisation/dqBundle.h"
#include "tests/app/chain/chainTestSupport.h"

namespace {

using chainTest::ChainFixture;
using testService::Host;
using testService::Override;

// Runs GameAccStartChain from a selection to its end, with service overrides and the fake daemon's
// fields deciding which step fails. A test arranges the fault, calls setSelection, starts the
// chain, and then reads the result from the alert signal, the UI status, the documents in
// m_daemon->sent and the report posted to this path. The service log, the overrides, the daemon
// fake and MultiLinkSelection outlive a single run, so a test that runs the chain repeatedly has
// to reset what it reads. The last test calls isRunningOtherSelection directly and starts nothing.
const char* kTry = "/api/data_report/client/submit_try_acct";

// Adds to the fixture a way to read the reported try and two builders for service faults: a reply
// with a chosen status and body, and a closed connection.
class StartChainTest : public ChainFixture {
  protected:
    // Polls until the log holds at least one report and returns the JSON body of the newest. A
    // report left from an earlier run satisfies the wait at once, so clear the log between runs.
    // On a timeout the result is an empty object, whose error_code reads as 0 and so fails the
    // callers' comparison with -1.
    QJsonObject waitForTry() {
        EXPECT_TRUE(netTest::waitFor([&] { return !service().requestsTo(kTry).isEmpty(); }));
        const auto records = service().requestsTo(kTry);
        return records.isEmpty() ? QJsonObject() : records.last().value("json").toObject();
    }

    // Serves both kinds of bad answer: an HTTP error status, and a 200 whose body has the wrong
    // shape.
    static Override respond(int status, const QByteArray& body) {
        Override o;
        o.kind = Override::Respond;
        o.reply = testService::Reply{status, body, "application/json"};
        return o;
    }
    // Closes the connection, so the client sees a failed request and has no status or body to
    // interpret.
    static Override dropped() {
        Override o;
        o.kind = Override::Close;
        return o;
    }
};

TEST_F(StartChainTest, EachFailingStepGivesItsTextTheAlertWithRetryAndAFailedTry) {
    // arrange gets the node by reference and runs before setSelection, so a case can spoil the
    // node itself as well as the service or the daemon.
    struct Case {
        const char* name;
        const char* expectedKey;
        std::function<void(StartChainTest&, ZVNodeInfoModel&)> arrange;
    };
    const QString validate = "/api/common_bll/v1/validate_last_acct";
    const QString detail = "/api/common_bll/v1/9001/mac_acct_detail";
    const QString split = "/api/common_bll/v1/mac_split_flow";
    const std::vector<Case> cases{
        {"validate refuses the node", "wlm_acc_deatil_acc_fail_area_node",
         [](StartChainTest&, ZVNodeInfoModel& n) { n.publicip = "203.0.113.99"; }},
        {"validate request dropped", "wlm_acc_deatil_acc_fail_validate",
         [validate](StartChainTest& t, ZVNodeInfoModel&) {
             t.service().setOverride(Host::Api, validate, dropped());
         }},
        {"detail request fails", "wlm_acc_deatil_acc_fail_detail",
         [detail](StartChainTest& t, ZVNodeInfoModel&) {
             // The reply's own msg "down" must not reach the user; the alert is expected to carry
             // the step's fixed text.
             t.service().setOverride(Host::Api, detail, respond(500, R"({"ret": -1, "msg": "down"})"));
         }},
        {"detail reply is no object", "wlm_acc_deatil_acc_fail_detail",
         [detail](StartChainTest& t, ZVNodeInfoModel&) {
             // Valid JSON with status 200, but an array: it has to end in the same text as the
             // HTTP 500 above.
             t.service().setOverride(Host::Api, detail, respond(200, "[1, 2]"));
         }},
        {"split-flow request fails", "wlm_acc_deatil_acc_fail_split_flow",
         [split](StartChainTest& t, ZVNodeInfoModel&) {
             t.service().setOverride(Host::Api, split, dropped());
         }},
        {"daemon missing", "wlm_acc_deatil_acc_fail_tip",
         [](StartChainTest& t, ZVNodeInfoModel&) {
             t.m_daemon->helper = StartChainDaemon::HelperResult::unavailable;
         }},
        {"authorization cancelled", "wlm_acc_deatil_acc_auth_fail",
         [](StartChainTest& t, ZVNodeInfoModel&) {
             // A cancelled authorization has its own text, unlike a missing helper, which shares
             // the general one with a lost connection at the hand-over.
             t.m_daemon->helper = StartChainDaemon::HelperResult::authorizationCancelled;
         }},
        {"no daemon connection at the hand-over", "wlm_acc_deatil_acc_fail_tip",
         [](StartChainTest& t, ZVNodeInfoModel&) { t.m_daemon->present = false; }},
    };
    const ZVGameInfo g = game(9001);
    GameZoneInfo zone = g.zone_info[0];
    zone.selectSecondIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one service, daemon and chain, so the faults of the previous case are
        // undone first. The log must be emptied for waitForTry, and sent for the check that a
        // failed start hands nothing over.
        service().clearOverrides();
        service().clearLog();
        m_daemon->helper = StartChainDaemon::HelperResult::connected;
        m_daemon->present = true;
        m_daemon->sent.clear();
        // A fresh node for each case, since arrange may have changed the last one's address.
        ZVNodeInfoModel n = node(101);
        c.arrange(*this, n);
        m_chain->setSelection(g, zone, n);

        QString alertTitle;
        QString alertContent;
        auto connection = QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                                           [&](const QString& title, const QString& content) {
                                               alertTitle = title;
                                               alertContent = content;
                                           });
        ASSERT_TRUE(runToEnd());
        // The slot writes to strings that live for one pass of the loop; left connected, it would
        // write to dead variables in the next pass.
        QObject::disconnect(connection);
        const QString expected = DQBundle::text(c.expectedKey);
        EXPECT_EQ(alertContent, expected);
        EXPECT_EQ(alertTitle, DQBundle::text("wlm_acc_deatil_acc_fail_text"));
        // The comparison above would also hold if the lookup merely gave the key back, so this
        // line is what shows that a text exists.
        EXPECT_NE(alertContent, QString::fromLatin1(c.expectedKey));  // a text, not the key
        EXPECT_EQ(m_chain->uiStatus(), EAcceleratorUIStatus::off);
        EXPECT_TRUE(m_daemon->sent.isEmpty());
        // The report must carry the very text the user saw, so both are compared with the same
        // expected string.
        const QJsonObject record = waitForTry();
        EXPECT_EQ(record.value("is_success").toInt(), 0);
        EXPECT_EQ(record.value("error_detail").toObject().value("error_code").toInt(), -1);
        EXPECT_EQ(record.value("error_detail").toObject().value("error_msg").toString(), expected);
        EXPECT_TRUE(netTest::problemsOf(service().requestsTo(kTry).last()).isEmpty());

        // The alert's retry starts the same game, zone and node again.
        service().clearOverrides();
        m_daemon->helper = StartChainDaemon::HelperResult::connected;
        m_daemon->present = true;
        // In this case the fault lies in the node, not in the service or the daemon, so clearing
        // the overrides does not cure it. A usable node has to be selected before the retry can
        // succeed.
        if (n.publicip == "203.0.113.99") {
            n = node(101);
            m_chain->setSelection(g, zone, n);
        }
        bool sent = false;
        auto done = QObject::connect(m_chain.get(), &GameAccStartChain::documentsSent, [&] { sent = true; });
        m_chain->accelerateAction();
        EXPECT_TRUE(netTest::waitFor([&] { return sent; }));
        QObject::disconnect(done);
        // The failed run left the list empty, so exactly one entry means the retry handed over
        // once.
        ASSERT_EQ(m_daemon->sent.size(), 1);
        EXPECT_EQ(m_daemon->sent[0].first.value("server").toObject().value("address").toString(), n.publicip);
        // Sending the documents does not yet mean being on: the status stays at getAccInfo.
        EXPECT_EQ(m_chain->uiStatus(), EAcceleratorUIStatus::getAccInfo);
    }
}

TEST_F(StartChainTest, MultiLinkZoneWithoutAnAnsweringLineIsRefused) {
    const ZVGameInfo g = game(9001);
    const GameZoneInfo zone = g.zone_info[1];
    ZVNodeInfoModel main = node(201);
    MultiLinkSelection::shared().selectedSecondNode = node(202);
    // Each line gets half of what it needs. Line one answers on TCP 2080 but not on UDP 9999, line
    // two on UDP 8888 but not on TCP 3080, so neither passes.
    m_chain->portCheck().setProber(chainTest::tableProber({"203.0.113.21:2080", "203.0.113.22:8888"}));
    m_chain->setSelection(g, zone, main);
    QString content;
    auto connection = QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                                       [&](const QString&, const QString& text) { content = text; });
    ASSERT_TRUE(runToEnd());
    QObject::disconnect(connection);
    EXPECT_EQ(content, DQBundle::text("kw_acc_port_check_fail_tip"));
    EXPECT_TRUE(m_daemon->sent.isEmpty());
    EXPECT_EQ(waitForTry().value("error_detail").toObject().value("error_code").toInt(), -1);

    // A single main line that fails is no line either.
    service().clearLog();
    // The second line lives in the shared selection, not in the chain, so it is removed there; the
    // chain's own selection stays as it was.
    MultiLinkSelection::shared().selectedSecondNode.reset();
    ASSERT_TRUE(runToEnd());
    EXPECT_TRUE(m_daemon->sent.isEmpty());
    EXPECT_EQ(waitForTry().value("error_detail").toObject().value("error_msg").toString(),
              DQBundle::text("kw_acc_port_check_fail_tip"));
}

TEST_F(StartChainTest, StartWaitsForTheDaemonToReportThePreviousAccelerationOff) {
    const ZVGameInfo g = game(9001);
    m_chain->setSelection(g, g.zone_info[0], node(101));
    // The fake now says an acceleration is still running, which holds the new start back until
    // reportOff.
    m_daemon->off = false;
    bool sent = false;
    QObject::connect(m_chain.get(), &GameAccStartChain::documentsSent, [&] { sent = true; });
    m_chain->beginAcceleration();
    // Nothing goes to the API or the daemon while the previous one runs.
    EXPECT_FALSE(netTest::waitFor([&] { return m_daemon->connectCalls > 0; }, 500));
    EXPECT_TRUE(service().requestsTo("/api/common_bll/v1/validate_last_acct").isEmpty());
    // The daemon learns the game at the start of the attempt, before the wait for off is over.
    EXPECT_EQ(m_daemon->preparedGame, 9001);
    m_daemon->reportOff();
    ASSERT_TRUE(netTest::waitFor([&] { return sent; }));
    // A start also saves the game as compact JSON in the settings, so the text has to match byte
    // for byte.
    EXPECT_EQ(AppSettings::shared().string("kAccGameInfoDetail"),
              QString::fromUtf8(QJsonDocument(g.toJSON()).toJson(QJsonDocument::Compact)));

    // Never reported off: the start gives up with the general text.
    m_daemon->off = false;
    // Drops any callback held from the first start, so nothing can report off and the wait must
    // run out.
    m_daemon->pendingOff = {};
    // Shortens the chain's wait to 200 ms so the give-up is reached quickly.
    m_chain->offWaitMs = 200;
    QString content;
    QObject::connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested,
                     [&](const QString&, const QString& text) { content = text; });
    m_chain->beginAcceleration();
    ASSERT_TRUE(netTest::waitFor([&] { return !content.isEmpty(); }));
    EXPECT_EQ(content, DQBundle::text("wlm_acc_deatil_acc_fail_tip"));
    // The one entry is from the first start; the attempt that gave up added none.
    EXPECT_EQ(m_daemon->sent.size(), 1);
}

TEST_F(StartChainTest, GameWithoutSplitFlowRulesStartsWithoutDivert) {
    const ZVGameInfo g = game(9002);
    m_chain->setSelection(g, g.zone_info[0], node(101));
    ASSERT_TRUE(runToEnd());
    ASSERT_EQ(m_daemon->sent.size(), 1);
    // Each sent entry is a pair: the start document first, the divert document second.
    const QJsonObject divert = m_daemon->sent[0].second;
    // Without rules the key is left out altogether, while the cn2 block below is still built.
    EXPECT_FALSE(divert.contains("divert"));
    const QJsonObject server = divert.value("cn2").toObject().value("server").toObject();
    // The default of -1 tells a missing field from a real 0, so the field must be present.
    EXPECT_EQ(server.value("cn2Check").toInt(-1), 0);
    EXPECT_EQ(server.value("cn2DnCheck").toInt(-1), 0);
    for (const char* list : {"portList", "cn2Addrs", "cn2DownloadAddrs", "bgpAddrs"}) {
        EXPECT_EQ(server.value(list).toArray(), QJsonArray()) << list;
    }
    // Every request of the chain is as the service expects it.
    for (const QJsonObject& record : service().requests()) {
        EXPECT_TRUE(netTest::problemsOf(record).isEmpty())
            << record.value("path").toString().toStdString() << ": "
            << netTest::problemsOf(record).join("; ").toStdString();
    }
    const QJsonObject splitRequest = service().requestsTo("/api/common_bll/v1/mac_split_flow").value(0);
    EXPECT_TRUE(netTest::problemsOf(splitRequest).isEmpty());
    EXPECT_TRUE(netTest::problemsOf(service().requestsTo("/api/common_bll/v1/validate_last_acct").value(0))
                    .isEmpty());
}

TEST_F(StartChainTest, ChainGoneMidwayStopsWithoutAMessage) {
    const ZVGameInfo g = game(9001);
    m_chain->setSelection(g, g.zone_info[0], node(101));
    // The fake keeps the connect callback in pendingConnect instead of answering, which gives the
    // test a moment to destroy the chain.
    m_daemon->holdConnect = true;
    m_chain->beginAcceleration();
    // Gone while the helper is being connected: its answer leads nowhere.
    ASSERT_TRUE(netTest::waitFor([&] { return static_cast<bool>(m_daemon->pendingConnect); }));
    m_chain.reset();
    // The callback outlives the chain, so it must notice that its owner is gone and must not touch
    // it.
    m_daemon->pendingConnect(StartChainDaemon::HelperResult::connected);
    // Waits the full second for a request that must not come. The log covers the whole test, so
    // this also shows that the helper is connected before the first API request.
    EXPECT_FALSE(netTest::waitFor([&] { return !service().requests().isEmpty(); }, 1000));
    EXPECT_TRUE(m_daemon->sent.isEmpty());
}

TEST_F(StartChainTest, RestartIsNeededOnlyForAnotherChoiceWhileOn) {
    const ZVGameInfo g = game(9001);
    const GameZoneInfo europe = g.zone_info[0];
    const GameZoneInfo japan = g.zone_info[1];
    ZVNodeInfoModel other = node(101);
    // Has the id of the running node but another address, so a comparison by id alone would miss
    // the change.
    other.publicip = "198.51.100.99";
    // Fixes the asked game to 9001, so each case below varies just the state, the running game and
    // the two choices.
    const auto otherRuns = [&](bool on, std::optional<qint64> accing, const AccelerationChoice& running,
                               const AccelerationChoice& asked) {
        return isRunningOtherSelection(on, accing, g.game_id, running, asked);
    };
    AccelerationChoice last{europe, node(101), std::nullopt};
    AccelerationChoice asked{europe, node(101), std::nullopt};
    // While off there is nothing to restart, even though the recorded game 1234 is not the asked
    // one.
    EXPECT_FALSE(otherRuns(false, 1234, last, asked));
    EXPECT_TRUE(otherRuns(true, 1234, last, asked));
    // On, but with no known running game: this counts as another game.
    EXPECT_TRUE(otherRuns(true, std::nullopt, last, asked));
    EXPECT_FALSE(otherRuns(true, 9001, last, asked));
    asked.node = other;
    EXPECT_TRUE(otherRuns(true, 9001, last, asked));
    // The node is the same on both sides, so the zone alone must make the difference.
    last = AccelerationChoice{japan, node(101), std::nullopt};
    asked = AccelerationChoice{europe, node(101), std::nullopt};
    EXPECT_TRUE(otherRuns(true, 9001, last, asked));
    // A multi-link zone also compares line two; one missing counts as changed.
    last = AccelerationChoice{japan, node(201), node(202)};
    asked = AccelerationChoice{japan, node(201), node(202)};
    EXPECT_FALSE(otherRuns(true, 9001, last, asked));
    asked.secondNode.reset();
    EXPECT_TRUE(otherRuns(true, 9001, last, asked));
    // Without a previous choice there is nothing to compare.
    EXPECT_FALSE(otherRuns(true, 9001, AccelerationChoice{}, asked));
}

}  // namespace
