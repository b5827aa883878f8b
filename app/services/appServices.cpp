/*
 * Builds the app's service objects, connects them to each other and runs the first requests after
 * launch. The services are process-wide objects, and AppServices only carries pointers to them.
 * The links are callbacks that look up the current state when they are called: the HTTP client
 * asks for the member's credential, a 401 leads to sign-out, and sign-out leads to the
 * acceleration controller. create() has to come before launchSetup(), which uses the pointers and
 * relies on the links.
 */
#include "services/appServices.h"

#include "services/nodes/jxMutiServerTunnelCheckManager.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>
#include <memory>
#include <utility>

#include "services/acceleration/accSession.h"
#include "services/acceleration/accelerationController.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/acceleration/processManagerDaemonLink.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/identity/commonTool.h"
#include "services/images/imageDownloader.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/net/networkManager.h"
#include "services/report/dataUploadManager.h"
#include "services/secrets/secretStore.h"
#include "services/store/recordStore.h"
#include "services/update/versionControlManager.h"

namespace {
Q_LOGGING_CATEGORY(lcServices, "trimbly.services")
}

void syncServerTime(std::function<void()> completion) {
    // The one-shot holder: the reply and the deadline both run it; only the
    // first finds the completion. Both run on the main thread.
    auto holder = std::make_shared<std::function<void()>>(std::move(completion));
    const auto run = [holder] {
        if (*holder) {
            // The holder is emptied before the completion runs, so a second call finds nothing,
            // even one made from inside the completion. An empty completion is simply skipped.
            std::exchange(*holder, {})();
        }
    };
    // The shared CommonTool is the timer's context object: the deadline runs in that object's
    // thread and is dropped if the object goes away.
    QTimer::singleShot(2000, &CommonTool::shared(), run);
    NetworkManager::apiRequest(
        HttpMethod::Get,
        CommonTool::apiBaseAddress() + QStringLiteral("/api/common_bll/v1/external/ntp_time"), std::nullopt,
        {}, ParameterEncoding::Default, [run](const ApiResponse& response) {
            const QJsonValue stamp = response.result.toObject().value("timestamp");
            if (response.success && stamp.isDouble()) {
                // Service time minus local time, in seconds; positive when the service is ahead. A
                // timestamp of 1700000010 against a local 1700000000000 ms gives 10.0. A reply
                // that comes after the 2 s deadline still sets it, although the completion has
                // already run.
                CommonTool::shared().timeDiff =
                    stamp.toDouble() - static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            }
            run();
        });
}

void fetchClientConfig(CommonTool& tool) {
    const QVariant cached = AppSettings::shared().value(QStringLiteral("kGlobalConfigCacheInfo"));
    // A missing or empty cache leaves globalConfig as it is.
    if (cached.canConvert<QVariantMap>() && !cached.toMap().isEmpty()) {
        QHash<QString, QString> config;
        const QVariantMap map = cached.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            config.insert(it.key(), it.value().toString());
        }
        // Assigned straight to the field; only a reply goes through setGlobalConfig().
        tool.globalConfig = config;
    }
    const QJsonObject parameters{
        {"client_version", CommonTool::appVersion()}, {"client_type", "mac"}, {"crypto_method", "AES-ECB"}};
    // The reply arrives after this function has returned, so the lambda keeps a plain pointer:
    // tool has to outlive the request.
    NetworkManager::apiRequest(
        HttpMethod::Get, CommonTool::apiBaseAddress() + "/api/common_bll/v1/client/config", parameters, {},
        ParameterEncoding::Default, [tool = &tool](const ApiResponse& response) {
            if (!response.success) {
                return;
            }
            // Built for every reply and never stored.
            const QString key = CommonTool::derivedKey(CommonTool::responseKey());
            // Built from nothing for each reply, so a key the service no longer sends disappears
            // from the configuration. If a key comes twice, the later entry wins.
            QHash<QString, QString> config;
            for (const QJsonValue& element : response.result.toObject().value("config_params").toArray()) {
                const QJsonObject item = element.toObject();
                if (!item.contains("params_key") || !item.contains("params_value")) {
                    continue;
                }
                // A value that cannot be decrypted is kept as an empty string under its key, while
                // an entry lacking either field is skipped altogether.
                QString value = StringCCO::AES128DecryptWithKey(item.value("params_value").toString(), key)
                                    .value_or(QString());
                value.remove(QChar(u'\0'));
                config.insert(item.value("params_key").toString(), value);
            }
            tool->setGlobalConfig(std::move(config));
        });
}

