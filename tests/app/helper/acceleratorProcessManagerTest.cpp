// The acceleration as the app follows it, against the real daemon (the test
// build with the engine stand-in): the states through the delegate, the clock,
// the log book, a crash and a refused authorisation.
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QWidget>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/notify/messageChannel.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;
using State = std::pair<EAcceleratorStatus, QString>;
using States = std::vector<State>;

// Keeps what the manager tells its delegates, so a test can wait for a call and then compare the
// whole history. The callbacks write under the mutex and the reading helpers take it too. The
// mutex is not recursive, so a test must not call sequence(), statesNow() or has() while it holds
// the lock itself.
class Listener : public AcceleratorProcessManagerDelegate {
  public:
    void acceleratorStatusDidChange(AcceleratorProcessManager&, EAcceleratorStatus status,
                                    const QString& eventName, std::optional<qint64>,
                                    const std::optional<QString>&) override {
        QMutexLocker lock(&mutex);
        // Called with the lock already held, because noteThread() changes a plain int and takes no
        // lock of its own.
        noteThread();
        states.emplace_back(status, eventName);
    }
    void acceleratorDurationDidChange(AcceleratorProcessManager&, const QString& text,
                                      double seconds) override {
        QMutexLocker lock(&mutex);
        noteThread();
        durations.emplace_back(text, seconds);
    }
    void acceleratorAuthorizationDidCancel(AcceleratorProcessManager&) override {
        QMutexLocker lock(&mutex);
        noteThread();
        ++cancels;
    }
    void acceleratorDidReceivePingResult(AcceleratorProcessManager&, const AccPingResult& result) override {
        QMutexLocker lock(&mutex);
        noteThread();
        pings.push_back(result);
    }
    void acceleratorDidReceiveUploadData(AcceleratorProcessManager&, const QVariantMap& data) override {
        QMutexLocker lock(&mutex);
        noteThread();
        uploads.push_back(data);
    }
    // Counts a callback that runs outside the application's thread instead of failing on the spot.
    // The fixture's TearDown compares the count with zero, so each test that uses the fixture
    // checks it without further code.
    void noteThread() {
        if (QThread::currentThread() != qApp->thread()) {
            ++offMain;
        }
    }
    // The states alone (the event name of "connecting" is whichever of the
    // daemon's two connecting records was stored when it was pulled).
    std::vector<EAcceleratorStatus> sequence() {
        QMutexLocker lock(&mutex);
        std::vector<EAcceleratorStatus> out;
        for (const auto& s : states) {
            out.push_back(s.first);
        }
        return out;
    }
    States statesNow() {
        QMutexLocker lock(&mutex);
        return states;
    }
    // Tells whether the state was reported at some time, not whether it is the current one. The
    // list is never emptied, so waiting for a second "on" with this would return at once.
    bool has(EAcceleratorStatus status) {
        QMutexLocker lock(&mutex);
        for (const auto& s : states) {
            if (s.first == status) {
                return true;
            }
        }
        return false;
    }

    // Guards the fields below. A test that polls must take it inside the predicate and let it go
    // between polls, or the callbacks it waits for could not get in.
    QMutex mutex;
    States states;
    std::vector<std::pair<QString, double>> durations;
    int cancels = 0;
    std::vector<AccPingResult> pings;
    std::vector<QVariantMap> uploads;
    int offMain = 0;
};

// Reads and decrypts the whole vpn book at each call. A read that fails gives an empty list, and a
// row that cannot be decrypted stays in the result as a marker text, so one bad row does not hide
// the others.
QStringList vpnLines() {
    QStringList out;
    // value_or() hands back a list of its own, which the loop keeps alive. A reference into the
    // temporary result of readLogs() would dangle once the loop began.
    for (const ZVMacLogModel& row :
         ZVMacLogManager::shared().readLogs(ZVMacLogType::vpn).value_or(QList<ZVMacLogModel>())) {
        out << ZVMacLogManager::decryptLine(row.logContent).value_or("<undecryptable>");
    }
    return out;
}

