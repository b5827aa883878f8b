// The zone and node chooser against the test service and the relay nodes of
// the test's own network: its lists under QAbstractItemModelTester, the zone,
// second-level zone and multi-link paths with real clicks, rows that hold
// still under the pointer, the history pop-up over a real SQLite store, the
// confirm while accelerating, the modal session, and pictures of each state.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QEnterEvent>
#include <QJsonArray>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Common/animationClock.h"
#include "Common/customLabel.h"
#include "Common/jxCommonAlertWindowController.h"
#include "Common/zvLoadingMsgView.h"
#include "Main/NodeChoose/zvServerNodeChooseWindowController.h"
#include "services/localisation/dqBundle.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/nodes/multiLinkSelection.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/app/nodes/nodeTestNetwork.h"
#include "tests/app/support/keyboardReach.h"
#include "tests/app/support/widgetPicture.h"

using namespace trimbly;
using chainTest::worldGame;
using chainTest::worldNode;
using netTest::waitFor;
using testService::WorldNode;

namespace {

// Runs during static initialisation, before the tests start. GoogleTest owns the environment from
// then on, so the pointer must not be deleted; it only gives the call a place at namespace scope.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new nodeTest::Network);

// One service serves all tests of the run. SetUp clears its request log, but the overrides are
// cleared by the tests that set them.
testService::Service& service() {
    return netTest::ServiceEnvironment::get().service();
}

// What the background probe would have: every answering node's delay.
ZVNodeInfoModel::PingValuesMap backgroundFigures() {
    ZVNodeInfoModel::PingValuesMap map;
    for (const WorldNode& node : service().generatedNodes()) {
        if (!node.silent) {
            map.insert(node.ip, node.delayMs);
        }
    }
    return map;
}

// Keeps the order of the rows, so comparing two results compares the ranking and not just which
// nodes are present.
QList<qint64> ids(const QList<ZVNodeInfoModel>& nodes) {
    QList<qint64> out;
    for (const ZVNodeInfoModel& n : nodes) {
        out << n.id;
    }
    return out;
}

// A failed ASSERT returns from this helper only: the click is left out and the calling test goes
// on to its next line.
void click(QListView* list, int row) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    ASSERT_TRUE(r.isValid()) << "row " << row << " is not laid out";
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

// Hands the events straight to the viewport, so the outcome does not hang on where the machine's
// real pointer is. The enter comes before the hover move, the order in which a real pointer
// arrives. sendEvent handles them before it returns, so events on the stack are fine.
void pointerInto(QWidget* viewport, QPoint at) {
    QEnterEvent enter(at, viewport->mapTo(viewport->window(), at), viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &enter);
    QHoverEvent hover(QEvent::HoverMove, at, viewport->mapToGlobal(at), QPoint(-1, -1));
    QApplication::sendEvent(viewport, &hover);
}

// The counterpart of pointerInto. Both events are sent because the hover state and the leaving of
// the widget are told by separate events.
void pointerOut(QWidget* viewport) {
    QHoverEvent hover(QEvent::HoverLeave, QPoint(-1, -1), QPoint(-1, -1), QPoint(1, 1));
    QApplication::sendEvent(viewport, &hover);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
}

// Gives each test a new store, an acceleration controller over a fake daemon, and a chooser window
// opened on request. The usual path is services(), then open(), then measured(), after which the
// test clicks and looks at m_confirmed, m_clicks or the service's request log.
class NodeChooser : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_NODE_NETWORK();
        netTest::ServiceEnvironment::get().resetSettings();
        service().clearLog();
        ASSERT_TRUE(m_dir.isValid());
        // The directory belongs to the fixture object, which GoogleTest builds anew for each test,
        // so no history or cached node carries over from one test to the next.
        ASSERT_TRUE(RecordStore::shared().setUp(m_dir.filePath("store.sqlite")));
        // This selection is shared by the whole process. Without the reset, a second node left by
        // an earlier test would satisfy the multi-link checks.
        MultiLinkSelection::shared() = MultiLinkSelection();
    }
    void TearDown() override {
        // The window goes first because its services were built with a reference to the
        // controller. The store is taken down last, when neither of them is left to use it.
        m_window.reset();
        m_control.reset();
        RecordStore::shared().tearDown();
    }

    // Starts from the app's own wiring and replaces only what a test must control. It dereferences
    // m_control, so it may be called only while the controller exists, that is, before TearDown.
    ChooserServices services() {
        ChooserServices s = ChooserServices::forApp(m_kit.kit(), *m_control, &m_acceleration);
        // The figures are worked out on each call and not once here, so they follow the nodes the
        // service has at that moment.
        s.session.pingValues = [] { return backgroundFigures(); };
        s.session.probeSpacingMs = 3;
        // The multi-link exchange with the service, fed with a few measured nodes.
        s.session.shortestPath = [](ShortestPathExchange::Completion completion,
                                    std::weak_ptr<ShortestPathExchange::Chooser> chooser,
                                    const GameZoneInfo& zone) {
            // The relay measurement is replaced by two nodes with a fixed delay of 40, so the path
            // request does not have to wait for probes.
            QList<JXCheckNodeInfo> measured;
            for (const char* ip : {"203.0.113.21", "203.0.113.22"}) {
                JXCheckNodeInfo info;
                info.type = 2;
                info.ip = ip;
                info.delay = 40;
                measured << info;
            }
            // The completion and the chooser are passed on untouched, so the request and the
            // handling of its answer run through the real exchange; just the measured nodes are
            // made up.
            ShortestPathExchange::requestShortestPath(measured, true, completion, chooser, zone, {});
        };
        s.acceleration = &m_acceleration;
        s.reportClick = [this](const QString& name) { m_clicks << name; };
        return s;
    }

    // Opens a chooser in place of the one before. The new window is built before the old one is
    // destroyed, and a reference from an earlier call is dead once this returns. The services are
    // taken by value, so a test can use one set for several windows.
    ZVServerNodeChooseWindowController& open(qint64 gameId, ChooserServices s) {
        m_window = std::make_unique<ZVServerNodeChooseWindowController>(worldGame(gameId), std::move(s));
        m_window->seletedCallBack = [this](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
            m_confirmed.append({zone, node});
        };
        m_window->show();
        // An EXPECT, because GoogleTest's ASSERT macros return without a value and do not compile
        // in a function that returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        // The testers watch the models through everything the test does next. In Fatal mode a
        // broken model rule, such as rows changed without the matching signals, ends the run on
        // the spot.
        m_nodeTester = std::make_unique<QAbstractItemModelTester>(
            m_window->nodeModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        m_zoneTester = std::make_unique<QAbstractItemModelTester>(
            m_window->zoneModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        m_historyTester = std::make_unique<QAbstractItemModelTester>(
            m_window->historyNodesTable()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        return *m_window;
    }
    // All three conditions are needed: the list can be loaded while probes still run, and an empty
    // list has nothing to measure, so without the last check it would count as done. A list that
    // stays empty gives false after 60 seconds.
    bool measured(ZVServerNodeChooseWindowController& w) {
        return waitFor([&] { return !w.isLoading() && !w.isMeasuring() && !w.nodes().isEmpty(); }, 60000);
    }
    // The log is cleared in SetUp, so counts start at zero in each test. The first entry is the
    // request sent on opening and the last is the latest choice.
    QList<QJsonObject> assigns() { return service().requestsTo("/api/common_bll/v1/mac/node_assign"); }

    QTemporaryDir m_dir;
    gamePageTest::PageKit m_kit;
    AccelerationState m_acceleration;
    // The acceleration the chooser's choice goes to; its daemon side keeps
    // the documents it is handed.
    gamePageTest::FakeSession m_session;
    std::shared_ptr<chainTest::FakeDaemon> m_daemon = std::make_shared<chainTest::FakeDaemon>();
    // Declared after m_session and m_daemon because its initialiser uses both, and members are
    // initialised in the order of their declaration.
    std::unique_ptr<AccelerationController> m_control =
        std::make_unique<AccelerationController>(m_session, m_daemon);
    QStringList m_clicks;
    QList<QPair<GameZoneInfo, ZVNodeInfoModel>> m_confirmed;
    std::unique_ptr<ZVServerNodeChooseWindowController> m_window;
    std::unique_ptr<QAbstractItemModelTester> m_nodeTester, m_zoneTester, m_historyTester;
};

TEST_F(NodeChooser, PlainZoneShowsTheBackgroundFiguresAtOnceThenRanksItsOwn) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    EXPECT_EQ(w.selectedServerIndex(), 0);
    ASSERT_TRUE(waitFor([&] { return !w.nodes().isEmpty(); }));
    // At once: every node of the zone, ranked by what the background probe measured.
    const QJsonObject request = assigns().value(0);
    EXPECT_EQ(request.value("query").toObject().value("zone_id").toString(), "31");
    EXPECT_EQ(request.value("query").toObject().value("acct_mode").toString(), "zvproxy");
    // The address of a node is sent only when one is running; ChangingTheRunningNodeAsksFirst
    // covers that side.
    EXPECT_FALSE(request.value("query").toObject().contains("node_ip"));
    EXPECT_GE(w.nodes().size(), 200);
    EXPECT_TRUE(w.nodes().first().nodeDelay.has_value());
    EXPECT_EQ(w.nodes().first().node_source, "fix");
    EXPECT_TRUE(w.accButton()->isEnabled());
    trimblytest::writePicture(w, "nodeChoose-chooser-plainZoneFirstFigures");

    ASSERT_TRUE(measured(w));
    // Its own probes: fixed nodes first, each group by game delay; silent nodes last.
    QList<ZVNodeInfoModel> nodes = w.nodes();
    // Counts the unbroken run of fixed nodes at the top, which is also the index of the first row
    // after it. If rows 0 to 2 are fixed, this ends at 3.
    int firstDynamic = 0;
    while (firstDynamic < nodes.size() && nodes[firstDynamic].node_source == "fix") {
        ++firstDynamic;
    }
    EXPECT_GT(firstDynamic, 0);
    // Starts one past the first row of the second group, so a fixed node is never compared with a
    // dynamic one. With firstDynamic at 3 the first pair is rows 3 and 4.
    for (int i = firstDynamic + 1; i < nodes.size(); ++i) {
        EXPECT_LE(nodeDelayKey(nodes[i - 1]), nodeDelayKey(nodes[i])) << i;
    }
    // A missing delay counts as 0 and a timeout is negative, so both pass as silent, while a
    // measured delay of 1 or more fails.
    EXPECT_LT(nodes.last().nodeDelay.value_or(0), 1) << "a silent node ends the list";
    for (const ZVNodeInfoModel& n : nodes) {
        for (const WorldNode& world : service().generatedNodes()) {
            if (world.ip == n.publicip && !world.silent && world.areaDelayMs > 0) {
                // The game delay is the area's delay plus the node's own: an area of 80 and a node
                // at 30 must give 110. The fallback of -1 makes a missing game delay fail, since
                // the sum is positive here.
                EXPECT_EQ(n.gameDelay.value_or(-1), world.areaDelayMs + n.nodeDelay.value_or(0))
                    << world.ip.toStdString();
            }
        }
    }
    EXPECT_EQ(w.selectedNodeIndex(), 0);
    trimblytest::writePicture(w, "nodeChoose-chooser-plainZone");

    // Confirm: the first node, in the zone's history, back to the opener.
    QTest::mouseClick(w.accButton(), Qt::LeftButton);
    ASSERT_EQ(m_confirmed.size(), 1);
    EXPECT_EQ(m_confirmed[0].first.acct_id, 31);
    // Compared with the copy taken before the click, so it shows that the top row as displayed was
    // the one confirmed.
    EXPECT_EQ(m_confirmed[0].second.id, nodes[0].id);
    EXPECT_EQ(w.result(), QDialog::Accepted);
    // The history entry may be written after the click has returned, so it is waited for.
    ASSERT_TRUE(waitFor([&] { return DataBaseManager::historyNodes(31).size() == 1; }));
}

TEST_F(NodeChooser, RowsHoldStillUnderThePointerAndRankWhenItLeaves) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.nodes().isEmpty(); }));
    // The order given by the background figures, against which both later orders are held.
    const QList<qint64> first = ids(w.nodes());
    QWidget* viewport = w.nodeTableView()->viewport();
    pointerInto(viewport, QPoint(100, 30));
    // Every probe ends while the pointer is over the list: nothing moves.
    QTest::qWait(3500);
    EXPECT_EQ(ids(w.nodes()), first);
    pointerOut(viewport);
    ASSERT_TRUE(measured(w));
    // Guards the check above as well: if the probes ranked the nodes just as the background
    // figures do, rows that hold still would show nothing.
    EXPECT_NE(ids(w.nodes()), first) << "the game delays rank the list differently";
}

