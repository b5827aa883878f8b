// The game page with real widgets offscreen, the real start chain against the
// test service (its reports, the log book upload, the member's requests), the
// real record store in a file of the test's own, and a session as rude as the
// manager: accelerate → connecting → on → stop → off; the failures and their
// alerts (the app's real modal alert for a failing chain step, with its
// retry); the upload records; what a show decides; the accelerate entry; the
// line panel with real node probes against the testbed's probe responder on
// the loopback; and pictures of every state.
#include <QApplication>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include "Common/jxCommonAlertWindowController.h"
#include "Main/GameAccDetail/accGameUtil.h"
#include "Main/GameAccDetail/circularProgressBarView.h"
#include "Main/GameAccDetail/gameAccAnimatedView.h"
#include "Main/GameAccDetail/gameAccBottomBtnView.h"
#include "Main/GameAccDetail/gameAccProgressView.h"
#include "Main/GameAccDetail/gameAccSelectItemView.h"
#include "services/acceleration/jxLocalNetMananer.h"
#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"
#include "tests/app/chain/chainTestSupport.h"
#include "tests/app/gamePage/gamePageSupport.h"
#include "tests/app/support/widgetPicture.h"
#include "tests/probe/privateNetwork.h"

namespace {

using gamePageTest::FakeSession;
using gamePageTest::loopbackNode;
using gamePageTest::PageKit;
using gamePageTest::plain;
using gamePageTest::settle;
using gamePageTest::zoneNamed;
using netTest::waitFor;
using S = EAcceleratorStatus;
using U = EAcceleratorUIStatus;

// The test service logs its requests by path; the tests tell the try report, the quality record
// and the log book upload apart by these three.
const char* kTry = "/api/data_report/client/submit_try_acct";
const char* kQuality = "/api/data_report/client/acct_quality";
const char* kLogUpload = "/api/common_bll/v1/external/all_log/action/upload";

// What the page handed to its failure hook, kept instead of shown. A test compares the title and
// message and calls proceed itself to play the member's press on retry.
struct Alert {
    QString title;
    QString message;
    std::function<void()> proceed;
};

// Puts the page between a fake session below and recording hooks above. A test moves the session
// with report() or a signal, lets the event loop run, and then reads the widgets, the recorders
// and the test service's request log.
class GamePageTest : public chainTest::ChainFixture {
  public:
    static void SetUpTestSuite() {
        // Static, so the directory with the database file stays until the program ends. The
        // derived entry suite runs this set-up a second time and gets the same path again.
        static QTemporaryDir storeDir;
        ASSERT_TRUE(RecordStore::shared().setUp(storeDir.filePath("Trimbly.sqlite")));
    }

    void SetUp() override {
        // The base goes first: the controller below is built on m_daemon, which belongs to it.
        ChainFixture::SetUp();
        // The line figures sit in one shared object, so delays left by an earlier test would
        // otherwise count in this test's loss rate and panel.
        JXLocalNetMananer::shared().reset();
        m_container = std::make_unique<QWidget>();
        m_container->resize(GameAccDetailView::kWidth, GameAccDetailView::kHeight);
        m_container->show();
        GamePageHooks hooks;
        // With this hook set, failures land in the list and no alert window opens. The test of the
        // real window builds its own page without it.
        hooks.showFailureAlert = [this](const QString& title, const QString& message,
                                        std::function<void()> go) {
            alerts.push_back({title, message, std::move(go)});
        };
        hooks.showToast = [this](const QString& text) { toasts.append(text); };
        hooks.reloadOperateContent = [this] { ++reloads; };
        hooks.reportClick = [](const QString& name) { DataUploadManager::shared().reportClickEvent(name); };
        // The controller works on m_session by reference and the page in turn on the controller,
        // so they are built in this order and taken down in the reverse one.
        m_acc = std::make_unique<AccelerationController>(m_session, m_daemon);
        // Without the pause before an alert, a failure reaches the recorder within a few turns of
        // the event loop.
        m_acc->alertDelayMs = 0;
        // The chain waits at its first step unless a test lets it go on.
        m_acc->chain().startDelayMs = 3'600'000;
        m_acc->chain().alertDelayMs = 0;
        // A short interval, because several tests wait for a series of probe results before they
        // can go on.
        m_acc->lineMeter().probeInterval = 0.2;
        m_page = std::make_unique<GameAccDetailView>(*m_acc, m_kit.kit(), hooks);
        // A static setting of the probe class, not of this page: an unanswered ICMP probe is given
        // up after one second.
        QWGlobalPing::setReplyTimeout(std::chrono::milliseconds(1000));
    }
    void TearDown() override {
        // The page goes before the container. Once shown it is the container's child, and a
        // container destroyed first would delete it while the unique_ptr still owns it. It also
        // goes before the controller it refers to.
        m_page.reset();
        m_acc.reset();
        m_container.reset();
        ChainFixture::TearDown();
    }

    ZVGameInfo game() {
        // 9001 is the id that the checks on reports, caches and signals below are written against.
        ZVGameInfo g = ChainFixture::game(9001);
        return g;
    }
    // The game's plain zone, with a node on the loopback.
    GameZoneInfo plainZone() { return game().zone_info.value(0); }
    // The node's path is one hop, its own address. Nothing answers there unless a test starts a
    // probe responder on the same address and port.
    ZVNodeInfoModel plainNode(const QString& ip = "127.0.0.41", quint16 port = 7788) {
        return loopbackNode("Frankfurt 1", ip, port, {ip}, {12});
    }

    // Shows the page for the game and starts it: the chain is at its first
    // step (getAccInfo) and a try is pending.
    void startShown(const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
        // The last argument asks for a start. The session must carry the game's id before its
        // first report, since the page does not follow the session of another game; hence the id
        // is set before the event loop runs.
        m_page->show(m_container.get(), game(), zone, node, true);
        m_session.gameId = game().game_id;
        settle();
        // A failed ASSERT here leaves this helper, not the test that called it, so the test's own
        // checks still run after it.
        ASSERT_EQ(m_page->uiStatus(), U::getAccInfo);
        // The pending try is what later becomes the success or failure record under kTry.
        ASSERT_TRUE(DataUploadManager::shared().tryStart);
    }
    // Goes through connecting as the manager does, which also sets the fake's startContecting and
    // accSuccess flags. On return the status is on, but the ring may still be running; a test that
    // needs the unlocked page waits for the overlay to hide.
    void runToOn() {
        m_session.report(S::connecting, "CONNECTING");
        m_session.report(S::on, "CONNECTED");
        settle();
    }
    // Waits until at least count requests have reached the path and returns the JSON body of the
    // last one asked for, so 2 gives the second. After a timeout value() yields an empty object:
    // the test records a failure and goes on without reading past the list.
    QJsonObject waitRecord(const char* path, int count = 1) {
        EXPECT_TRUE(waitFor([&] { return service().requestsTo(path).size() >= count; })) << path;
        return service().requestsTo(path).value(count - 1).value("json").toObject();
    }
    QString text(const char* key) { return GameAccDetailView::pageText(key); }