// Looks for a part of a line, not a whole line. It reads the book afresh each time, which is why
// it can be the condition of a spinUntil() while lines are still being written.
bool anyLine(const QString& what) {
    for (const QString& line : vpnLines()) {
        if (line.contains(what)) {
            return true;
        }
    }
    return false;
}

// Text that is not valid JSON gives an empty object here and no error, so a typing mistake in a
// test's document shows only in the checks that follow.
QJsonObject object(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// Follows the process-wide manager with a fresh listener for each test. As the manager outlasts
// the fixture, whatever a test sets on it has to be taken back in TearDown.
class Acceleration : public HelperRig {
  protected:
    void SetUp() override {
        HelperRig::SetUp();
        // A skip in the base class ends only the base SetUp, so it must be asked for here. The
        // manager pointer then stays null, which tells TearDown that there is nothing to undo.
        if (IsSkipped()) {
            return;
        }
        manager = &AcceleratorProcessManager::shared();
        listener = std::make_unique<Listener>();
        manager->addDelegate(listener.get());
    }
    void TearDown() override {
        if (manager != nullptr) {
            // The manager was given a bare pointer, so the listener is taken out while it still
            // exists; the fixture destroys it only after TearDown.
            manager->removeDelegate(listener.get());
            EXPECT_EQ(listener->offMain, 0) << "delegate calls off the main thread";
            // The clock and the reporter a test installs capture its local variables by reference.
            // They are replaced by empty functions so that the shared manager does not keep them
            // for the next test.
            manager->setClock({});
            manager->setQualityReporter({});
            manager->setConnectSuccessBlock({});
        }
        HelperRig::TearDown();
    }
    // The game page's way in: check the helper, then helperDidConnect.
    void connect() { connectManager(*manager); }

    AcceleratorProcessManager* manager = nullptr;
    std::unique_ptr<Listener> listener;
};

// Needs neither the rig nor the daemon: a plain TEST on the static conversions, which runs even
// where the fixture's tests are skipped.
TEST(AccelerationParts, StatusNumbersTextsAndPingLines) {
    // The numbers 1 to 4 have a state each. A number outside that range, such as 0 or 5, counts as
    // off.
    const std::pair<qint64, EAcceleratorStatus> statuses[] = {
        {1, EAcceleratorStatus::on},         {2, EAcceleratorStatus::off},
        {3, EAcceleratorStatus::connecting}, {4, EAcceleratorStatus::disconnecting},
        {0, EAcceleratorStatus::off},        {5, EAcceleratorStatus::off}};
    for (const auto& [number, status] : statuses) {
        EXPECT_EQ(acceleratorStatusFromDaemon(number), status) << number;
    }
    // Fractions are cut, not rounded: 59.999 stays at 59 seconds. 3725.4 is 3600 + 2 * 60 + 5.4,
    // hence 01:02:05. Hours do not wrap at a day, so 360000 / 3600 gives the three digits of
    // 100:00:00.
    const std::pair<double, const char*> durations[] = {
        {0, "00:00:00"}, {3725.4, "01:02:05"}, {59.999, "00:00:59"}, {360000, "100:00:00"}};
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(AcceleratorProcessManager::durationText(seconds), QString(text)) << seconds;
    }
    // The document has no "tunnel" part and one key the result does not use. The missing half must
    // come out as zeros and empty units, not as a failure or as a copy of the local values.
    const AccPingResult ping = AcceleratorProcessManager::parseAccPingResult(object(
        R"({"local":{"delay":{"value":20,"unit":"ms"},"pack_loss":{"value":3,"loss_times":1,"unit":"%"},"ip":"x"}})"));
    EXPECT_EQ(ping.local.delay.value, 20);
    EXPECT_EQ(ping.local.delay.unit, QString("ms"));
    EXPECT_EQ(ping.local.pack_loss.loss_times, 1);
    EXPECT_EQ(ping.local.pack_loss.value, 3);
    EXPECT_EQ(ping.tunnel.delay.unit, QString());
    EXPECT_EQ(ping.tunnel.delay.value, 0);
    EXPECT_EQ(ping.tunnel.pack_loss.loss_times, 0);
    // The text before the JSON is kept, and a password is masked at any depth, in an array and as
    // a number too. "name" comes before "password" in the result, unlike in the input, because
    // QJsonObject writes its keys in sorted order.
    EXPECT_EQ(
        AcceleratorProcessManager::maskedConfigEcho(
            R"(startParams:{"client":{"password":"p1","name":"n"},"list":[{"password":7}]})"),
        QString(R"(startParams:{"client":{"name":"n","password":"******"},"list":[{"password":"******"}]})"));
    // The closing brace is left out on purpose: the text cannot be parsed, yet the password must
    // not come through.
    EXPECT_FALSE(AcceleratorProcessManager::maskedConfigEcho(R"(cn2Params:{"password":"p2")").contains("p2"))
        << "not JSON: the free-text mask";
    EXPECT_EQ(AcceleratorProcessManager::maskedConfigEcho("a daemon line"), QString("a daemon line"));
}