TEST_F(NodeChooser, SecondLevelZonesUnfoldAndLoadTheirNodes) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    // Counted while all zones are folded; unfolding and folding are both measured against it.
    const int before = w.zoneModel()->rowCount();
    click(w.serverTableView(), 1);  // Asia, with two second-level zones
    EXPECT_EQ(w.selectedServerIndex(), 1);
    EXPECT_EQ(w.zoneModel()->rowCount(), before + 2);
    EXPECT_TRUE(m_clicks.isEmpty()) << "a zone with second-level zones is no area choice";
    // One request came from opening and one from the unfolding, which loads the first second-level
    // zone, 321, without a further click.
    ASSERT_TRUE(waitFor([&] { return assigns().size() == 2; }));
    EXPECT_EQ(assigns().last().value("query").toObject().value("zone_id").toString(), "321");
    ASSERT_TRUE(measured(w));
    // Unfolding put the two second-level zones at rows 2 and 3, below Asia at row 1, so row 3 is
    // the second of them.
    click(w.serverTableView(), 3);  // Asia South
    ASSERT_TRUE(waitFor([&] { return assigns().size() == 3; }));
    EXPECT_EQ(assigns().last().value("query").toObject().value("zone_id").toString(), "322");
    // Exactly one report, from the second-level zone; unfolding its parent added none.
    EXPECT_EQ(m_clicks, QStringList{"popup_select_area_click"});
    ASSERT_TRUE(measured(w));
    // The same second-level zone again: no new request.
    click(w.serverTableView(), 3);
    // Gives an unwanted request time to reach the log before the count is taken.
    QTest::qWait(100);
    EXPECT_EQ(assigns().size(), 3);
    // Clears the mark the clicks may have left on the viewport, so that the picture does not
    // depend on a hovered row.
    w.serverTableView()->viewport()->setAttribute(Qt::WA_UnderMouse, false);
    trimblytest::writePicture(w, "nodeChoose-chooser-secondLevelZones");
    // Choosing the zone in use again folds it without a request.
    click(w.serverTableView(), 1);
    EXPECT_EQ(w.zoneModel()->rowCount(), before);
    QTest::qWait(100);
    EXPECT_EQ(assigns().size(), 3);
}

