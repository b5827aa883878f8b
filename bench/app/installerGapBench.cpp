// The longest time the app's main loop stands still while the helper manager
// runs the installer: a stand-in installer takes 2 s for each of the two
// install routes, and a 10 ms timer counts the gaps between its ticks.
//   app_installer_gap_bench [seconds per run, default 2]
// Prints one line: the longest gap, the ticks and the whole time, in ms.
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
#include "tests/app/support/loopGapMeter.h"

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
    LoopGapMeter meter;
    QObject::connect(&manager, &PrivilegedHelperManager::retryDeclined, &app, [&] {
        meter.stop();
        printf("longest main-loop gap %lld ms over %d ticks, %lld ms with two installer runs of %d s\n",
               static_cast<long long>(meter.longestGapMs()), meter.ticks(),
               static_cast<long long>(meter.elapsedMs()), seconds);
        fflush(stdout);
        settings.sync();
        app.quit();
    });
    meter.start();
    manager.checkInstall();
    return app.exec();
}