// Start to stop: connecting, on, disconnecting, off, each once and in this
// order; the clock from the injected time; the quality report 1 s after the
// stop; the log book holding this session's lines with no password.
TEST_F(Acceleration, StartAndStopThroughTheDaemon) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, "a line of the session before");
    connect();
    // Atomic, so the test can move the time whichever thread the manager asks for it on.
    std::atomic<double> clock{2000000.0};
    manager->setClock([&] { return clock.load(); });
    AppSettings& settings = AppSettings::shared();
    // The stored game and node are what the quality reporter receives later: the ids 7 and 11 set
    // here are the ones checked inside it.
    settings.setValue("kAccGameInfoDetail", QVariantMap{{"game_id", 7}});
    settings.setValue("kRecentAccZoneInfo", QVariantMap{{"acct_id", 3}});
    settings.setValue("kRecentAccNodeInfo", QVariantMap{{"id", 11}});
    QElapsedTimer sinceStop;
    // -1 means that no report has come yet; the reporter stores the milliseconds since the stop,
    // which are zero or more.
    std::atomic<qint64> reportedAfter{-1};
    manager->setQualityReporter([&](const QJsonObject& game, const QJsonObject&, const QJsonObject& node) {
        EXPECT_EQ(game.value("game_id").toInt(), 7);
        EXPECT_EQ(node.value("id").toInt(), 11);
        reportedAfter = sinceStop.elapsed();
    });

    // The 1500 ms for connecting and for stopping keep both passing states up long enough to be
    // pulled before the next record replaces them. Each of the two documents carries a password,
    // and both are searched for in the log book at the end.
    manager->startAcceleration(
        object(R"({"client":{"username":"u1","password":"start-secret","client_type":8},)"
               R"("server":{"address":"10.0.0.1"},"fake_engine":{"connect_ms":1500,"stop_ms":1500}})"),
        object(R"({"divert":{"apiVersion":2,"password":"divert-secret"},"cn2":{}})"));
    ASSERT_TRUE(spinUntil([&] { return listener->has(EAcceleratorStatus::on); }, 10000));
    using E = EAcceleratorStatus;
    // Comparing the whole list, and not just its last entry, also catches a state reported twice
    // or out of order.
    EXPECT_EQ(listener->sequence(), (std::vector<E>{E::connecting, E::on}));
    EXPECT_EQ(listener->statesNow().back().second, QString("CONNECTED"));
    EXPECT_TRUE(manager->isStartContecting());
    EXPECT_TRUE(manager->isAccSuccess());
    ASSERT_TRUE(spinUntil(
        [&] {
            QMutexLocker l(&listener->mutex);
            return !listener->durations.empty();
        },
        5000));
    {
        QMutexLocker lock(&listener->mutex);
        EXPECT_EQ(listener->durations.front().first, QString("00:00:00")) << "the first tick at once";
        // Emptied so that the entry checked after accDurationTimerDown() can only be a new one.
        // The lock must be gone by then as well, because that call reaches the listener, which
        // takes the mutex.
        listener->durations.clear();
    }
    EXPECT_TRUE(manager->durationTimerRunning());
    // The acceleration began at 2000000.0 on this clock, so 3725.4 seconds have passed and the
    // text must be 01:02:05.
    clock = 2003725.4;
    // Makes the tick by hand instead of waiting for the timer; the result is there when the call
    // returns, with no event loop run in between.
    manager->accDurationTimerDown();
    {
        QMutexLocker lock(&listener->mutex);
        ASSERT_FALSE(listener->durations.empty());
        EXPECT_EQ(listener->durations.back().first, QString("01:02:05"));
        EXPECT_NEAR(listener->durations.back().second, 3725.4, 1e-3);
    }

    // Started before the stop is asked for, so the time the reporter measures covers the whole
    // wait.
    sinceStop.start();
    manager->stopAcceleration();
    // The flag is set by the call itself, before the daemon has answered.
    EXPECT_TRUE(manager->isStopAcc());
    ASSERT_TRUE(spinUntil([&] { return listener->has(EAcceleratorStatus::off); }, 10000));
    // Starts only when the test has noticed the off state, a little after the manager did. The
    // wait measured from here can thus be shorter than half a second, and the check below asks for
    // 400 ms.
    QElapsedTimer sinceOff;
    sinceOff.start();
    EXPECT_EQ(listener->sequence(), (std::vector<E>{E::connecting, E::on, E::disconnecting, E::off}));
    EXPECT_EQ(listener->statesNow().back().second, QString("IDLE"));
    ASSERT_TRUE(spinUntil([&] { return !manager->isStopAcc(); }, 3000));
    EXPECT_GE(sinceOff.elapsed(), 400) << "the flags are cleared 0.5 s after off";
    EXPECT_FALSE(manager->isAccSuccess());
    EXPECT_FALSE(manager->isStartContecting());
    ASSERT_TRUE(spinUntil([&] { return reportedAfter.load() >= 0; }, 5000));
    EXPECT_GE(reportedAfter.load(), 950) << "the report comes 1 s after the stop";
    EXPECT_FALSE(manager->durationTimerRunning());
    // The stored start time goes with the session, so a later start cannot count on from it.
    EXPECT_FALSE(settings.contains(AcceleratorProcessManager::kGameAccStartTime));

    // Waits for an echo of the parameters to be in the book before the checks for absent text.
    // Without this the passwords could be missing merely because nothing had been written yet.
    EXPECT_TRUE(spinUntil([] { return anyLine("加速状态：停止加速") && anyLine("Params:"); }, 5000));
    for (const char* line : {"加速状态：启动加速", "加速状态：连接成功", "加速状态：断开连接"}) {
        EXPECT_TRUE(anyLine(QString::fromUtf8(line))) << line;
    }
    EXPECT_FALSE(anyLine("a line of the session before")) << "the book is emptied at the start";
    EXPECT_FALSE(anyLine("start-secret"));
    EXPECT_FALSE(anyLine("divert-secret"));
}