TEST_F(NodeChooser, MultiLinkZoneShowsThePathWithItsLines) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    // With Asia folded, the multi-link zone is at row 2; in the test above the same row belongs to
    // a second-level zone.
    click(w.serverTableView(), 2);  // Japan multi-link
    ASSERT_TRUE(waitFor([&] { return !w.isLoading() && !w.nodes().isEmpty(); }));
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/get_shortest_path").size(), 1);
    ASSERT_GE(w.nodes().size(), 2);
    EXPECT_EQ(w.linkOneIndex(), 0);
    EXPECT_EQ(w.linkTwoIndex(), 1);
    const NodeRowFlags lineTwo = w.nodeModel()->index(1).data(NodeFlagsRole).value<NodeRowFlags>();
    // The row flag is 2 for line two, while linkTwoIndex is a row number, here 1.
    EXPECT_EQ(lineTwo.specialType, 2);
    trimblytest::writePicture(w, "nodeChoose-chooser-multiLinkZone");
    // Choosing row 1 makes it line one and row 0 line two.
    click(w.nodeTableView(), 1);
    // Picking the row of line two swaps the lines, so two different rows stay in use and line one
    // is always the row clicked last.
    EXPECT_EQ(w.linkOneIndex(), 1);
    EXPECT_EQ(w.linkTwoIndex(), 0);
    EXPECT_EQ(m_clicks.last(), "popup_select_line_click");
    QTest::mouseClick(w.accButton(), Qt::LeftButton);
    ASSERT_EQ(m_confirmed.size(), 1);
    EXPECT_EQ(m_confirmed[0].first.acct_id, 12);
    ASSERT_TRUE(MultiLinkSelection::shared().selectedSecondNode.has_value());
    // After the swap line two is row 0, so the second node handed on must be that row's. The zone
    // and main node travel through the callback, the second node and the path through the shared
    // selection.
    EXPECT_EQ(MultiLinkSelection::shared().selectedSecondNode->id, w.nodes()[0].id);
    EXPECT_TRUE(MultiLinkSelection::shared().selectedMainZonePath.has_value());
}