    // Declared before the controller and the page that use it, so it outlives them even without
    // TearDown.
    FakeSession m_session;
    PageKit m_kit;
    std::unique_ptr<AccelerationController> m_acc;
    std::unique_ptr<QWidget> m_container;
    std::unique_ptr<GameAccDetailView> m_page;
    // Filled by the failure hook in order of arrival; a test that provokes several failures clears
    // it so that index 0 is the latest.
    std::vector<Alert> alerts;
    QStringList toasts;
    int reloads = 0;
};

// One acceleration from start to the member's stop. The fake session moves just when told to, so
// the page can be checked between any two reports.
TEST_F(GamePageTest, AccelerateConnectingOnStopOff) {
    startShown(plainZone(), plainNode());
    EXPECT_TRUE(m_page->followsAcceleration());
    EXPECT_FALSE(m_page->overlayView()->isHidden());  // locked while the chain runs
    EXPECT_FALSE(m_page->progressView()->isHidden());
    EXPECT_TRUE(m_page->zoneView()->isHidden());

    // Off or stopping reports while the chain runs leave the page alone.
    m_session.report(S::disconnecting);
    // This off also starts the fake's 500 ms timer that clears the flags. The timer looks at the
    // state again when it fires, and by then the session has left off, so the flags of the coming
    // connection survive.
    m_session.report(S::off);
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);

    m_session.report(S::connecting, "CONNECTING");
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::connecting);
    // The ring is given 60 as its goal while connecting, which leaves the rest of its run for the
    // success.
    EXPECT_EQ(m_page->accAnimatedView()->progressView()->destinationValue(), 60);

    m_session.report(S::on, "CONNECTED");
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::on);
    // The ring runs to 100 first; the running state follows its end.
    EXPECT_EQ(m_page->accAnimatedView()->progressView()->destinationValue(), 100);
    // The status is on already, but the page stays locked until the ring's animation has ended, so
    // this needs a real wait and not just a turn of the event loop.
    ASSERT_TRUE(waitFor([&] { return m_page->overlayView()->isHidden(); }, 5000));
    EXPECT_FALSE(m_page->zoneView()->isHidden());
    EXPECT_TRUE(m_page->progressView()->isHidden());
    EXPECT_TRUE(m_acc->lineMeter().running());

    // The try is reported once, as a success.
    const QJsonObject tried = waitRecord(kTry);
    EXPECT_EQ(tried.value("is_success").toInt(), 1);
    EXPECT_EQ(tried.value("game").toInteger(), 9001);
    // The recent choice and the game's cached zone and node.
    EXPECT_TRUE(AppSettings::shared().contains("kRecentAccZoneInfo"));
    EXPECT_TRUE(AppSettings::shared().contains("kRecentAccNodeInfo"));
    // The cache is filled some time after the success, hence the wait. The node is stored under
    // the id of the selected zone, which may be a second zone, while the zone is stored under the
    // game's id.
    ASSERT_TRUE(
        waitFor([&] { return DataBaseManager::cachedNode(plainZone().selectedZone().acct_id).has_value(); }));
    EXPECT_EQ(DataBaseManager::cachedNode(plainZone().selectedZone().acct_id)->publicip, "127.0.0.41");
    EXPECT_EQ(DataBaseManager::cachedZone(9001)->acct_id, plainZone().acct_id);

    // The duration reaches the bar only for the session's game.
    emit m_session.durationChanged("00:00:07", 7);
    // The signal carries the time as text and as seconds; the bar keeps the text.
    EXPECT_EQ(m_page->btnView()->accTimeStr, "00:00:07");

    // The member's stop: stopping, then off, no alert and no failed try.
    QTest::mouseClick(m_page->btnView()->stopView(), Qt::LeftButton);
    settle();
    // The fake counts the stop and sets its flag but does not change state, so the test has to
    // report disconnecting and off itself.
    EXPECT_EQ(m_session.stops, 1);
    // A member's stop also asks the main window to reload its banner and news content, once.
    EXPECT_EQ(reloads, 1);
    m_session.report(S::disconnecting, "DISCONNECTING");
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::disconnecting);
    EXPECT_FALSE(m_acc->lineMeter().running());
    EXPECT_EQ(plain(m_page->delayValueLabel()), "-- ms");
    m_session.report(S::off, "IDLE");
    settle(100);
    EXPECT_EQ(m_page->uiStatus(), U::off);
    EXPECT_TRUE(alerts.empty());
    // Still the one record of the success: ending a session that was on adds no second try.
    EXPECT_EQ(service().requestsTo(kTry).size(), 1);
    EXPECT_FALSE(m_page->btnView()->startView()->isHidden());
}

