// How much memory a reply far larger than any the API sends costs the app:
// the test service on loopback (on its own thread, as a remote host would
// leave the app's main thread free) streams it, the HTTP client drops it at
// its cap. Prints the peak resident set before and after, in MB, for a reply of
// the size given in MB (50 unless told).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <optional>

#include "services/common/appSettings.h"
#include "services/net/networkManager.h"
#include "testbed/service/testService.h"

namespace {

// The peak resident set of this process so far, in bytes.
qint64 peakResident() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;
    QTemporaryDir dir;
    QThread serviceThread;
    serviceThread.start();
    testService::Service service;
    service.moveToThread(&serviceThread);
    bool started = false;
    QMetaObject::invokeMethod(
        &service, [&] { started = service.start(dir.filePath("certs")); }, Qt::BlockingQueuedConnection);
    if (!started) {
        std::fprintf(stderr, "test service: %s\n", qPrintable(service.errorText()));
        return 1;
    }
    service.writeAppSettings(dir.filePath("Trimbly.ini"));
    AppSettings::shared().reopen(dir.filePath("Trimbly.ini"));
    NetworkManager::setExchangeLogWriter([](const QString&) {});

    const QString path = "/testbed/echo";
    auto fetch = [&](const testService::Override& forced) {
        QMetaObject::invokeMethod(
            &service, [&] { service.setOverride(testService::Host::Api, path, forced); },
            Qt::BlockingQueuedConnection);
        std::optional<ApiResponse> got;
        NetworkManager::apiRequest(nullptr, HttpMethod::Get, service.apiBase() + path, std::nullopt, {},
                                   ParameterEncoding::Default, [&](const ApiResponse& r) { got = r; });
        QDeadlineTimer deadline(120000);
        while (!got && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return got;
    };
    // A small reply first, so that TLS and the client are set up before the
    // measurement starts.
    if (!fetch(testService::Override{testService::Override::Respond, {200, R"({"ret":0})"}, -1})) {
        return 1;
    }
    const qint64 before = peakResident();
    testService::Override big{testService::Override::Stream, {}, -1};
    big.streamBytes = megabytes * 1024 * 1024;
    big.streamUnsized = true;  // no Content-Length: the client must count what arrives
    const std::optional<ApiResponse> reply = fetch(big);
    const qint64 after = peakResident();
    std::printf("reply %lld MB: %s (code %d); peak resident set %.1f MB before, %.1f MB after (+%.1f MB)\n",
                static_cast<long long>(megabytes), reply && reply->success ? "taken" : "dropped",
                reply && reply->error ? reply->error->code : 0, before / 1048576.0, after / 1048576.0,
                (after - before) / 1048576.0);
    QMetaObject::invokeMethod(
        &service, [&] { service.moveToThread(app.thread()); }, Qt::BlockingQueuedConnection);
    serviceThread.quit();
    serviceThread.wait();
    return reply ? 0 : 1;
}
