// How long the main loop stalls while the app starts with a slow keyring: a
// 1 ms timer ticks from before the services are made until the member and the
// device code have come back, and the gaps between its ticks are measured.
// Making the services is one stretch of work on the main thread (the record
// store opens and migrates); it is reported on its own. Target: while the
// keyring answers, no gap above 50 ms (a frame or three), however slow it is.
//   bench_app_startStall [--delay-ms N]   (run it through startStall.sh)
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "services/store/recordStore.h"
#include "testbed/secret-service/standIn.h"
#include "tests/app/support/secretTestSupport.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"delay-ms", "the keyring's delay per call", "ms", "500"}});
    parser.process(app);
    const uint delayMs = parser.value("delay-ms").toUInt();

    QTemporaryDir dir;
    AppSettings::shared().reopen(dir.filePath("Trimbly.ini"));
    AppSettings::shared().setValue("kMachineIdFile", dir.filePath("no-machine-id"));
    AppSettings::shared().setValue("kLoginUserInfo",
                                   QString::fromUtf8(QJsonDocument(QJsonObject{{"uid", "42"}}).toJson()));
    testSecrets::StandIn keyring;
    if (!keyring.start(QStringLiteral(ZV_SECRET_SERVICE))) {
        std::fprintf(stderr, "the keyring stand-in did not start\n");
        return 1;
    }
    secretTest::writeSecret(ZVUserManager::credentialSecretKey(), "cred-bench");
    secretTest::writeSecret(QStringLiteral("deviceCode"), "0B5E55ED-0000-4000-8000-000000000001");
    keyring.setDelay(delayMs);

    std::vector<qint64> gapsUs;  // after the services were made
    qint64 createMs[2] = {-1, -1};
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        // The gap that holds the making of the services is that stretch itself.
        if (createMs[1] >= 0 && last / 1000000 >= createMs[1]) {
            gapsUs.push_back((now - last) / 1000);
        }
        last = now;
    });
    ticker.start(1);

    qint64 memberMs = -1;
    qint64 codeMs = -1;
    QTimer::singleShot(0, [&] {
        createMs[0] = clock.elapsed();
        // No node sweep: the bench times the start, not the probe.
        JXMutiServerTunnelCheckManager::setSharedSweepsAllowed(false);
        const AppServices services = AppServices::create(dir.filePath("Trimbly.sqlite"));
        createMs[1] = clock.elapsed();
        QObject::connect(services.users, &ZVUserManager::restoreFinished,
                         [&] { memberMs = clock.elapsed(); });
        QObject::connect(services.commonTool, &CommonTool::deviceCodeLoaded,
                         [&] { codeMs = clock.elapsed(); });
    });
    appTest::waitFor([&] { return memberMs >= 0 && codeMs >= 0; }, 120000);
    appTest::waitFor([] { return false; }, 200);
    ticker.stop();
    RecordStore::shared().tearDown();

    std::vector<qint64> sorted = gapsUs;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted.empty()
                   ? 0.0
                   : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))] / 1000.0;
    };
    const double longest = sorted.empty() ? 0.0 : sorted.back() / 1000.0;
    std::printf("keyring delay per call: %u ms\n", delayMs);
    std::printf("member restored after: %lld ms, device code after: %lld ms\n",
                static_cast<long long>(memberMs), static_cast<long long>(codeMs));
    std::printf("making the services: %lld ms\n", static_cast<long long>(createMs[1] - createMs[0]));
    std::printf(
        "while the keyring answers: ticks %zu, gap median %.2f ms, p99 %.2f ms, longest %.2f ms "
        "(target <= 50 ms)\n",
        gapsUs.size(), at(0.5), at(0.99), longest);
    return memberMs >= 0 && codeMs >= 0 ? 0 : 1;
}
