#include "services/appServices.h"

#include <QLoggingCategory>

#include "services/acceleration/acceleratorProcessManager.h"
#include "services/account/secretStore.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/common/commonTool.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/net/networkManager.h"
#include "services/report/dataUploadManager.h"
#include "services/store/recordStore.h"

namespace {
Q_LOGGING_CATEGORY(lcServices, "trimbly.services")
}

void linkServices() {
    RequestIdentity identity;
    identity.loginCredential = []() -> std::optional<QString> {
        const ZVUserManager& users = ZVUserManager::shared();
        if (!users.isSignedIn()) {
            return std::nullopt;
        }
        return users.userInfo()->login_credential;
    };
    identity.userAgent = [] { return CommonTool::userAgentString(); };
    identity.signOut = [] { ZVLoginManager::logout(); };
    NetworkManager::setRequestIdentity(std::move(identity));
}

void installSignOutStop(std::function<bool()> accelerating, std::function<void()> stopAndReport) {
    ZVLoginManager::setStopAccelerationHook(
        [accelerating = std::move(accelerating), stopAndReport = std::move(stopAndReport)] {
            if (accelerating && stopAndReport && accelerating()) {
                stopAndReport();
            }
        });
}

void installSignOutStop(AcceleratorProcessManager& acceleration) {
    installSignOutStop([&acceleration] { return acceleration.status() == EAcceleratorStatus::on; },
                       [&acceleration] { acceleration.stopAccelerationAndReport(); });
}

AppServices AppServices::create(const QString& recordStorePath) {
    AppServices services;
    services.settings = &AppSettings::shared();

    // The record store is there before anything reads it; the normal log
    // book holds only the lines of this run.
    services.recordStore = &RecordStore::shared();
    services.logBook = &ZVMacLogManager::shared();
    if (services.recordStore->setUp(recordStorePath)) {
        services.recordStore->saveBlocking(
            [](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::normal, c); });
    } else {
        qCWarning(lcServices).noquote()
            << "the record store" << recordStorePath << "could not be opened; nothing is kept this run";
    }

    services.secrets = &SecretStore::shared();
    services.network = &NetworkManager::shared();
    services.commonTool = &CommonTool::shared();
    services.users = &ZVUserManager::shared();  // asks the keyring for the member
    services.commonTool->loadDeviceCode();
    services.reports = &DataUploadManager::shared();
    services.helper = &PrivilegedHelperManager::shared();
    services.acceleration = &AcceleratorProcessManager::shared();
    linkServices();
    installSignOutStop(*services.acceleration);
    return services;
}