// The cached figures put a node first that the window's own probes rank
// lower: the gamer clicks that top row while the probes run, they rank the
// list again under it, and Accelerate starts the node that was clicked, as
// the start document the daemon is handed names it.
TEST_F(NodeChooser, TheClickedTopRowIsTheNodeAcceleratedAfterTheProbesRankAgain) {
    NEED_NODE_NETWORK();
    // The figures of an hour ago: node 5050 was the fastest of the fixed nodes.
    const ZVNodeInfoModel stale = worldNode(5050);
    ChooserServices s = services();
    // The node is captured by value because the chooser calls this later. insert replaces the
    // node's real figure with 1, which puts it at the head of the fixed nodes, and so of the list,
    // until the window's own probes have answered.
    s.session.pingValues = [stale] {
        ZVNodeInfoModel::PingValuesMap map = backgroundFigures();
        map.insert(stale.publicip, 1);
        return map;
    };
    ZVServerNodeChooseWindowController& w = open(9003, s);
    ASSERT_TRUE(waitFor([&] { return !w.nodes().isEmpty(); }));
    // The click below must come while the probes are still running, so the test stops here if they
    // have already ended.
    ASSERT_TRUE(w.isMeasuring()) << "the first figures are the cached ones";
    ASSERT_EQ(w.nodes().first().id, stale.id);
    ASSERT_TRUE(w.accButton()->isEnabled()) << "Accelerate is on offer meanwhile";
    click(w.nodeTableView(), 0);
    ASSERT_EQ(w.selectedNodeIndex(), 0);

    // The probes end and the list is ranked by what they measured; the
    // pointer leaves the list for the button.
    ASSERT_TRUE(measured(w));
    // Rows hold their order under the pointer, and the click may have left it over the list.
    // Sending it away lets the measured order show.
    pointerOut(w.nodeTableView()->viewport());
    ASSERT_NE(w.nodes().first().id, stale.id) << "the probes rank another node first";
    // The selection follows the node and not the row number: the clicked node has moved down from
    // row 0 and the selected index has moved with it.
    EXPECT_EQ(w.nodes().value(w.selectedNodeIndex()).id, stale.id) << "the clicked node stays chosen";
    EXPECT_TRUE(
        w.nodeModel()->index(w.selectedNodeIndex()).data(NodeFlagsRole).value<NodeRowFlags>().selectStatus);

    // Accelerate: the choice goes to the acceleration, whose start chain
    // hands the daemon the document of the clicked node.
    const ZVGameInfo game = worldGame(9003);
    // Set before the click, so that the start chain adds no delay of its own.
    m_control->chain().startDelayMs = 0;
    // Replaces the recording callback that open() set, so here the choice goes on to the
    // controller and m_confirmed stays empty. The references to locals hold because the callback
    // runs within this test.
    m_window->seletedCallBack = [&](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
        m_control->accelerate(game, zone, node);
    };
    QTest::mouseClick(w.accButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !m_daemon->sent.isEmpty(); }, 30000));
    // Each sent entry is a pair whose first part is the document; the node's address is under its
    // server object.
    const QJsonObject server = m_daemon->sent.first().first.value("server").toObject();
    EXPECT_EQ(server.value("address").toString().toStdString(), stale.publicip.toStdString());
    EXPECT_EQ(m_control->node()->id, stale.id);
}