// Plays one session after another into a failure and compares the three traces each leaves: the
// alert, the try or quality records, and the upload of the log book.
TEST_F(GamePageTest, AFailedSessionShowsItsAlertAndReportsTryQualityAndTheVpnBook) {
    struct Case {
        const char* what;
        // No message and an empty message are different inputs: without one the default text is
        // reported, while an empty one is reported as it is. The alert shows the default text for
        // both.
        std::optional<QString> message;
        // Absent means the manager gave no code; the records then carry -1.
        std::optional<qint64> code;
        QString event;
        // Whether the session was on before it fell. If so its try has already ended as a success,
        // and no failed try is looked for.
        bool connectedFirst;
        QString title;         // key, or empty for the default
        QString shownMessage;  // exact, or empty for the default
        qint64 reportedCode;
        QString reportedMessage;  // empty: the default text
        // The way the session ended in the quality record: 3 for the event FORCE_OFFLINE, 2 for
        // the other failures here.
        int closeCode;
        const char* picture = nullptr;
    };
    // The first row traces the joined text: "relay refused" with code 202010 is shown as the
    // message, a blank and the code text with 202010 filled in, but reported as the bare message
    // and the number apart. The last two rows differ just in the event's spelling, and the
    // underscore decides between the forced offline alert and the plain disconnected one.
    const Case cases[] = {
        {"message and code",
         "relay refused",
         202010,
         "ERROR",
         false,
         {},
         "relay refused " + text("wlm_acc_deatil_error_code_text").arg(202010),
         202010,
         "relay refused",
         2,
         "sessionFailedWithCode"},
        {"empty message, no code", QString(), std::nullopt, "ERROR", false, {}, {}, -1, "", 2},
        {"no message at all", std::nullopt, std::nullopt, "ERROR", false, {}, {}, -1, {}, 2},
        {"forced offline even with a message", "kicked", std::nullopt, "FORCE_OFFLINE", true,
         "wlm_accing_force_online_title", text("wlm_accing_force_online_tip"), -1, "kicked", 3,
         "forcedOffline"},
        {"a blank is no forced offline", "kicked", std::nullopt, "FORCE OFFLINE", true,
         "wlm_acc_deatil_acc_disconnected_text", "kicked", -1, "kicked", 2, "disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        // waitRecord takes the first request on a path, so records of the case before must be gone
        // before this session starts.
        service().clearLog();
        // Gives the vpn book something to send, written and flushed before the session fails,
        // since the case ends by waiting for its upload.
        ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "engine: tunnel up");
        ZVMacLogManager::shared().flush();
        // Sets the state back without a signal, so the page hears nothing of it and the next
        // report counts as a real change.
        m_session.reset();
        startShown(plainZone(), plainNode("127.0.0.42", 9));
        m_session.report(S::connecting, "CONNECTING");
        if (c.connectedFirst) {
            m_session.report(S::on, "CONNECTED");
        }
        m_session.report(S::off, c.event, c.code, c.message);
        ASSERT_TRUE(waitFor([&] { return !alerts.empty(); }));
        EXPECT_EQ(m_page->uiStatus(), U::off);
        const QString fallback = text("wlm_acc_deatil_acc_fail_text");
        // The table holds a text key for the title but the finished text for the message, so just
        // the title is looked up here.
        EXPECT_EQ(alerts[0].title, c.title.isEmpty() ? fallback : text(c.title.toUtf8().constData()));
        EXPECT_EQ(alerts[0].message, c.shownMessage.isEmpty() ? fallback : c.shownMessage);
        if (c.picture) {
            // The alert as the app's window draws it.
            auto* shown = trimbly::JXCommonAlertWindowController::showAlert(
                QString("icon_alert_fail"), alerts[0].title, alerts[0].message,
                DQBundle::text("wlm_alert_cancel_title"), DQBundle::text("wlm_alert_proceed_title"), false);
            ASSERT_NE(shown, nullptr);
            settle(50);
            trimblytest::writePicture(*shown->window(), QString("gamePage-alert-") + c.picture);
            shown->cancelButtonClicked();
        }

        // A session that was on had its success reported already, so the failed try is checked for
        // the others alone.
        if (!c.connectedFirst) {
            const QJsonObject tried = waitRecord(kTry);
            EXPECT_EQ(tried.value("is_success").toInt(), 0);
            const QJsonObject error = tried.value("error_detail").toObject();
            EXPECT_EQ(error.value("error_code").toInteger(), c.reportedCode);
            // Separates the two kinds of nothing: for an absent message the record must hold the
            // default text, for an empty one an empty string.
            EXPECT_EQ(error.value("error_msg").toString(), c.message ? c.reportedMessage : fallback);
        }
        const QJsonObject quality = waitRecord(kQuality);
        EXPECT_EQ(quality.value("close_way").toObject().value("code").toInt(), c.closeCode);
        EXPECT_EQ(quality.value("error_detail").toObject().value("error_code").toInteger(), c.reportedCode);
        EXPECT_TRUE(waitFor([&] { return !service().requestsTo(kLogUpload).isEmpty(); }));
        // 600 ms outlasts the 500 ms timer that the fake starts at off, so the clearing of this
        // case's flags cannot fall into the next case.
        settle(600);  // the session's flags clear
    }
}

TEST_F(GamePageTest, OnlyTheSessionsGameHearsItsDurationAndAuthorizationCancel) {
    startShown(plainZone(), plainNode());
    // The page's own chain is still at its first step, so this shows that a foreign session's
    // signals neither fail that start nor touch the clock.
    m_session.gameId = 9002;  // the session is another game's
    emit m_session.durationChanged("00:00:09", 9);
    emit m_session.authorizationCancelled();
    settle();
    EXPECT_EQ(m_page->btnView()->accTimeStr, "00:00:00");
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);
    EXPECT_TRUE(alerts.empty());

    // The page's own game: the start fails with the authorization text.
    m_session.gameId = 9001;
    emit m_session.authorizationCancelled();
    ASSERT_TRUE(waitFor([&] { return !alerts.empty(); }));
    EXPECT_EQ(m_page->uiStatus(), U::off);
    EXPECT_EQ(alerts[0].message, DQBundle::text("wlm_acc_deatil_acc_auth_fail"));
    const QJsonObject tried = waitRecord(kTry);
    // The cancelled authorization comes without a code and is reported as -1, like a failure
    // without one.
    EXPECT_EQ(tried.value("error_detail").toObject().value("error_code").toInt(), -1);
    // Its retry starts the same game, zone and node again.
    alerts[0].proceed();
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);
    EXPECT_EQ(m_page->node()->publicip, "127.0.0.41");
}

