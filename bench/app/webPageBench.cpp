// What a service page costs, and whom: the memory of this process (standing
// for the app, which never links the browser engine) before and with the
// sign-in page open, the page program's memory with its engine processes, and
// the time from asking for the page to the page loaded.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "Main/WebPage/zvLoginWindowController.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/report/dataUploadManager.h"
#include "testbed/service/testService.h"

namespace {

// Takes the number after the first line that begins with the given field. For "VmRSS:   1234 kB"
// the rest is trimmed to "1234 kB" and split at the space, giving 1234. Keep the colon in the
// field, since "Pss" alone would also match longer names such as "Pss_Anon:". A file that can't be
// opened and a missing field both give 0.
long fieldKb(const QString& path, const char* field) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

long statusKb(qint64 pid, const char* field) {
    return fieldKb(QStringLiteral("/proc/%1/status").arg(pid), field);
}

// Shared pages counted once across the engine's processes.
long pssKb(qint64 pid) {
    return fieldKb(QStringLiteral("/proc/%1/smaps_rollup").arg(pid), "Pss:");
}

// The parser for memory fields works here too, as PPid is a plain number. A process that has ended
// gives 0, which stops the climb in treeRssKb.
qint64 parentOf(qint64 pid) {
    return statusKb(pid, "PPid:");
}

// The proportional memory of a process and everything below it.
long treeRssKb(qint64 root) {
    long total = 0;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        qint64 pid = name.toLongLong(&number);
        if (!number) {
            continue;
        }
        // Climbs from each process towards its ancestors and counts it if the root is met. With
        // root 500, a process 520 whose parent is 510, itself a child of 500, goes 520, 510, 500
        // and is added. The root counts itself on the first step.
        for (qint64 p = pid; p > 1; p = parentOf(p)) {
            if (p == root) {
                total += pssKb(pid);
                break;
            }
        }
    }
    return total;
}

// False also when the program can't be started or runs longer than 30 s.
bool run(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The environment has to be set before QApplication, which picks its platform plugin when
    // constructed, and before child processes that inherit it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QApplication app(argc, argv);
    testService::Service service;
    if (!service.start(home.filePath("certs"))) {
        std::fprintf(stderr, "test service: %s\n", qPrintable(service.errorText()));
        return 1;
    }
    // Chromium on Linux reads user certificates from this path under HOME, so the test CA stays in
    // the temporary directory.
    const QString nss = home.filePath(".pki/nssdb");
    QDir().mkpath(nss);
    if (!run("certutil", {"-N", "-d", "sql:" + nss, "--empty-password"}) ||
        !run("certutil", {"-A", "-d", "sql:" + nss, "-n", "test-ca", "-t", "C,,", "-i", service.caFile()})) {
        std::fprintf(stderr, "certutil failed\n");
        return 1;
    }
    service.writeAppSettings(home.filePath("Trimbly.ini"));
    AppSettings::shared().reopen(home.filePath("Trimbly.ini"));

    // Taken once, with the test service already running, so its memory is in the baseline, and
    // later rounds also show what earlier ones left behind.
    const long before = statusKb(getpid(), "VmRSS:");
    for (int round = 0; round < 3; ++round) {
        WebPageServices pageServices;
        pageServices.users = &ZVUserManager::shared();
        pageServices.settings = &AppSettings::shared();
        pageServices.reports = &DataUploadManager::shared();
        ZVLoginWindowController login(pageServices);
        QElapsedTimer clock;
        clock.start();
        login.showLoginWindow();
        BaseWebViewController* page = login.loginControlVC();
        QSignalSpy loaded(page, &BaseWebViewController::pageLoaded);
        if (!loaded.wait(60000)) {
            std::fprintf(stderr, "the page did not load\n");
            return 1;
        }
        // Read before the settling second below, which is there for the memory figures and must
        // not count as load time.
        const qint64 toLoaded = clock.elapsed();
        QTest::qWait(1000);
        const long app = statusKb(getpid(), "VmRSS:");
        const long pages = treeRssKb(page->pageProcessId());
        std::printf(
            "round %d: page loaded after %lld ms; this process %ld -> %ld KiB; page program and engine %ld "
            "KiB (PSS)\n",
            round, static_cast<long long>(toLoaded), before, app, pages);
        QSignalSpy closed(&login, &ZVLoginWindowController::loginWindowClosed);
        page->closeWebView();
        closed.wait(10000);
    }
    std::printf("after the page closed: this process %ld KiB\n", statusKb(getpid(), "VmRSS:"));
    return 0;
}