TEST_F(NodeChooser, HistoryPopUpListsTheZonesRecentNodes) {
    NEED_NODE_NETWORK();
    // saveBlocking returns once the records are written, so they are in the store before the
    // window looks for them.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([](RecordContext& c) {
        DataBaseManager::saveHistoryNode(worldNode(5001), 31, c);
        DataBaseManager::saveHistoryNode(worldNode(5004), 31, c);
        // A node of another zone: it must not be listed, so two rows and not three are expected.
        DataBaseManager::saveHistoryNode(worldNode(5007), 34, c);
    }));
    ZVServerNodeChooseWindowController& w = open(9003, services());
    EXPECT_FALSE(w.historyEnabled()) << "disabled while loading";
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    ASSERT_TRUE(w.historyEnabled());
    QTest::mouseClick(w.historyButton(), Qt::LeftButton);
    ASSERT_TRUE(w.historyShown());
    ASSERT_EQ(w.historyNodesTable()->model()->rowCount(), 2);
    // The latest entry comes first. Node 5004 was saved after 5001 and takes row 0, which leaves
    // 5001 at row 1 for the click below.
    EXPECT_EQ(w.historyNodesTable()->model()->index(0, 0).data().toString(), worldNode(5004).host_name);
    trimblytest::writePicture(w, "nodeChoose-chooser-history");
    // A click beside it closes it; the history row confirms its node.
    QTest::mouseClick(w.historyButton(), Qt::LeftButton);
    EXPECT_FALSE(w.historyShown());
    QTest::mouseClick(w.historyButton(), Qt::LeftButton);
    // A single click on a history row confirms at once, unlike a row of the node list, which needs
    // the accelerate button.
    click(w.historyNodesTable(), 1);
    ASSERT_EQ(m_confirmed.size(), 1);
    EXPECT_EQ(m_confirmed[0].second.id, 5001);
}

TEST_F(NodeChooser, ZoneWithoutHistoryDimsItsButton) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    // The store is new and holds no node of this zone, so the button stays off after loading too,
    // and clicking it must not open an empty pop-up.
    EXPECT_FALSE(w.historyEnabled());
    QTest::mouseClick(w.historyButton(), Qt::LeftButton);
    EXPECT_FALSE(w.historyShown());
}

TEST_F(NodeChooser, AFailedListShowsTheEmptyTipAndKeepsAccelerateOff) {
    NEED_NODE_NETWORK();
    testService::Override refuse;
    // The answer arrives as a well-formed reply, and it is the status of -3 that makes it a
    // refusal. The override is set before open(), because opening already sends the request.
    refuse.reply.body = R"({"ret": 0, "status": -3, "msg": "Zone closed for maintenance"})";
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/mac/node_assign", refuse);
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    EXPECT_TRUE(w.nodes().isEmpty());
    EXPECT_FALSE(w.accButton()->isEnabled());
    // Refresh must stay usable after a failure, as it is how the gamer gets the list without
    // reopening the window.
    EXPECT_TRUE(w.refreshButton()->isEnabled());
    w.repaint();
    trimblytest::writePicture(w, "nodeChoose-chooser-failedList");
    // Cleared before the click, so the repeated request gets the service's normal answer.
    service().clearOverrides();
    QTest::mouseClick(w.refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !w.isLoading() && !w.nodes().isEmpty(); }));
    EXPECT_TRUE(w.accButton()->isEnabled());
}

// The chooser while its node list is on its way, and for a zone whose list
// comes back empty.
TEST_F(NodeChooser, PicturesWhileLoadingAndOfAnEmptyList) {
    NEED_NODE_NETWORK();
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/mac/node_assign",
                          {testService::Override::Stall, {}, 1});
    {
        // The reference is kept to this block because the second open() below destroys the window
        // it refers to.
        ZVServerNodeChooseWindowController& w = open(9003, services());
        // Waits for the request to be logged, so the window is known to be held up by the stalled
        // answer and not merely about to ask.
        ASSERT_TRUE(waitFor([&] { return !assigns().isEmpty(); }));
        EXPECT_TRUE(w.isLoading());
        // The loader covers the whole node list, its text in full, though the
        // list started loading before the window had its size.
        auto* loading = w.findChild<ZVLoadingMsgView*>();
        ASSERT_NE(loading, nullptr);
        // Compared with the parent's rect, in the parent's own coordinates, so a loader still at
        // the size it had before the layout shows up here.
        EXPECT_EQ(loading->geometry(), loading->parentWidget()->rect());
        EXPECT_GE(loading->contentLabel()->width(), loading->contentLabel()->sizeHint().width());
        QTest::qWait(300);  // the loader's balls in motion
        w.repaint();
        trimblytest::writePicture(w, "nodeChoose-chooser-loading");
    }
    service().clearOverrides();
    testService::Override empty;
    // A successful answer with no nodes. It must end as the refused one does: loading over, no
    // rows, and nothing to accelerate.
    empty.reply.body = R"({"ret": 0, "status": 0, "nodes": []})";
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/mac/node_assign", empty);
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(waitFor([&] { return !w.isLoading(); }));
    EXPECT_TRUE(w.nodes().isEmpty());
    EXPECT_FALSE(w.accButton()->isEnabled());
    w.repaint();
    trimblytest::writePicture(w, "nodeChoose-chooser-emptyList");
    service().clearOverrides();
}