// Here the page gets no failure hook and opens the app's own window, so the buttons have to be
// found and pressed in the live widget tree.
TEST_F(GamePageTest, AFailingChainStepShowsTheRealModalAlertWhoseRetryStartsAgain) {
    GamePageHooks hooks;  // the app's own alert window
    hooks.reportClick = [](const QString& name) { DataUploadManager::shared().reportClickEvent(name); };
    m_page = std::make_unique<GameAccDetailView>(*m_acc, m_kit.kit(), hooks);
    // Lifts the fixture's hold on the first step, so that the chain runs on to the request that is
    // made to fail.
    m_acc->chain().startDelayMs = 0;
    m_acc->chain().alertDelayMs = 0;
    // The request itself succeeds with ret 0; it is the status_code 3 inside that fails the step
    // with the text expected below.
    service().setOverride(testService::Host::Api, "/api/common_bll/v1/validate_last_acct",
                          testService::Override{testService::Override::Respond,
                                                {200, R"({"ret":0,"msg":"ok","status_code":3})"}});
    const QString expected = DQBundle::text("wlm_acc_deatil_acc_fail_area_node");

    // Presses a button of the open alert window once it shows.
    int shown = 0;
    QString seenMessage;
    // Polls with a timer because the alert is modal: a timer also fires inside a window's own
    // event loop, where code after the opening call would have to wait.
    const auto pressWhenShown = [&](const QString& buttonKey) {
        const QString title = DQBundle::text(buttonKey);
        auto* poll = new QTimer(qApp);
        // The timer and the title are copied, since they are locals of this helper and gone when
        // it returns. The counter, the expected text and the seen message belong to the test and
        // are shared by reference, so one count runs over both alerts.
        QObject::connect(poll, &QTimer::timeout, [&, poll, title] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!top->isVisible()) {
                    continue;
                }
                for (QLabel* label : top->findChildren<QLabel*>()) {
                    if (label->text() == expected) {
                        seenMessage = label->text();
                    }
                }
                for (QPushButton* button : top->findChildren<QPushButton*>()) {
                    // Pressed only after the expected message was seen, so a button with the same
                    // title does not count while that text has not yet appeared.
                    if (button->isVisible() && button->text() == title && !seenMessage.isEmpty()) {
                        ++shown;
                        if (shown == 1) {
                            trimblytest::writePicture(*top, "gamePage-alert-stepFailed");
                        }
                        // Given up before the click, as the click may start the chain again and
                        // must not be followed by another press from this timer.
                        poll->deleteLater();
                        QTest::mouseClick(button, Qt::LeftButton);
                        // Leaves the loops at once: the click may close the window, and the lists
                        // being walked still point at its widgets.
                        return;
                    }
                }
            }
        });
        poll->start(50);
    };
    // Armed before the show, so that the poll is already running when the alert opens.
    pressWhenShown("wlm_alert_proceed_title");
    m_page->show(m_container.get(), game(), plainZone(), plainNode(), true);
    ASSERT_TRUE(waitFor([&] { return shown == 1; }));
    EXPECT_EQ(seenMessage, expected);
    // The retry runs the same game, zone and node again.
    seenMessage.clear();
    // The seen message was cleared just before, so the second alert must show the text itself
    // before its cancel button is pressed.
    pressWhenShown("wlm_alert_cancel_title");
    ASSERT_TRUE(waitFor([&] { return shown == 2; }));
    settle(100);
    // One request from the first start and one from the retry; cancelling the second alert adds
    // none.
    EXPECT_EQ(service().requestsTo("/api/common_bll/v1/validate_last_acct").size(), 2);
    EXPECT_EQ(m_page->uiStatus(), U::off);
    const auto tries = service().requestsTo(kTry);
    // Each run opens a try of its own and fails it, so the retry is reported as a second failure.
    ASSERT_EQ(tries.size(), 2);
    EXPECT_EQ(tries[0].value("json").toObject().value("error_detail").toObject().value("error_code").toInt(),
              -1);
    service().clearOverrides();
}

// The daemon's upload data becomes one of two records, and each case also checks that the other
// report stayed empty.
TEST_F(GamePageTest, UploadRecordsGoToTheQualityOrTheSecondChannelReport) {
    struct Case {
        const char* what;
        QVariantMap data;
        bool userStopped;
        const char* report;  // kQuality or kTry
        int closeCode;       // of a quality record
    };
    const QVariantMap base{{"ip", "127.0.0.51"}, {"msg", "line down"}, {"area", "jp-2"}};
    // Copies the base and inserts the extra keys; a key given again would replace the base value.
    const auto with = [&](std::initializer_list<std::pair<QString, QVariant>> extra) {
        QVariantMap m = base;
        for (const auto& [k, v] : extra) {
            m.insert(k, v);
        }
        return m;
    };
    // The data goes to the quality report if isTry is false or the integer 0. If it is true,
    // missing or a text, even "false", it goes to the try report. In a quality record close code 1
    // needs both a member's stop and no code other than 0: with the stop and code 7 the result is
    // 2, and without the stop it is 2 as well.
    const Case cases[] = {
        {"no try, code 0, the member's stop", with({{"isTry", false}}), true, kQuality, 1},
        {"no try, code 0, no stop asked for", with({{"isTry", false}}), false, kQuality, 2},
        {"no try with a code", with({{"isTry", false}, {"code", 7}}), true, kQuality, 2},
        {"an older writer's integer 0", with({{"isTry", 0}}), true, kQuality, 1},
        {"a try", with({{"isTry", true}, {"code", 7}}), false, kTry, 0},
        {"no isTry", with({{"code", 7}}), false, kTry, 0},
        {"isTry as text is no boolean", with({{"isTry", "false"}}), false, kTry, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service().clearLog();
        // Set directly, as the flag alone tells a stop the member asked for from a line that ended
        // by itself.
        m_session.stopAcc = c.userStopped;
        DataUploadManager& reports = DataUploadManager::shared();
        // Set afresh for each case, so no case depends on what a sent record left behind. The hop
        // map is keyed by jp-2, the area named in the upload.
        reports.cachedAccTryInfo = QJsonObject{{"game", 9001}, {"is_success", 1}};
        reports.multi_hop_ip_map =
            QMap<QString, QJsonArray>{{"jp-2", QJsonArray{QJsonObject{{"link_node", "a"}}}}};
        emit m_session.uploadDataReceived(c.data);
        const QJsonObject record = waitRecord(c.report);
        if (c.report == kQuality) {
            EXPECT_EQ(record.value("close_way").toObject().value("code").toInt(), c.closeCode);
            EXPECT_TRUE(service().requestsTo(kTry).isEmpty());
        } else {
            // 1 marks the record as the second channel's, and its zone is the upload's area rather
            // than the zone of the page.
            EXPECT_EQ(record.value("subchannel").toInt(), 1);
            EXPECT_EQ(record.value("game_zone").toString(), "jp-2");
            EXPECT_TRUE(service().requestsTo(kQuality).isEmpty());
        }
    }
}

// The outcome of a show depends on the session's state, on whether the game, zone and node are the
// same as before, and on the start argument. The steps build on each other, so their order
// matters.
TEST_F(GamePageTest, WhatAShowDecides) {
    // A fresh show of the running game: on at once, no start, no ring run.
    // What runs is the recent choice its success stored.
    m_session.state = S::on;
    m_session.gameId = 9001;
    AppSettings::shared().setValue("kRecentAccZoneInfo", QJsonDocument(plainZone().toJSON()).toJson());
    AppSettings::shared().setValue("kRecentAccNodeInfo", QJsonDocument(plainNode().toJSON()).toJson());
    // Kept to prove that joining a running session leaves the ring's goal alone, unlike a start
    // that gets to on.
    const double ringBefore = m_page->accAnimatedView()->progressView()->destinationValue();
    m_page->show(m_container.get(), game(), plainZone(), plainNode(), false);
    settle(200);  // the display, then the button bar's own turn
    EXPECT_EQ(m_page->uiStatus(), U::on);
    EXPECT_TRUE(m_page->followsAcceleration());
    EXPECT_TRUE(m_page->overlayView()->isHidden());
    EXPECT_FALSE(m_page->btnView()->stopView()->isHidden());
    EXPECT_EQ(m_page->accAnimatedView()->progressView()->destinationValue(), ringBefore);
    // 0 means that no start has been prepared with the daemon; a show of the running game must not
    // begin one.
    EXPECT_EQ(m_daemon->preparedGame, 0);

    // The same game, zone and node again, with a start: nothing changes.
    m_page->show(m_container.get(), game(), plainZone(), plainNode(), true);
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::on);
    EXPECT_EQ(m_session.stops, 0);
    EXPECT_EQ(m_daemon->preparedGame, 0);

    // Another node of the same zone: the running session stops first, then
    // the new start begins.
    m_page->show(m_container.get(), game(), plainZone(), plainNode("127.0.0.43"), true);
    // Checked before the event loop runs: the show itself asks for the stop and sets the status,
    // and the new start follows in a later turn.
    EXPECT_EQ(m_page->uiStatus(), U::disconnecting);
    EXPECT_EQ(m_session.stops, 1);
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);
    // The daemon is prepared at the very beginning of a start, so the id is there although the
    // chain is still held at its first step.
    EXPECT_EQ(m_daemon->preparedGame, 9001);

    // While the start runs, showing the game again without a start changes
    // nothing; a show with a node but no zone keeps no node.
    m_session.state = S::off;
    // The state is set without a report, so the page gets no signal, and what follows comes from
    // the show alone.
    m_page->show(m_container.get(), game(), std::nullopt, plainNode(), false);
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);
    EXPECT_FALSE(m_page->node().has_value());

    // A status event while the session is another game's resets the page
    // unless its own chain runs.
    m_session.gameId = 9002;
    // Goes straight to the controller: report() would change the fake's state and flags too, while
    // here the event has to arrive with the session still off.
    m_acc->handleStatusChange(S::on, "CONNECTED", std::nullopt, std::nullopt);
    settle();
    EXPECT_EQ(m_page->uiStatus(), U::getAccInfo);
}

