// The app's CPU while the game page shows a running acceleration: the page
// on screen (offscreen platform), the duration ticking every second, the ring
// and spinner drawn, and the page's own line probe against the testbed's probe
// responder on the loopback every 4 s. Prints the share of one core used over
// the run (60 s unless told in seconds); the target is at most 2 %.
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/kwToastView.h"
#include "Main/GameAccDetail/gameAccDetailView.h"
#include "services/acceleration/accSession.h"
#include "services/store/recordStore.h"
#include "tests/probe/privateNetwork.h"

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A session that is on for the shown game and changes no more.
class RunningSession : public AccSession {
  public:
    EAcceleratorStatus status() const override { return state; }
    qint64 accingGameId() const override { return 1; }
    bool isStartContecting() const override { return true; }
    bool isStopAcc() const override { return false; }
    bool isAccSuccess() const override { return true; }
    AccLineState lineState() const override { return AccLineState::ok; }
    void stopAcceleration() override {}
    void stopAccelerationAndReport() override {}
    bool askGatewayAddress(QObject*, std::function<void(const QString&)>) override { return false; }
    EAcceleratorStatus state = EAcceleratorStatus::off;
};

class NoDaemon : public StartChainDaemon {
  public:
    void connectHelper(std::function<void(HelperResult)>) override {}
    void waitUntilOff(std::function<void()>) override {}
    bool startAcceleration(const QJsonObject&, const QJsonObject&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    trimbly::AppStyle::apply(app);
    const int seconds = argc > 1 ? std::max(5, atoi(argv[1])) : 60;
    QTemporaryDir dir;
    RecordStore::shared().setUp(dir.filePath("Trimbly.sqlite"));
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.61", {7788});
    if (!node.ready()) {
        std::fprintf(stderr, "probe responder did not start\n");
        return 1;
    }

    RunningSession session;
    AccelerationController acceleration(session, std::make_shared<NoDaemon>());
    acceleration.chain().startDelayMs = 3'600'000;
    trimbly::AnimationClock frames;
    trimbly::Toasts toasts(frames);
    GameAccDetailView page(acceleration, trimbly::UiKit{&frames, nullptr, &toasts}, GamePageHooks{});
    ZVGameInfo game;
    game.game_id = 1;
    game.name = "Skyward Arena";
    GameZoneInfo zone;
    zone.acct_id = 11;
    zone.name = "Europe";
    zone.zoneFlag = "default";
    ZVNodeInfoModel relay;
    relay.host_name = "Frankfurt 1";
    relay.publicip = "127.0.0.61";
    relay.udping_port = 7788;
    page.show(nullptr, game, zone, relay, true);
    session.state = EAcceleratorStatus::connecting;
    emit session.statusChanged(
        AcceleratorStatusChange{session.state, "CONNECTING", std::nullopt, std::nullopt});
    session.state = EAcceleratorStatus::on;
    emit session.statusChanged(
        AcceleratorStatusChange{session.state, "CONNECTED", std::nullopt, std::nullopt});

    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 s = clock.elapsed() / 1000;
        emit session.durationChanged(
            QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60),
            static_cast<double>(s));
    });
    tick.start(1000);

    // The ring's run to 100 and the first probes are the start, not the
    // steady state: measure from 3 s on.
    double cpuStart = 0;
    qint64 wallStart = 0;
    QTimer::singleShot(3000, [&] {
        cpuStart = cpuSeconds();
        wallStart = clock.elapsed();
    });
    QTimer::singleShot(3000 + seconds * 1000, [&] { app.quit(); });
    app.exec();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = static_cast<double>(clock.elapsed() - wallStart) / 1000.0;
    std::printf("game page on for %.0f s: %.2f %% of one core (target <= 2 %%); line shows %s\n", wall,
                100.0 * cpu / wall, page.delayValueLabel()->text().toUtf8().constData());
    return 0;
}
