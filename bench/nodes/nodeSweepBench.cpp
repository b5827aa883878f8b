// One full sweep of the background node probe over 200 nodes (20 silent)
// and over 1,000, with the wall time, the process's CPU time and the longest
// the main thread went without running its event loop; then the time to open
// the zone and node chooser on a zone of 200 nodes until its rows, with the
// sweep's figures, are drawn. The nodes answer from a TUN device in a network
// namespace the program makes for itself (it needs root).
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "Common/animationClock.h"
#include "Main/NodeChoose/zvServerNodeChooseWindowController.h"
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "testbed/nodes/nodeEchoTun.h"
#include "testbed/service/nodeWorld.h"
#include "tests/probe/privateNetwork.h"

namespace {

// Times the node probe and the chooser window in one process, with lambdas in place of their
// outside services, so the figures hold no server's delay. main enters the private network, starts
// the echo device for 1,000 nodes, sweeps the first 200 and then all of them, and passes the
// 200-node figures to openChooser. Both measurements run on the main thread and turn a local event
// loop until the work is done. This key encrypts the node list in sweep and is also handed to the
// probe as its response key, so both uses must match.
const QString kKey = QStringLiteral("BenchResponseKey");

// User plus system time of the whole process, all threads together, so work the echo device does
// in this process counts too. Callers subtract two readings.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The longest gap between two turns of the main thread's event loop.
class StallMeter : public QObject {
  public:
    // A tick can run only when the event loop turns, so a blocked main thread shows as a long gap
    // between ticks. The 2 ms interval is part of each gap: an idle loop reads about 2 ms, not
    // zero.
    StallMeter() {
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            // The first tick has no predecessor and only sets the starting point.
            if (m_last > 0) {
                m_worst = std::max(m_worst, now - m_last);
            }
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double worstMs() const { return static_cast<double>(m_worst) / 1e6; }

  private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

QList<testService::WorldNode> worldOf(int count) {
    return testService::generatedNodes(QJsonObject{{"count", count},
                                                   {"network", "10.77.0.0"},
                                                   {"silentEvery", 10},
                                                   {"followUpEvery", 0},
                                                   {"fixEvery", 25}});
}

// wall and cpu are seconds, stall is milliseconds, and measured is the number of entries in
// figures.
struct Sweep {
    double wall = 0, cpu = 0, stall = 0;
    int measured = 0;
    ZVNodeInfoModel::PingValuesMap figures;
};

Sweep sweep(const QList<testService::WorldNode>& world) {
    QJsonArray list;
    for (const auto& node : world) {
        list.append(QJsonObject{{"type", node.type}, {"ip", node.ip}});
    }
    const QString cipher =
        StringCCO::AES128EncryptWithKey(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)),
                                        StringCCO::md5(kKey).left(16))
            .value_or(QString());
    // The probe gets a pointer to this, so it is declared first and outlives the probe.
    AccelerationState acceleration;
    JXMutiServerTunnelCheckManager::Seams seams;
    seams.clock = std::make_shared<SystemProbeClock>();
    seams.acceleration = &acceleration;
    seams.signedIn = [] { return true; };
    seams.responseKey = [] { return kKey; };
    // Answers inside the call itself, so the wall time has no download in it, only what the probe
    // does with the list.
    seams.fetch = [cipher](QObject*, std::function<void(bool, const QString&)> done) { done(true, cipher); };
    JXMutiServerTunnelCheckManager probe(seams);
    QEventLoop loop;
    // Connected before the start so that the end cannot be missed. quit acts only on a running
    // loop, so sweepEnded has to come after startCheck has returned.
    QObject::connect(&probe, &JXMutiServerTunnelCheckManager::sweepEnded, &loop, &QEventLoop::quit);
    // Made just before the start and ticking only inside loop.exec. Time spent in startCheck
    // itself therefore counts in the wall time but not as a stall.
    StallMeter stalls;
    QElapsedTimer wall;
    const double cpu = cpuSeconds();
    wall.start();
    probe.startCheck();
    loop.exec();
    Sweep out;
    out.wall = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    out.cpu = cpuSeconds() - cpu;
    out.stall = stalls.worstMs();
    out.figures = probe.pingValuesMap();
    out.measured = static_cast<int>(out.figures.size());
    return out;
}

// Returns milliseconds from before the window is constructed until its rows are painted.
double openChooser(const QList<testService::WorldNode>& world,
                   const ZVNodeInfoModel::PingValuesMap& figures) {
    QJsonArray nodes;
    for (const auto& node : world) {
        nodes.append(testService::worldNodeJson(node));
    }
    const ZVGameInfo game(
        QJsonDocument::fromJson(
            R"({"id": 1, "name": "Benchmark Game", "zone_info": [{"acct_id": 31, "name": "Europe", "zoneFlag": "eu"}]})")
            .object());
    // The services hold a pointer to this clock, so it is declared before the window and destroyed
    // after it.
    trimbly::AnimationClock clock;
    trimbly::ChooserServices services;
    services.kit.clock = &clock;
    services.session.nodeAssign = [nodes](QObject* context, qint64, qint64, const std::optional<QString>&,
                                          std::function<void(const NodeAssignReply&)> done) {
        NodeAssignReply reply;
        reply.success = true;
        reply.result = QJsonObject{{"status", 0}, {"nodes", nodes}};
        // The reply comes on a later turn of the event loop, never inside the request. With
        // context as the receiver, Qt drops the callback if that object is gone by then.
        QTimer::singleShot(0, context, [done, reply] { done(reply); });
    };
    // The rows take their figures from the finished sweep, and the empty probe below sends
    // nothing, so no network wait enters the time.
    services.session.pingValues = [figures] { return figures; };
    services.session.probe = [](const ZVNodeInfoModel&, const QString&,
                                std::function<void(qint64, const std::optional<std::string>&)>,
                                std::function<void()>) {};
    QElapsedTimer wall;
    wall.start();
    trimbly::ZVServerNodeChooseWindowController window(game, services);
    window.show();
    QEventLoop loop;
    QObject::connect(window.nodeModel(), &QAbstractItemModel::modelReset, &loop, [&] {
        // A reset can also announce an empty model, so the loop ends only once there are nodes.
        if (!window.nodes().isEmpty()) {
            loop.quit();
        }
    });
    // If the nodes arrived while the window was being built or shown, their reset has already
    // passed and waiting for another could hang.
    if (window.nodes().isEmpty()) {
        loop.exec();
    }
    // grab renders the widget before it returns, which puts the painting inside the measured time
    // without waiting for a paint event.
    window.grab();  // drawn, rows and all
    return static_cast<double>(wall.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication picks its platform plugin when it is constructed, so this has to be set
    // earlier. A platform chosen by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // On Linux a network namespace belongs to a thread and is inherited by threads it starts
    // later, so it is entered before Qt or the echo device can start any.
    const std::string problem = probeTest::enterPrivateNetwork();
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("trimbly.*.debug=false"));
    // The sweep's settings copy goes to a file of the run's own.
    QTemporaryDir settings;
    // Done before the first sweep, so nothing the probe stores reaches the user's own settings.
    // The directory is removed when main returns.
    AppSettings::shared().reopen(settings.filePath(QStringLiteral("Trimbly.ini")));
    // One world serves both cases: the echo device is set up once for 1,000 nodes, and the smaller
    // sweep takes the first 200 of them.
    const QList<testService::WorldNode> big = worldOf(1000);
    zvtest::NodeEchoConfig config;
    config.node = testService::echoBehaviour(big);
    zvtest::NodeEchoTun echo(config);
    std::string error;
    if (!echo.start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf(
        "node sweep: one ICMP probe per node, 40 at a time, reply time-out %lld ms, nodes 50-200 ms away\n",
        static_cast<long long>(QWGlobalPing::replyTimeout().count()));
    std::printf("%-28s %8s %8s %10s %9s\n", "case", "wall s", "CPU s", "stall ms", "measured");
    ZVNodeInfoModel::PingValuesMap figures200;
    // The 200-node sweep's figures are kept for the chooser, which opens on the same first 200
    // nodes.
    for (int count : {200, 1000}) {
        const QList<testService::WorldNode> world = big.mid(0, count);
        int silent = 0;
        for (const auto& n : world) {
            silent += n.silent ? 1 : 0;
        }
        const Sweep s = sweep(world);
        if (count == 200) {
            figures200 = s.figures;
        }
        std::printf("%-28s %8.2f %8.3f %10.1f %9d\n",
                    QStringLiteral("sweep %1 nodes (%2 silent)").arg(count).arg(silent).toUtf8().constData(),
                    s.wall, s.cpu, s.stall, s.measured);
    }
    const double open = openChooser(big.mid(0, 200), figures200);
    std::printf("%-28s %8.1f ms to the drawn rows\n", "chooser on 200 nodes", open);
    return 0;
}