TEST_F(GamePageTest, ShowsTheGameZoneAndNodeAndTheMultiLinkPanel) {
    ZVGameInfo g = game();
    // The kit has no picture loader, so the game is shown without a logo address.
    g.logo_image_url.clear();
    GameZoneInfo zone = zoneNamed(11, "Europe", false);
    GameZoneInfo east = zoneNamed(111, "East", false);
    GameZoneInfo west = zoneNamed(112, "West", false);
    zone.second_zone = {east, west};
    // The index counts from 0, so 1 picks West out of East and West, and the area line reads
    // "Europe-West".
    zone.selectSecondIndex = 1;
    m_page->show(m_container.get(), g, zone, plainNode(), false);
    settle();
    EXPECT_EQ(m_page->areaView()->contentLabel()->fullText(), "Europe-West");
    EXPECT_EQ(m_page->nodeView()->contentLabel()->fullText(), "Frankfurt 1");
    EXPECT_EQ(m_page->gameInfoHeight(), 54);
    EXPECT_FALSE(m_page->gameNameLabel()->isHidden());
    EXPECT_TRUE(m_page->qualityMultView()->isHidden());

    m_page->show(m_container.get(), g, std::nullopt, std::nullopt, false);
    settle();
    EXPECT_EQ(m_page->areaView()->contentLabel()->fullText(), text("wlm_acc_deatil_select_zone"));

    // The zone's multi-link mark alone switches the panel, with the same node as before.
    GameZoneInfo multi = zoneNamed(12, "Japan multi-link", true, "jp");
    m_page->show(m_container.get(), g, multi, plainNode(), false);
    settle();
    EXPECT_FALSE(m_page->qualityMultView()->isHidden());
    EXPECT_TRUE(m_page->qualityNormalView()->isHidden());
    EXPECT_FALSE(m_page->multipathView()->isHidden());
    EXPECT_EQ(m_page->progressView()->titleLabel()->text(),
              DQBundle::text("wlm_acc_deatil_accing_mult_text"));

    // The banner and news content of another screen fills the page's slot.
    auto* content = new QLabel("news");
    // The content ends up as a grandchild of the page, inside its slot, so Qt's ownership deletes
    // it along with the page.
    m_page->setOperateContentView(content);
    m_page->setOperateContentHeight(124);
    EXPECT_EQ(content->parentWidget()->parentWidget(), m_page.get());
    EXPECT_EQ(content->height(), 124);
    EXPECT_FALSE(content->parentWidget()->isHidden());
    // A height of 0 hides the slot around the content, not the content widget itself.
    m_page->setOperateContentHeight(0);
    EXPECT_TRUE(content->parentWidget()->isHidden());

    // Shown and dismissed are told; the page slides out and goes.
    int shown = 0, dismissed = 0;
    // Adds one for game 9001 only, so a signal with another id would leave the count at 0.
    QObject::connect(m_page.get(), &GameAccDetailView::shown, [&](qint64 id) { shown += id == 9001; });
    QObject::connect(m_page.get(), &GameAccDetailView::dismissed, [&] { ++dismissed; });
    m_page->show(m_container.get(), g, multi, plainNode(), false);
    EXPECT_EQ(shown, 1);
    QTest::mouseClick(m_page->closeBtn(), Qt::LeftButton);
    // Dismissed is told at the click, while the page hides only after its slide; the two need
    // different waits.
    EXPECT_EQ(dismissed, 1);
    ASSERT_TRUE(waitFor([&] { return m_page->isHidden(); }, 3000));
}

