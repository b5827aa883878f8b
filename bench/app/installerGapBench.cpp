// The longest time the app's main loop stands still while the helper manager
// runs the installer: a stand-in installer takes 2 s for each of the two
// install routes, and a 10 ms timer counts the gaps between its ticks.
//   app_installer_gap_bench [seconds per run, default 2]
// Prints one line: the longest gap, the ticks and the whole time, in ms.
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    const QString installer = scratch.filePath(QStringLiteral("installer"));
    {
        QFile file(installer);
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        file.write(QStringLiteral("#!/bin/sh\nsleep %1\nexit 5\n").arg(seconds).toUtf8());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    AppSettings& settings = AppSettings::shared();
    settings.reopen(scratch.filePath(QStringLiteral("Trimbly.ini")));
    settings.setValue("kHelperInstallerPath", installer);
    settings.setValue("kHelperInstallElevation", "direct");
    settings.setValue("kHelperSocketPath", scratch.filePath(QStringLiteral("none.sock")));
    settings.setValue("kHelperInstalledPath", scratch.filePath(QStringLiteral("none")));

    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    });
    QObject::connect(&manager, &PrivilegedHelperManager::retryDeclined, &app, [&] {
        ticker.stop();
        printf("longest main-loop gap %lld ms over %d ticks, %lld ms with two installer runs of %d s\n",
               static_cast<long long>(longest), ticks, static_cast<long long>(clock.elapsed()), seconds);
        settings.sync();
        app.quit();
    });
    clock.start();
    ticker.start();
    manager.checkInstall();
    return app.exec();
}