// Messages the daemon stores reach the delegates through getMessage:reply:; a
// status record without a whole-number status is ignored.
TEST_F(Acceleration, PingUploadAndMalformedStatusThroughTheDaemon) {
    connect();
    // The test writes into the rig's message directory itself, so it decides the exact content of
    // each record, faulty ones included.
    zvproxy::MessageChannel channel(messageDir, "");
    ASSERT_TRUE(
        channel.write("kAccStatusChangeMessageNotification", R"({"status":"1","eventName":"CONNECTED"})"));
    ASSERT_TRUE(channel.write("kAccPingResultNotification", R"({"nodata":1})"));
    ASSERT_TRUE(channel.write("kAccUploadDataNotification",
                              R"({"code":0,"msg":"","ip":"10.0.0.9","area":"eu","isTry":true})"));
    // The pulls go out in the order of the notifications, one connection: the
    // upload's answer comes after the ping record without data was read.
    ASSERT_TRUE(spinUntil(
        [&] {
            QMutexLocker lock(&listener->mutex);
            return !listener->uploads.empty();
        },
        5000));
    // The value of "data" is itself JSON in a string, so the record is parsed twice, and the
    // measured values lie under a second "data" inside it.
    ASSERT_TRUE(channel.write(
        "kAccPingResultNotification",
        R"({"data":"{\"type\":1,\"eventName\":\"DELAY_DETECTION_CURRENT\",\"errorCode\":0,\"data\":{\"local\":{\"delay\":{\"value\":21,\"unit\":\"ms\"},\"pack_loss\":{\"value\":0,\"loss_times\":0,\"unit\":\"%\"}}}}"})"));
    ASSERT_TRUE(spinUntil(
        [&] {
            QMutexLocker lock(&listener->mutex);
            return !listener->pings.empty();
        },
        5000));
    // Held to the end of the test, which is why the fields are read directly below: statesNow() or
    // sequence() would wait for this same lock forever.
    QMutexLocker lock(&listener->mutex);
    EXPECT_EQ(listener->pings.size(), 1u) << "the record without data calls nobody";
    EXPECT_EQ(listener->pings.back().local.delay.value, 21);
    EXPECT_EQ(listener->pings.back().tunnel.delay.unit, QString());
    EXPECT_EQ(listener->uploads.back().value("ip").toString(), QString("10.0.0.9"));
    EXPECT_TRUE(listener->uploads.back().value("isTry").toBool());
    // The faulty status record was written first and the later ones have arrived, so an empty list
    // means it was dropped, not that it is still on its way.
    EXPECT_TRUE(listener->states.empty());
    EXPECT_EQ(manager->status(), EAcceleratorStatus::off);
}

// The daemon killed mid-acceleration: the connection's interruption makes the
// state off with "CRASH".
TEST_F(Acceleration, KilledDaemonIsACrash) {
    connect();
    manager->startAcceleration(object(R"({"client":{"username":"u1"},"server":{"address":"10.0.0.1"}})"),
                               object(R"({"cn2":{}})"));
    ASSERT_TRUE(spinUntil([&] { return listener->has(EAcceleratorStatus::on); }, 10000));
    // SIGKILL cannot be caught, so the daemon has no chance to report off. The state that follows
    // can come only from the app's own side.
    ASSERT_EQ(kill(daemonPid, SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return listener->has(EAcceleratorStatus::off); }, 10000));
    EXPECT_EQ(listener->statesNow().back(), (State{EAcceleratorStatus::off, "CRASH"}));
    EXPECT_EQ(manager->status(), EAcceleratorStatus::off);
    EXPECT_FALSE(PrivilegedHelperManager::shared().isConnected());
    // Polled, since the line may reach the book after the delegates have heard of the crash.
    EXPECT_TRUE(spinUntil([] { return anyLine("加速子进程崩溃"); }, 5000));
    EXPECT_TRUE(spinUntil([&] { return !manager->durationTimerRunning(); }, 2000));
}

