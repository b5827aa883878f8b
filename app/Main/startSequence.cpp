#include "Main/startSequence.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>
#include <memory>

#include "Main/appWindows.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/account/zvUserManager.h"
#include "services/common/commonTool.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/net/networkManager.h"
#include "services/store/recordStore.h"
#include "services/update/versionControlManager.h"

namespace trimbly {

namespace {
Q_LOGGING_CATEGORY(lcSequence, "trimbly.start")
}

void syncServerTime(std::function<void()> completion) {
    // The one-shot holder: the reply and the deadline both run it; only the
    // first finds the completion. Both run on the main thread.
    auto holder = std::make_shared<std::function<void()>>(std::move(completion));
    const auto run = [holder] {
        if (*holder) {
            std::exchange(*holder, {})();
        }
    };
    QTimer::singleShot(2000, &CommonTool::shared(), run);
    NetworkManager::apiRequest(
        HttpMethod::Get,
        CommonTool::apiBaseAddress() + QStringLiteral("/api/common_bll/v1/external/ntp_time"), std::nullopt,
        {}, ParameterEncoding::Default, [run](const ApiResponse& response) {
            const QJsonValue stamp = response.result.toObject().value("timestamp");
            if (response.success && stamp.isDouble()) {
                CommonTool::shared().timeDiff =
                    stamp.toDouble() - static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            }
            run();
        });
}

StartSteps serviceStartSteps(const QString& recordStorePath) {
    StartSteps steps;
    steps.setUpRecordStore = [recordStorePath] {
        if (!RecordStore::shared().setUp(recordStorePath)) {
            qCWarning(lcSequence).noquote()
                << "the record store" << recordStorePath << "could not be opened; nothing is kept this run";
        }
    };
    steps.applyDarkAppearance = [] {
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
            applyDarkAppearance(*app);
        }
    };
    steps.checkClientVersion = [](std::function<void(bool)> done) {
        VersionControlManager::shared().checkClientVersion(false, std::move(done));
    };
    steps.launchSetup = [] {
        CommonTool::shared().fetchClientConfig();
        syncServerTime([] { ZVUserManager::shared().refreshMemberDetail(); });
        // The normal log book holds only the lines of this run.
        if (RecordStore::shared().isOpen()) {
            RecordStore::shared().saveBlocking(
                [](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::normal, c); });
        }
    };
    steps.tearDownRecordStore = [] { RecordStore::shared().tearDown(); };
    steps.accelerating = [] {
        return AcceleratorProcessManager::shared().status() != EAcceleratorStatus::off;
    };
    steps.stopAcceleration = [] { AcceleratorProcessManager::shared().stopAcceleration(); };
    return steps;
}

}  // namespace trimbly