// Opened over the app's window, the chooser stands in its middle and the
// window behind is dimmed until the chooser closes; nothing of the chooser
// lies outside its rounded corners.
TEST_F(NodeChooser, OpensOverTheActiveWindowDimmedAndCentred) {
    NEED_NODE_NETWORK();
    QWidget behind;
    // The style rule selects by this name, so the background applies to the window alone and is
    // not inherited by the labels in it.
    behind.setObjectName("behind");
    behind.setStyleSheet("#behind { background: #1B1C22; } QLabel { color: white; font-size: 22px; }");
    behind.setAttribute(Qt::WA_StyledBackground);
    for (int i = 0; i < 6; ++i) {
        auto* label = new QLabel(QString("Star Legends %1").arg(i + 1), &behind);
        // Three columns and two rows: the label at i = 4 is in column 1 of row 1, at x = 40 + 340
        // = 380 and y = 60 + 320 = 380.
        label->setGeometry(40 + (i % 3) * 340, 60 + (i / 3) * 320, 300, 40);
    }
    behind.resize(1060, 680);
    behind.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&behind));
    // The chooser places itself over the active window, so this one has to be active before
    // openModal; the check below stops the test where the platform does not grant that.
    QApplication::setActiveWindow(&behind);
    ASSERT_EQ(QApplication::activeWindow(), &behind);

    // Made with new and not held in m_window, because a chooser opened this way deletes itself
    // when it closes. The QPointer turns null at that moment.
    QPointer<ZVServerNodeChooseWindowController> w =
        new ZVServerNodeChooseWindowController(worldGame(9003), services());
    w->openModal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.data()));
    ASSERT_NE(w->backdrop(), nullptr);
    EXPECT_EQ(w->backdrop()->parentWidget(), &behind);
    EXPECT_TRUE(w->backdrop()->isVisible());
    EXPECT_EQ(w->backdrop()->geometry(), behind.rect());
    // Centring whole pixels can be off by one in each direction when the sizes differ by an odd
    // number, hence the allowance of 2.
    EXPECT_LE((w->frameGeometry().center() - behind.frameGeometry().center()).manhattanLength(), 2);
    EXPECT_FALSE(w->mask().contains(QPoint(1, 1))) << "a square corner";
    EXPECT_FALSE(w->mask().contains(QPoint(w->width() - 2, w->height() - 2)));
    EXPECT_TRUE(w->mask().contains(w->rect().center()));
    ASSERT_TRUE(measured(*w));
    QTest::qWait(100);
    {
        // What the gamer sees: the dimmed window with the chooser over it.
        QPixmap seen = behind.grab();
        QPainter painter(&seen);
        painter.drawPixmap(w->frameGeometry().topLeft() - behind.frameGeometry().topLeft(), w->grab());
        // The painter must be finished before the pixmap it draws on is used again.
        painter.end();
        auto label = std::make_unique<QLabel>();
        label->setPixmap(seen);
        // On a screen with a device pixel ratio of 2 the pixmap is 2120 by 1360 pixels, and the
        // label still has to be 1060 by 680.
        label->resize(seen.deviceIndependentSize().toSize());
        trimblytest::writePicture(*label, "nodeChoose-chooser-overTheWindow");
    }
    // The cover follows the window's size.
    behind.resize(1200, 760);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->backdrop()->geometry(), behind.rect());

    // Taken before reject(), since the chooser may be gone afterwards and could not be asked for
    // its backdrop.
    QPointer<QWidget> cover = w->backdrop();
    w->reject();
    // The deletion may come only once the event loop runs again, so both pointers are waited for.
    EXPECT_TRUE(waitFor([&] { return cover.isNull() && w.isNull(); }));
}

// Every control of the chooser is a Tab stop with a name; on a list the
// arrows move and Return or Space picks, as a click does.
TEST_F(NodeChooser, TheKeyboardReachesAndPicksEverything) {
    NEED_NODE_NETWORK();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(measured(w));
    const trimblytest::KeyboardReport report = trimblytest::keyboardReport(&w);
    // The names are joined into the message, so a failure tells which control is missing.
    EXPECT_TRUE(report.unreached.isEmpty())
        << "not reached by Tab: " << report.unreached.join(", ").toStdString();
    EXPECT_TRUE(report.unnamed.isEmpty())
        << "no accessible name: " << report.unnamed.join(", ").toStdString();
    QList<QWidget*> stops;
    for (const trimblytest::KeyStop& stop : report.stops) {
        stops.append(stop.widget);
    }
    // Looks for the two main controls among the stops themselves, so that a report which had
    // overlooked them could not pass as complete.
    for (QWidget* control :
         {static_cast<QWidget*>(w.nodeTableView()), static_cast<QWidget*>(w.accButton())}) {
        EXPECT_TRUE(stops.contains(control)) << control->objectName().toStdString();
    }

    // Down to the second node and Space: it is the one chosen.
    QListView* nodes = w.nodeTableView();
    nodes->setFocus(Qt::TabFocusReason);
    // The starting row is set outright, so one step down ends on row 1 wherever the focus had put
    // the current row.
    nodes->setCurrentIndex(nodes->model()->index(0, 0));
    QTest::keyClick(nodes, Qt::Key_Down);
    QTest::keyClick(nodes, Qt::Key_Space);
    // The arrow alone moves the current row; it is Space that turns it into the selection, as the
    // click would.
    EXPECT_EQ(w.selectedNodeIndex(), 1);
    EXPECT_TRUE(w.isVisible()) << "picking a row is no confirmation";
    w.repaint();
    trimblytest::writePicture(w, "nodeChoose-chooser-keyboardOnANode");
    // Return on the accelerate button confirms that node.
    w.accButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.accButton(), Qt::Key_Space);
    ASSERT_EQ(m_confirmed.size(), 1);
    EXPECT_EQ(m_confirmed[0].second.id, w.nodes()[1].id);
}