TEST_F(GamePageTest, MultiLinkSuccessCachesOnlyTheZoneAndPairsTheLines) {
    GameZoneInfo multi = zoneNamed(12, "Japan multi-link", true, "jp");
    const ZVNodeInfoModel node =
        loopbackNode("Tokyo 1", "127.0.0.44", 7788, {"127.0.0.45", "127.0.0.46"}, {5, 7, 9});
    // The second line's node comes from the shared selection and not through show(), so it has to
    // be there before the start.
    MultiLinkSelection::shared().selectedSecondNode = loopbackNode("Osaka 2", "127.0.0.47", 7788);
    startShown(multi, node);
    runToOn();
    ASSERT_TRUE(waitFor([&] { return m_page->overlayView()->isHidden(); }, 5000));
    EXPECT_EQ(m_page->line1Label()->toolTip(), "Tokyo 1");
    EXPECT_EQ(m_page->line2Label()->toolTip(), "Osaka 2");
    ASSERT_TRUE(waitFor([&] { return DataBaseManager::cachedZone(9001).has_value(); }));
    EXPECT_EQ(DataBaseManager::cachedZone(9001)->acct_id, 12);
    // The node is looked up under the zone's id, 12, and must be missing: for a multi-link zone
    // just the zone is remembered.
    EXPECT_FALSE(DataBaseManager::cachedNode(12).has_value());
    // Without a daemon connection line 1 still runs.
    EXPECT_TRUE(m_acc->lineMeter().running());
    // Stops the real probes, so that the values pushed by hand below are not mixed with measured
    // ones.
    m_acc->lineMeter().stop();

    // The pairing: line 1 1200 + 10 against line 2 60 + 40.
    m_acc->lineMeter().pushLine1Value({1200, 0, 10});
    // The first line's value waits for this one; with both there the pair is shown.
    m_acc->lineMeter().pushLine2Value({60, 0, 40});
    EXPECT_EQ(plain(m_page->delay1ValueLabel()), "1009 ms");
    EXPECT_EQ(plain(m_page->delay2ValueLabel()), "100 ms");
    // The line with the lower delay is drawn green and the other in the plain half-transparent
    // white.
    EXPECT_TRUE(m_page->delay2ValueLabel()->text().contains("rgba(74,201,126"));
    EXPECT_TRUE(m_page->delay1ValueLabel()->text().contains("rgba(255,255,255,0.55"));
    // Equal losses: both plain.
    EXPECT_TRUE(m_page->loss1ValueLabel()->text().contains("rgba(255,255,255,0.55"));
    EXPECT_TRUE(m_page->loss2ValueLabel()->text().contains("rgba(255,255,255,0.55"));
    emit m_session.durationChanged("00:03:18", 198);
    settle(600);
    trimblytest::writePicture(*m_page, "gamePage-page-onMultiLink");

    // A silent line 1: after the allowed lag line 2 goes on, line 1 lost.
    for (int i = 0; i < LineQualityMeter::kMaxLineLag + 1; ++i) {
        m_acc->lineMeter().pushLine2Value({-1, 100, 40});
    }
    EXPECT_EQ(plain(m_page->delay1ValueLabel()), "999 ms");
    EXPECT_EQ(plain(m_page->delay2ValueLabel()), "999 ms");
    EXPECT_EQ(plain(m_page->loss2ValueLabel()), "50 %");

    m_session.report(S::connecting);
    settle();
    EXPECT_EQ(plain(m_page->delay1ValueLabel()), "-- ms");
    // The new connection also drops the stored delays, so figures of the old session cannot enter
    // its loss rate.
    EXPECT_TRUE(JXLocalNetMananer::shared().recent1Delays.isEmpty());
    EXPECT_EQ(m_page->line1Label()->toolTip(), "");
    // The selection is shared by the whole process, and Osaka 2 would otherwise stay chosen for
    // the tests that follow.
    MultiLinkSelection::shared() = MultiLinkSelection();
}

TEST_F(GamePageTest, TheLinePanelFollowsRealNodeProbes) {
    // The responder lives as long as this variable. Its address and port must match the node given
    // to the page, or each probe would be lost.
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.48", {7788});
    ASSERT_TRUE(node.ready());
    startShown(plainZone(), plainNode("127.0.0.48", 7788));
    runToOn();
    ASSERT_TRUE(waitFor([&] {
        return plain(m_page->delayValueLabel()).endsWith(" ms") &&
               plain(m_page->delayValueLabel()) != "-- ms";
    }));
    const int delay = plain(m_page->delayValueLabel()).section(' ', 0, 0).toInt();
    EXPECT_GE(delay, 0);
    // 999 is what the panel shows for a lost probe, so the upper bound proves a real answer.
    EXPECT_LT(delay, 999);
    EXPECT_EQ(plain(m_page->lossValueLabel()), "0 %");
    // The responder only echoes: no area delay, so the title says node ping.
    EXPECT_EQ(m_page->delayTitleLabel()->text(), text("wlm_acc_deatil_quality_node_ping"));
    EXPECT_TRUE(plain(m_page->netValueLabel()) == "Wired" || plain(m_page->netValueLabel()) == "Wi-Fi");
}

// The session stays on throughout; only the probe target goes and returns, so the panel must
// follow the probes alone.
TEST_F(GamePageTest, TheLinePanelShowsLossWhileTheNodeIsAwayAndTheLineWhenItIsBack) {
    auto node =
        std::make_unique<probeTest::Responder>(ZV_PROBE_RESPONDER, "127.0.0.49", std::vector<int>{7788});
    ASSERT_TRUE(node->ready());
    startShown(plainZone(), plainNode("127.0.0.49", 7788));
    runToOn();
    // Waits for some good results first, so the loss that follows is measured against a line that
    // worked.
    ASSERT_TRUE(waitFor([&] { return JXLocalNetMananer::shared().recentDelays.size() >= 2; }));
    node.reset();  // the node goes away
    ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) == "999 ms"; }));
    // The delay label and the loss rate are waited for separately, as one may show the lost probe
    // before the other.
    ASSERT_TRUE(waitFor([&] { return JXLocalNetMananer::shared().lossRate() > 0; }));
    EXPECT_NE(plain(m_page->lossValueLabel()), "0 %");
    // The same address and port again: the page is told nothing and has to notice the return by
    // its running probes.
    node = std::make_unique<probeTest::Responder>(ZV_PROBE_RESPONDER, "127.0.0.49", std::vector<int>{7788});
    ASSERT_TRUE(node->ready());
    ASSERT_TRUE(waitFor([&] {
        const QString shown = plain(m_page->delayValueLabel());
        return shown != "999 ms" && shown != "-- ms";
    }));
}