// The administrator authorisation dismissed (pkexec's 126): the delegates hear
// of it on the main thread and the state is set off with "ADMIN_FAIL".
TEST_F(Acceleration, DismissedAuthorisationIsAdminFail) {
    // The script stands in for pkexec and does nothing but return its code. Its stream lives in a
    // block of its own, so the file is complete and closed before it is run; Linux refuses to
    // execute a file still open for writing.
    const std::string pkexec = root + "/pkexec";
    { std::ofstream(pkexec) << "#!/bin/sh\nexit 126\n"; }
    chmod(pkexec.c_str(), 0755);
    // Both settings have to be in place before checkInstall(), which starts the elevation they
    // describe.
    AppSettings::shared().setValue("kHelperPkexecPath", QString::fromStdString(pkexec));
    AppSettings::shared().setValue("kHelperInstallElevation", "pkexec");
    std::vector<QString> traced;
    // This connection has no receiver object to end it and its slot writes to a local vector, so
    // it is cut by hand below before that vector goes.
    auto c = QObject::connect(manager, &AcceleratorProcessManager::statusTraced,
                              [&](EAcceleratorStatus, const QString& name) { traced.push_back(name); });
    PrivilegedHelperManager::shared().checkInstall();
    ASSERT_TRUE(spinUntil(
        [&] {
            QMutexLocker l(&listener->mutex);
            return listener->cancels == 1;
        },
        10000));
    ASSERT_TRUE(spinUntil([&] { return !traced.empty(); }, 2000));
    QObject::disconnect(c);
    EXPECT_EQ(traced, std::vector<QString>{"ADMIN_FAIL"});
    EXPECT_EQ(manager->status(), EAcceleratorStatus::off);
    EXPECT_FALSE(PrivilegedHelperManager::shared().useLegacyInstall()) << "no retry after a refusal";
    EXPECT_FALSE(std::filesystem::exists(installedPath));
    EXPECT_TRUE(anyLine("用户主动取消授权"));
    // The condition is never true: this just runs the event loop for 500 ms, so that a second
    // cancellation, if there were one, would be counted before the final check.
    spinUntil([] { return false; }, 500);
    QMutexLocker lock(&listener->mutex);
    EXPECT_EQ(listener->cancels, 1);
}

