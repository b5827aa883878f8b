#include "Main/startSequence.h"

#include <QApplication>

#include "Common/appStyle.h"
#include "services/acceleration/accelerationController.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "services/store/recordStore.h"
#include "services/update/versionControlManager.h"

namespace trimbly {

StartSteps serviceStartSteps(std::shared_ptr<AppServices> services, const QString& recordStorePath) {
    StartSteps steps;
    steps.setUpRecordStore = [services, recordStorePath] {
        *services = AppServices::create(recordStorePath);
    };
    steps.startNodeProbe = [services] {
        // The services follow the acceleration for it; the first sweep
        // belongs to the launch.
        if (services->nodeProbe) {
            services->nodeProbe->startCheck();
        }
    };
    steps.applyDarkAppearance = [] {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
            AppStyle::apply(*app);
        }
    };
    steps.checkClientVersion = [services](std::function<void(bool)> done) {
        if (services->versions) {
            services->versions->checkClientVersion(false, std::move(done));
        } else if (done) {
            done(false);
        }
    };
    steps.launchSetup = [services] {
        // Made by the first step; a delegate started without it has nothing to set up.
        if (services->commonTool) {
            launchSetup(*services);
        }
    };
    steps.tearDownRecordStore = [services] {
        if (services->recordStore) {
            services->recordStore->tearDown();
        }
    };
    // The quit guard asks while anything runs in the daemon; confirmed, the
    // acceleration stops as the member's stop does.
    steps.accelerating = [services] {
        return services->accelerationControl && services->accelerationControl->isAccelerating();
    };
    steps.stopAcceleration = [services] {
        if (services->accelerationControl) {
            services->accelerationControl->stop();
        }
    };
    return steps;
}

}  // namespace trimbly