// In German, whose texts run longer: every heading and button reads whole.
TEST_F(NodeChooser, PictureInGerman) {
    NEED_NODE_NETWORK();
    // The language is saved and the cached one dropped before the window is built, so its texts
    // are looked up in German from the start.
    JXLocalizationManager::saveLanguage(JXLocalizationManager::languageIndex("de"));
    JXLocalizationManager::resetCachedLanguage();
    ZVServerNodeChooseWindowController& w = open(9003, services());
    ASSERT_TRUE(measured(w));
    EXPECT_EQ(w.accButton()->text(), DQBundle::text("kw_server_node_acc_title"));
    // Rules out a lookup that gives back the key itself, with which the line above would pass on
    // both sides.
    EXPECT_NE(w.accButton()->text(), QString("kw_server_node_acc_title"));
    w.repaint();
    trimblytest::writePicture(w, "nodeChoose-chooser-de");
    // The window goes before the language is put back, so no German chooser is left when the
    // setting changes for the tests that follow.
    m_window.reset();
    JXLocalizationManager::saveLanguage(0);
    JXLocalizationManager::resetCachedLanguage();
}

TEST_F(NodeChooser, ChangingTheRunningNodeAsksFirst) {
    NEED_NODE_NETWORK();
    const GameZoneInfo europe = worldGame(9003).zone_info[0];
    const ZVNodeInfoModel running = worldNode(5001);
    // The running zone and node are read from the store, so both must be written before a chooser
    // opens.
    ASSERT_TRUE(RecordStore::shared().saveBlocking([&](RecordContext& c) {
        DataBaseManager::saveCachedZone(europe, 9003, c);
        DataBaseManager::saveCachedNode(running, 31, c);
    }));
    m_acceleration.setStatus(EAcceleratorStatus::on, 9003);
    // Lets notices of the new status that are still queued arrive before the window is made.
    QCoreApplication::processEvents();
    std::function<void()> proceed;
    ChooserServices s = services();
    // Stands in for the question and keeps its "yes" without calling it, so the test decides when
    // the answer comes. Copies of s all write to the same proceed.
    s.askChangeNode = [&](QWidget*, std::function<void()> yes) { proceed = std::move(yes); };
    ZVServerNodeChooseWindowController& w = open(9003, s);
    EXPECT_TRUE(w.isAccing());
    ASSERT_TRUE(measured(w));
    EXPECT_EQ(assigns().last().value("query").toObject().value("node_ip").toString(), running.publicip);
    // The running node's row carries the acceleration.
    int runningRow = -1;
    // The row is looked up by id, because the ranking depends on what the probes measured.
    for (int i = 0; i < w.nodes().size(); ++i) {
        if (w.nodes()[i].id == running.id) {
            runningRow = i;
        }
    }
    ASSERT_GE(runningRow, 0);
    EXPECT_TRUE(w.nodeModel()->index(runningRow).data(NodeFlagsRole).value<NodeRowFlags>().isAccing);
    // "On" again while it knows: no reload.
    int reloads = 0;
    // The connection captures a local by reference. It ends with the model, which the next open()
    // destroys, so it does not outlive the counter.
    QObject::connect(w.nodeModel(), &QAbstractItemModel::dataChanged, [&] { ++reloads; });
    w.updateAccelerating(EAcceleratorStatus::on);
    EXPECT_EQ(reloads, 0);
    // The same node: no question.
    w.confirmSelection(running, true);
    EXPECT_EQ(m_confirmed.size(), 1);
    // An empty std::function tests as false, so this shows that the question was never put.
    EXPECT_FALSE(proceed);

    ZVServerNodeChooseWindowController& again = open(9003, s);
    ASSERT_TRUE(measured(again));
    // Takes a row other than the running one: row 1 if the running node is at the top, otherwise
    // row 0.
    const ZVNodeInfoModel other = again.nodes()[runningRow == 0 ? 1 : 0];
    again.confirmSelection(other, true);
    ASSERT_TRUE(proceed);
    EXPECT_EQ(m_confirmed.size(), 1) << "nothing happens before the answer";
    EXPECT_TRUE(again.isVisible());
    // Answering yes carries out the confirmation that was held back, with the node chosen before
    // the question.
    proceed();
    ASSERT_EQ(m_confirmed.size(), 2);
    EXPECT_EQ(m_confirmed[1].second.id, other.id);

    // The app's own question (no hook): its alert says so, and its cancel
    // leaves the choice open.
    ZVServerNodeChooseWindowController& asking = open(9003, services());
    ASSERT_TRUE(measured(asking));
    // The list of alerts is shared by the process, so the check is for one more than before and
    // not for a fixed number.
    const qsizetype alertsBefore = JXCommonAlertWindowController::customerAlertWindows().size();
    asking.confirmSelection(other, true);
    ASSERT_EQ(JXCommonAlertWindowController::customerAlertWindows().size(), alertsBefore + 1);
    JXCommonAlertWindowController* question = JXCommonAlertWindowController::customerAlertWindows().last();
    EXPECT_EQ(question->contentLabel->text(), DQBundle::text("wlm_acc_game_start_acc_change_node"));
    QTest::qWait(50);
    trimblytest::writePictureOn(*question->window(), QColor(0x14, 0x14, 0x14), "nodeChoose-alert-changeNode");
    question->cancelButtonClicked();
    // Still the two confirmations from before: cancelling drops the choice and leaves the chooser
    // open for another.
    EXPECT_EQ(m_confirmed.size(), 2);
    EXPECT_TRUE(asking.isVisible());

    // Acceleration ends: the rows lose their marks.
    ZVServerNodeChooseWindowController& third = open(9003, s);
    ASSERT_TRUE(measured(third));
    m_acceleration.setStatus(EAcceleratorStatus::off);
    // The change of status may reach the window through the event loop, so that runs before the
    // marks are checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(third.isAccing());
    m_acceleration.setStatus(EAcceleratorStatus::off);
}