// A delegate that is a widget its parent owns, as a screen's is.
class DelegateWidget : public QWidget, public AcceleratorProcessManagerDelegate {
  public:
    // The counter belongs to the test, not to the widget, so it can still be read after the widget
    // is deleted. Status changes and uploads are counted; pings are not, as that callback is not
    // overridden here.
    explicit DelegateWidget(QWidget* parent, int* calls) : QWidget(parent), m_calls(calls) {}
    void acceleratorStatusDidChange(AcceleratorProcessManager&, EAcceleratorStatus, const QString&,
                                    std::optional<qint64>, const std::optional<QString>&) override {
        ++*m_calls;
    }
    void acceleratorDidReceiveUploadData(AcceleratorProcessManager&, const QVariantMap&) override {
        ++*m_calls;
    }

  private:
    int* m_calls;
};

// The monitor's signals and the delegates arrive on the main thread only, for
// events that come on the connection's reader thread (states) and through the
// pool (pings, uploads); a delegate widget deleted with its parent is not
// called again (AddressSanitizer would see the call).
TEST_F(Acceleration, MonitorAndDelegatesHearOnTheMainThreadOnly) {
    connect();
    AccelerationMonitor& monitor = manager->monitor();
    // Lives on the main thread. With it as receiver, a signal sent from another thread is queued
    // to the main one, so these slots show where a screen would hear the event, not where it was
    // emitted.
    QObject context;
    int offMain = 0;
    std::vector<AcceleratorStatusChange> changes;
    std::vector<AccPingResult> pings;
    std::vector<QVariantMap> uploads;
    auto onMain = [&] {
        if (QThread::currentThread() != qApp->thread()) {
            ++offMain;
        }
    };
    QObject::connect(&monitor, &AccelerationMonitor::statusChanged, &context,
                     [&](const AcceleratorStatusChange& c) {
                         onMain();
                         changes.push_back(c);
                     });
    QObject::connect(&monitor, &AccelerationMonitor::pingResultReceived, &context,
                     [&](const AccPingResult& r) {
                         onMain();
                         pings.push_back(r);
                     });
    QObject::connect(&monitor, &AccelerationMonitor::uploadDataReceived, &context, [&](const QVariantMap& d) {
        onMain();
        uploads.push_back(d);
    });
    // Direct connections: the slot runs on the emitting thread, so a signal
    // emitted off the main thread would show here.
    QObject::connect(&monitor, &AccelerationMonitor::statusChanged, onMain);
    QObject::connect(&monitor, &AccelerationMonitor::uploadDataReceived, onMain);

    auto parent = std::make_unique<QWidget>();
    int widgetCalls = 0;
    // The parent owns the widget, so nothing here deletes it directly.
    manager->addDelegate(new DelegateWidget(parent.get(), &widgetCalls));

    zvproxy::MessageChannel channel(messageDir, "");
    // This record has a code and a message and the later "IDLE" one has neither, which checks both
    // sides of the two optional fields: 7 and "dialing" here, nullopt there.
    ASSERT_TRUE(channel.write("kAccStatusChangeMessageNotification",
                              R"({"status":3,"eventName":"CONNECTING","code":7,"message":"dialing"})"));
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 1; }, 5000));
    EXPECT_EQ(changes[0].status, EAcceleratorStatus::connecting);
    EXPECT_EQ(changes[0].eventName, QString("CONNECTING"));
    EXPECT_EQ(changes[0].code, std::optional<qint64>(7));
    EXPECT_EQ(changes[0].message, std::optional<QString>("dialing"));
    EXPECT_EQ(widgetCalls, 1);

    // removeDelegate() is not called first, so the manager has to notice by itself that the widget
    // is gone. The upload and the status written next are both events the widget would have
    // counted.
    parent.reset();  // the widget goes with its parent
    ASSERT_TRUE(channel.write("kAccUploadDataNotification", R"({"code":0,"ip":"10.0.0.9","isTry":false})"));
    ASSERT_TRUE(spinUntil([&] { return uploads.size() == 1; }, 5000));
    // Only the tunnel half is given this time, again as JSON inside a string.
    ASSERT_TRUE(
        channel.write("kAccPingResultNotification",
                      R"({"data":"{\"data\":{\"tunnel\":{\"delay\":{\"value\":9,\"unit\":\"ms\"}}}}"})"));
    ASSERT_TRUE(spinUntil([&] { return pings.size() == 1; }, 5000));
    EXPECT_EQ(pings[0].tunnel.delay.value, 9);
    ASSERT_TRUE(channel.write("kAccStatusChangeMessageNotification", R"({"status":2,"eventName":"IDLE"})"));
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 2; }, 5000));
    EXPECT_EQ(changes[1].status, EAcceleratorStatus::off);
    EXPECT_EQ(changes[1].code, std::nullopt);
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(listener->sequence(),
              (std::vector<EAcceleratorStatus>{EAcceleratorStatus::connecting, EAcceleratorStatus::off}));
}

}  // namespace