// The daemon's word on the line while the session stays on: lost and being
// restored are said above the panel, with no delay or loss figure of the dead
// line; back, the page says so for a while and shows the figures again.
TEST_F(GamePageTest, TheLineNoticeSaysLostRestoringAndRestored) {
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.50", {7788});
    ASSERT_TRUE(node.ready());
    // Short enough for the test to see the restored notice disappear by itself.
    m_page->lineRestoredShownMs = 300;
    startShown(plainZone(), plainNode("127.0.0.50", 7788));
    runToOn();
    ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) != "-- ms"; }));
    // A line that was fine from the start gets no notice; the restored text needs a loss before
    // it.
    EXPECT_TRUE(m_page->lineNoticeLabel()->isHidden());

    // Goes to the page directly and takes effect at once, so the notice is checked without
    // waiting.
    m_page->setLineState(AccLineState::lost);
    EXPECT_TRUE(m_page->lineNoticeLabel()->isVisible());
    EXPECT_EQ(m_page->lineNoticeLabel()->text(), text("wlm_acc_deatil_acc_disconnected_text"));
    EXPECT_EQ(m_page->lineNoticeLabel()->accessibleName(), m_page->lineNoticeLabel()->text());
    // The next probe result shows no figure while the line is lost.
    ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) == "-- ms"; }));
    EXPECT_EQ(plain(m_page->lossValueLabel()), "-- %");
    EXPECT_EQ(m_page->uiStatus(), U::on) << "the page stays on";

    m_page->setLineState(AccLineState::restoring);
    EXPECT_EQ(m_page->lineNoticeLabel()->text(), text("wlm_acc_deatil_line_restoring_text"));

    m_page->setLineState(AccLineState::ok);
    // The same ok state that shows nothing at first reads as restored here, because it follows a
    // loss.
    EXPECT_EQ(m_page->lineNoticeLabel()->text(), text("wlm_acc_deatil_line_restored_text"));
    EXPECT_TRUE(m_page->lineNoticeLabel()->isVisible());
    ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) != "-- ms"; }));
    // Ends after the 300 ms set above; the figures may be back before that, as they depend on the
    // next probe.
    ASSERT_TRUE(waitFor([&] { return m_page->lineNoticeLabel()->isHidden(); }));

    // A notice never outlives the session.
    m_page->setLineState(AccLineState::lost);
    // Lost is a notice without a time limit, so its disappearance below can come only from the end
    // of the session.
    EXPECT_TRUE(m_page->lineNoticeLabel()->isVisible());
    m_session.report(S::disconnecting, "DISCONNECTING");
    m_session.report(S::off, "IDLE");
    settle(100);
    EXPECT_TRUE(m_page->lineNoticeLabel()->isHidden());
}

TEST_F(GamePageTest, OpenGameStartsOnlyASafeProgramNameWithoutAShell) {
    // Accepted are letters, digits, underscores, and dots and hyphens inside the name. Turned down
    // are an empty name, a leading hyphen that a program would read as an option, a leading dot,
    // path separators, blanks, line breaks and shell signs.
    const std::pair<const char*, bool> names[] = {
        {"supertuxkart", true},   {"com.example.Game", true},
        {"game_2-x", true},       {"", false},
        {"-rf", false},           {"../bin/sh", false},
        {"/usr/bin/game", false}, {"game;rm -rf ~", false},
        {"game $(id)", false},    {"a\nb", false},
        {".hidden", false},
    };
    for (const auto& [name, safe] : names) {
        EXPECT_EQ(GameAccDetailView::isSafeProgramName(name), safe) << name;
    }
    // Fails on the name alone. The next name passes that check and fails because there is no such
    // program, so both ways to false are covered.
    EXPECT_FALSE(GameAccDetailView::startGameProgram("game;touch /tmp/x"));
    EXPECT_FALSE(GameAccDetailView::startGameProgram("no-such-program-pondrake-test"));

    ZVGameInfo g = game();
    g.app_name = "no-such-program-pondrake-test";
    m_page->show(m_container.get(), g, std::nullopt, std::nullopt, false);
    m_page->openGameAction();
    // The failed start must reach the member as a toast, and just one.
    EXPECT_EQ(toasts, QStringList{text("wlm_acc_deatil_open_game_fail")});
}

// ---- the accelerate entry --------------------------------------------------

class AccGameEntryTest : public GamePageTest {
  public:
    // Wires the entry to recorders in place of the main window. The answers it gets are read from
    // the flags below at the time of the call, so a test can change them halfway.
    void SetUp() override {
        GamePageTest::SetUp();
        AccGameEnvironment env;
        env.acceleration = m_acc.get();
        env.isSignedIn = [this] { return signedIn; };
        env.showLoginWindow = [this] { ++logins; };
        env.selectMainTab = [this](int i) { tabs.append(i); };
        env.pageContainer = [this] { return m_container.get(); };
        env.reloadMyGameList = [this] { ++listReloads; };
        // Answers 30 ms later and not inside the call, as a member choosing in a window would. The
        // address differs from plainNode's default, so a test can tell a chosen node from a given
        // one.
        env.chooseZoneAndNode = [this](const ZVGameInfo&, bool, bool force, GamePageHooks::Choice done) {
            ++choosers;
            forced = force;
            if (chooserAnswers) {
                QTimer::singleShot(30, qApp, [this, done] { done(plainZone(), plainNode("127.0.0.50")); });
            }
        };
        // Runs the proceed step within the call itself, so a confirmed switch can be checked
        // without waiting.
        env.confirm = [this](const QString& content, std::function<void()> proceed) {
            confirms.append(content);
            if (proceedOnConfirm) {
                proceed();
            }
        };
        env.showToast = [this](const QString& t, const QString&) { entryToasts.append(t); };
        m_util = std::make_unique<AccGameUtil>(env);
        // The entry works on the fixture's page, so the page's state can be read directly after a
        // call.
        m_util->setPage(m_page.get());
    }
    void TearDown() override {
        // Goes first, because it holds plain pointers to the controller and the page that the base
        // destroys.
        m_util.reset();
        GamePageTest::TearDown();
    }
    bool signedIn = true;
    // False plays a chooser that was closed: the callback is dropped without being called.
    bool chooserAnswers = true;
    bool proceedOnConfirm = true;
    // The force argument of the last chooser call.
    bool forced = false;
    int logins = 0, listReloads = 0, choosers = 0;
    QList<int> tabs;
    QStringList confirms, entryToasts;
    std::unique_ptr<AccGameUtil> m_util;
};