TEST_F(NodeChooser, OnlyItsOwnWindowEndsTheModalSession) {
    NEED_NODE_NETWORK();
    // Not held in m_window: the chooser deletes itself on closing, and a unique_ptr would delete
    // it a second time.
    auto* w = new ZVServerNodeChooseWindowController(worldGame(9003), services());
    QPointer<ZVServerNodeChooseWindowController> alive(w);
    w->openModal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(QApplication::activeModalWidget(), w);
    // Another window closing leaves it open.
    QWidget other;
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    other.close();
    // Gives a handler for the other window's closing the chance to run, so that an unwanted end of
    // the session would be seen.
    QCoreApplication::processEvents();
    ASSERT_TRUE(alive);
    EXPECT_TRUE(w->isVisible());
    // Escape closes it and the window goes.
    QTest::keyClick(w, Qt::Key_Escape);
    // After the key only the guarded pointer is used, since w may already point to a deleted
    // window.
    ASSERT_TRUE(waitFor([&] { return !alive; }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(NodeChooser, AGameWithoutZonesSendsNothing) {
    NEED_NODE_NETWORK();
    ZVGameInfo empty = worldGame(9003);
    empty.zone_info.clear();
    // Built directly and never shown, so this covers the constructor with an empty zone list: it
    // must neither select a first zone nor ask for its nodes.
    m_window = std::make_unique<ZVServerNodeChooseWindowController>(empty, services());
    QTest::qWait(100);
    EXPECT_EQ(m_window->zoneModel()->rowCount(), 0);
    EXPECT_TRUE(m_window->nodes().isEmpty());
    EXPECT_TRUE(assigns().isEmpty());
}

// A list of rows in each state, for the pictures.
TEST(NodeRowPictures, EachStateOfANodeRow) {
    // Declared before the list, so it is destroyed after it. The delegate is the list's child and
    // holds on to the clock for as long as it lives.
    AnimationClock clock;
    QListView list;
    // Exactly seven rows high, one for each node below, so all states fit in the picture without
    // scrolling.
    list.setFixedSize(556, ZVNodeItemCell::kRowHeight * 7);
    list.setStyleSheet("QListView { background: #1F1F1F; border: none; }");
    list.setMouseTracking(true);
    list.viewport()->setAttribute(Qt::WA_Hover);
    NodeListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // A missing delay and one of -1 are different cases: nullopt is a figure not there, -1 a probe
    // that timed out.
    const auto n = [](const char* name, std::optional<qint64> d, std::optional<qint64> g) {
        ZVNodeInfoModel node;
        node.host_name = name;
        node.nodeDelay = d;
        node.gameDelay = g;
        return node;
    };
    // The second list runs parallel to the first, one set of flags for each node in the same
    // order: selected, the line number with 0 for none, and accelerating. Tokyo A, for example,
    // has {false, 1, true}: line one and running. A node added here needs its flags at the same
    // position.
    model.setNodes(
        {n("Frankfurt 1 (plain)", 35, 120), n("Frankfurt 2 (hover)", 48, 230), n("Paris (selected)", 60, 280),
         n("Amsterdam (accelerating)", 22, 90), n("Tokyo A (line one, running)", 40, 150),
         n("Tokyo B (line two)", 44, std::nullopt), n("Madrid (timeout)", -1, std::nullopt)},
        {{false, 0, false},
         {false, 0, false},
         {true, 0, false},
         {false, 0, true},
         {false, 1, true},
         {false, 2, false},
         {false, 0, false}});
    list.setModel(&model);
    // setItemDelegate does not take ownership; it is the list passed as the parent that deletes
    // the delegate.
    list.setItemDelegate(new ZVNodeItemCell(clock, &list));
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    // Hover is no flag of the model, so row 1 gets it through the same pointer events the chooser
    // tests send.
    pointerInto(list.viewport(), list.visualRect(model.index(1)).center());
    QCoreApplication::processEvents();
    const QString path = trimblytest::writePicture(list, "nodeChoose-nodeRow-states");
    EXPECT_FALSE(path.isEmpty());
}

}  // namespace