namespace {

// The line under an acceleration that stays on, as the daemon's status
// records tell it: lost, restoring and back, each change once on the main
// thread, nothing for a repeat or for the daemon's other events, and ok
// again once the session is off. The delegates hear no state change for it.
TEST_F(Acceleration, TheLineStateFollowsTheDaemonsNetworkEvents) {
    connect();
    AccelerationMonitor& monitor = manager->monitor();
    QObject context;
    std::vector<AccLineState> lines;
    int offMain = 0;
    QObject::connect(&monitor, &AccelerationMonitor::lineStateChanged, &context, [&](AccLineState state) {
        if (QThread::currentThread() != qApp->thread()) {
            ++offMain;
        }
        lines.push_back(state);
    });
    // Counts the records the manager has handled, including those that change neither the state
    // nor the line. Waiting for lineStateChanged would time out on such a record.
    int traced = 0;
    QObject::connect(manager, &AcceleratorProcessManager::statusTraced, &context, [&] { ++traced; });
    zvproxy::MessageChannel channel(messageDir, "");
    // Each record is pulled and applied before the next one is written: the
    // channel keeps only the latest.
    const auto status = [&](const char* record) {
        // Taken before the write, so a record handled quickly is not missed. A failing ASSERT in
        // here leaves only the lambda, not the test.
        const int before = traced;
        ASSERT_TRUE(channel.write("kAccStatusChangeMessageNotification", record));
        ASSERT_TRUE(spinUntil([&] { return traced > before; }, 5000)) << record;
    };
    using L = AccLineState;
    status(R"({"status":1,"eventName":"CONNECTED"})");
    EXPECT_TRUE(lines.empty()) << "an ok line on the way on says nothing";
    status(R"({"status":1,"eventName":"NETWORK_UNREACHABLE"})");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(manager->lineState(), L::lost);
    // A delay event leaves the line as it was. The count of two after the next record proves it:
    // one for lost, one for restoring, none for this.
    status(R"({"status":1,"eventName":"DELAY_SPIKE"})");
    status(R"({"status":1,"eventName":"NETWORK_CHANGED"})");
    ASSERT_EQ(lines.size(), 2U);
    status(R"({"status":1,"eventName":"CONNECTED"})");
    ASSERT_EQ(lines.size(), 3U);
    status(R"({"status":1,"eventName":"NETWORK_UNREACHABLE"})");
    ASSERT_EQ(lines.size(), 4U);
    // Here the line goes from lost to ok directly, without restoring in between.
    status(R"({"status":1,"eventName":"NETWORK_REACHABLE"})");
    ASSERT_EQ(lines.size(), 5U);
    status(R"({"status":1,"eventName":"NETWORK_UNREACHABLE"})");
    ASSERT_EQ(lines.size(), 6U);
    // The line is lost when the session ends, so the end itself has to bring the seventh change,
    // back to ok.
    status(R"({"status":2,"eventName":"IDLE"})");
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines, (std::vector<L>{L::lost, L::restoring, L::ok, L::lost, L::ok, L::lost, L::ok}));
    EXPECT_EQ(manager->lineState(), L::ok);
    EXPECT_EQ(offMain, 0);
    // Eight records carried status 1, yet the delegates hear "on" once: a repeated status is no
    // state change for them, whatever its event name.
    EXPECT_EQ(listener->sequence(),
              (std::vector<EAcceleratorStatus>{EAcceleratorStatus::on, EAcceleratorStatus::off}));
    EXPECT_TRUE(spinUntil([] { return anyLine("line: lost") && anyLine("line: ok"); }, 5000));
}