// One long run in which each step relies on the state the last one left: first nobody signed in,
// then game A being set up, then A on, then B in its place.
TEST_F(AccGameEntryTest, GuardsAndResolution) {
    // Not signed in: a start only opens the sign-in.
    signedIn = false;
    m_util->accelerateGame(game(), false, plainZone(), plainNode());
    EXPECT_EQ(logins, 1);
    EXPECT_TRUE(m_page->isHidden() || m_page->parentWidget() != m_container.get());
    signedIn = true;

    // Nothing cached, nothing given: the chooser, then the page starts.
    m_util->accelerateGame(game(), false, std::nullopt, std::nullopt);
    EXPECT_EQ(choosers, 1);
    EXPECT_FALSE(forced);
    ASSERT_TRUE(waitFor([&] { return m_page->uiStatus() == U::getAccInfo; }));
    EXPECT_EQ(m_page->node()->publicip, "127.0.0.50");
    EXPECT_EQ(m_page->parentWidget(), m_container.get());
    // Reloading the game list and going to the first tab come along with the start but may come
    // later than the page's status, hence the wait.
    ASSERT_TRUE(waitFor([&] { return listReloads >= 1 && tabs == QList<int>{0}; }));
    EXPECT_TRUE(DataBaseManager::isMyAccGame(9001));

    // While game A is being set up, game B is turned down with a toast.
    m_session.gameId = 9001;
    ZVGameInfo other = ChainFixture::game(9002);
    m_util->accelerateGame(other, true, std::nullopt, std::nullopt);
    EXPECT_EQ(entryToasts, QStringList{text("wlm_acc_game_flowing_tip_text")});
    // The page must still belong to A; a request that is turned down may not change what is shown.
    EXPECT_EQ(m_page->gameInfo().game_id, 9001);

    // A is on; opening A again without a pair takes the recent choice.
    m_session.report(S::connecting);
    m_session.report(S::on, "CONNECTED");
    settle();
    ASSERT_EQ(m_page->uiStatus(), U::on);
    m_util->accelerateGame(game(), true, std::nullopt, std::nullopt);
    settle();
    // Still the one chooser from the first start: the pair came from the recent choice stored by
    // A's success.
    EXPECT_EQ(choosers, 1);
    EXPECT_EQ(m_page->node()->publicip, "127.0.0.50");
    EXPECT_EQ(m_page->uiStatus(), U::on);

    // Another game while A is on: the question; cancelled, nothing happens.
    proceedOnConfirm = false;
    m_util->accelerateGame(other, false, plainZone(), plainNode());
    // Asked once, and the session is still untouched while the answer is no.
    EXPECT_EQ(confirms, QStringList{text("wlm_acc_game_start_acc_when_accing")});
    EXPECT_EQ(m_session.stops, 0);
    EXPECT_EQ(m_page->gameInfo().game_id, 9001);
    // Proceed: A stops, B shows and starts.
    proceedOnConfirm = true;
    m_util->accelerateGame(other, false, plainZone(), plainNode());
    // The switch asks the session to stop once. The fake stays on, as nothing reports the end, yet
    // B is already on the page.
    EXPECT_EQ(m_session.stops, 1);
    EXPECT_EQ(m_page->gameInfo().game_id, 9002);

    // A chooser closed without a choice: nothing happens.
    chooserAnswers = false;
    // Back to a session that never ran; otherwise the running game would lead to the question and
    // not to the chooser.
    m_session.reset();
    const int before = choosers;
    m_util->accelerateGame(ChainFixture::game(9002), true, std::nullopt, std::nullopt);
    EXPECT_EQ(choosers, before + 1);
}

// ---- pictures --------------------------------------------------------------

TEST_F(GamePageTest, PicturesOfEveryState) {
    // Lets pending layout and painting happen first. The ASSERT leaves just this lambda, so a
    // picture that could not be written is recorded and the others are still taken.
    const auto picture = [&](const QString& state) {
        settle(50);
        ASSERT_FALSE(trimblytest::writePicture(*m_page, "gamePage-page-" + state).isEmpty());
    };
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.52", {7788});
    m_page->show(m_container.get(), game(), plainZone(), plainNode("127.0.0.52"), false);
    settle(400);
    picture("idle");
    m_page->show(m_container.get(), game(), plainZone(), plainNode("127.0.0.52"), true);
    m_session.gameId = 9001;
    // The chain is held at its first step, so the state cannot change during this wait, however
    // long it is.
    settle(1500);
    picture("connectingGetAccInfo");
    m_session.report(S::connecting, "CONNECTING");
    settle(600);
    picture("connecting");
    m_session.report(S::on, "CONNECTED");
    emit m_session.durationChanged("00:12:41", 761);
    // The picture needs both a measured delay and the unlocked page. They come independently, one
    // from the probes and one from the end of the ring, so both are awaited.
    ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) != "-- ms"; }));
    ASSERT_TRUE(waitFor([&] { return m_page->overlayView()->isHidden(); }));
    settle(600);
    picture("on");
    // A minute, so the restored notice is still there when its picture is taken.
    m_page->lineRestoredShownMs = 60'000;
    for (auto [state, name] :
         {std::pair{AccLineState::lost, "lineLost"}, std::pair{AccLineState::restoring, "lineRestoring"},
          std::pair{AccLineState::ok, "lineRestored"}}) {
        m_page->setLineState(state);
        // While the line is lost or being restored the figures go blank with the next probe
        // result, and after ok they return with one. Each picture therefore waits for the matching
        // label, or it would show the figures of the state before.
        if (state != AccLineState::ok) {
            ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) == "-- ms"; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return plain(m_page->delayValueLabel()) != "-- ms"; }));
        }
        picture(name);
    }
    m_session.report(S::disconnecting, "DISCONNECTING");
    picture("stopping");
    m_session.report(S::off, "IDLE");
    settle(100);
    picture("off");
}

}  // namespace
