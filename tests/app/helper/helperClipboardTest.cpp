// The helper manager's command reaches the real clipboard (offscreen) through
// what main() installs, when the installer says the service units are
// disabled: the one failure the user mends by pasting a command.
#include <QClipboard>
#include <QGuiApplication>

#include "Common/animationClock.h"
#include "Common/kwToastView.h"
#include "Common/serviceUi.h"
#include "services/appServices.h"
#include "tests/app/helper/helperRig.h"

namespace {

using namespace helper_rig;

class HelperClipboard : public HelperRig {};

TEST_F(HelperClipboard, DisabledUnitsPutTheEnableCommandOnTheClipboard) {
    const std::string installer = root + "/installer";
    { std::ofstream(installer) << "#!/bin/sh\nexit 4\n"; }  // the units are disabled
    chmod(installer.c_str(), 0755);
    AppSettings::shared().setValue("kHelperInstallerPath", QString::fromStdString(installer));
    QGuiApplication::clipboard()->setText("something the user copied");

    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    AppServices services;
    services.helper = &manager;
    trimbly::AnimationClock clock;
    trimbly::Toasts toasts(clock);
    ServiceUi::install(services, toasts);
    manager.checkInstall();  // nothing installed: the installer runs and fails
    EXPECT_TRUE(spinUntil(
        [] { return QGuiApplication::clipboard()->text() == PrivilegedHelperManager::enableCommand(); },
        20000))
        << QGuiApplication::clipboard()->text().toStdString();
    manager.setPasteboardWriter({});
}

}  // namespace