// Checks the rule alone, without daemon or channel. While the status is on, the event decides, and
// one that says nothing of the network keeps the line as it was. With another status the line is
// ok whatever the event: lost, off and NETWORK_UNREACHABLE together give ok.
TEST(AccelerationParts, LineStateAfterEachRecord) {
    using L = AccLineState;
    using E = EAcceleratorStatus;
    // One step of the rule: the line before, the status and event name of the record, and the line
    // expected after it.
    struct Case {
        L before;
        E status;
        const char* event;
        L after;
    } cases[] = {
        {L::ok, E::on, "NETWORK_UNREACHABLE", L::lost},
        {L::lost, E::on, "NETWORK_CHANGED", L::restoring},
        {L::restoring, E::on, "CONNECTED", L::ok},
        {L::lost, E::on, "NETWORK_REACHABLE", L::ok},
        {L::lost, E::on, "", L::lost},
        {L::restoring, E::on, "CONNECTING", L::restoring},
        {L::lost, E::off, "NETWORK_UNREACHABLE", L::ok},
        {L::lost, E::connecting, "CONNECTING", L::ok},
        {L::restoring, E::disconnecting, "", L::ok},
    };
    for (const Case& c : cases) {
        // Prints the state before and the event with a failure, since the loop would otherwise not
        // show which row was wrong.
        EXPECT_EQ(accLineStateAfter(c.before, c.status, c.event), c.after)
            << accLineStateName(c.before).toStdString() << " " << c.event;
    }
}

}  // namespace