void launchSetup(const AppServices& services) {
    fetchClientConfig(*services.commonTool);
    // Captures the users pointer and not services, which is only a reference and may be gone when
    // the clock reply or the deadline comes. The configuration request above is not waited for.
    syncServerTime([users = services.users] { users->refreshMemberDetail(); });
}

void linkServices() {
    RequestIdentity identity;
    // Asked through a function, not stored as a value, so that sign-in and sign-out take effect
    // without linking again. While signed out it gives none; the check also guarantees that
    // userInfo() holds a record when it is read.
    identity.loginCredential = []() -> std::optional<QString> {
        const ZVUserManager& users = ZVUserManager::shared();
        if (!users.isSignedIn()) {
            return std::nullopt;
        }
        return users.userInfo()->login_credential;
    };
    identity.userAgent = [] { return CommonTool::userAgentString(); };
    NetworkManager::setRequestIdentity(std::move(identity));
    // A 401 signs the member out before the request's completion runs.
    static QMetaObject::Connection signOut;
    // On the first call the connection is empty and this does nothing. On a repeated call it
    // removes the earlier link, so that one 401 does not call logout() twice.
    QObject::disconnect(signOut);
    // (The member manager is only made when a 401 comes: its restore from the
    // keyring belongs to the start.)
    NetworkManager& network = NetworkManager::shared();
    signOut =
        QObject::connect(&network, &NetworkManager::unauthorized, &network, [] { ZVLoginManager::logout(); });
    NetworkManager::setLogBookWriter(
        [](const QString& text) { ZVMacLogManager::shared().writeLog(ZVMacLogType::normal, text); });
}

void installSignOutStop(AccelerationController& acceleration) {
    // The hook is kept in a static and holds only a reference, so the controller has to live as
    // long as a sign-out can happen, or until the hook is replaced.
    ZVLoginManager::setStopAccelerationHook([&acceleration] { acceleration.stopAndReport(); });
}

namespace {

// The app's acceleration, made once for the process over the process
// manager's session and the helper daemon; it feeds the node probe's view of
// the session.
AccelerationController& appAcceleration() {
    // The lambda runs once, at the first call. The session and the controller are never deleted,
    // so the reference the controller was given, and the one handed out here, stay valid until the
    // process ends.
    static AccelerationController* controller = [] {
        auto* session = new ManagerAccSession(AcceleratorProcessManager::shared());
        auto* made = new AccelerationController(*session, std::make_shared<ProcessManagerDaemonLink>());
        // The probe sends nothing while accelerating and sweeps again after off.
        QObject::connect(
            made, &AccelerationController::sessionChanged, [](EAcceleratorStatus status, qint64 gameId) {
                JXMutiServerTunnelCheckManager::sharedAccelerationState().setStatus(status, gameId);
            });
        return made;
    }();
    return *controller;
}

}  // namespace

AppServices AppServices::create(const QString& recordStorePath) {
    AppServices services;
    services.settings = &AppSettings::shared();

    // The record store is there before anything reads it; the normal log
    // book holds only the lines of this run.
    services.recordStore = &RecordStore::shared();
    services.logBook = &ZVMacLogManager::shared();
    if (services.recordStore->setUp(recordStorePath)) {
        // Blocking, so that the earlier run's lines are gone before the services below are made; a
        // deletion running later could take lines of this run with it.
        services.recordStore->saveBlocking(
            [](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::normal, c); });
    } else {
        // Not fatal: the remaining services are made all the same.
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
    services.nodeProbe = &JXMutiServerTunnelCheckManager::shared();
    services.accelerationState = &JXMutiServerTunnelCheckManager::sharedAccelerationState();
    services.accelerationControl = &appAcceleration();
    services.versions = &VersionControlManager::shared();
    services.imageDownloader = &ImageDownloader::shared();
    // Linked before create() returns, so the requests sent by launchSetup() already carry the
    // User-Agent and, once the member is back, the credential.
    linkServices();
    installSignOutStop(*services.accelerationControl);
    return services;
}
