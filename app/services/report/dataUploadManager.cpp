/*
 * Builds the usage records for acceleration tries, sub-tunnels, session quality and clicks, and
 * posts them to the report host. reportAccTry must come first in a session: it stores the start
 * time and group id that reportAccQuality reads back, and caches the record that
 * reportSubTunnelAccTry copies. The sub-tunnel, quality and click reports first move to the main
 * thread, then go through post, which retries failures. reportGameApply stands apart, with its own
 * headers, a completion and no retry.
 */
#include "services/report/dataUploadManager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <cstdio>

#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/crypto/stringCco.h"
#include "services/identity/commonTool.h"
#include "services/net/networkManager.h"

namespace {
const char* kTryPath = "/api/data_report/client/submit_try_acct";
const char* kQualityPath = "/api/data_report/client/acct_quality";
const char* kClickPath = "/api/data_report/client/click_event";
constexpr int kClientType = 60;

// Passed along with a record through its retries; it only decides which console line is printed.
enum Kind { TryRecord = 0, QualityRecord = 1, ClickRecord = 2 };

QString reportUrl(const char* path) {
    return CommonTool::reportBaseAddress() + QLatin1String(path);
}

// Falls back to the device code when the platform gives no UUID, so the id fields are still filled
// from one source.
QString hardwareId() {
    const std::optional<QString> uuid = CommonTool::platformUUID();
    return uuid ? *uuid : CommonTool::deviceCode();
}

QJsonObject speedMode() {
    return QJsonObject{{"mode_code", 4}, {"mode_name", "zvproxy"}};
}

// Uses the selected zone, which may be the second-level one, and falls back to the game field by
// field: an empty name gives the game's name, and an acct_id of 0 in game 812 gives 812. Without a
// zone neither key is added.
void addZoneFields(QJsonObject& record, const std::optional<GameZoneInfo>& zone, const ZVGameInfo& game) {
    if (!zone) {
        return;
    }
    const GameZoneInfo& selected = zone->selectedZone();
    record.insert("game_zone", selected.name.isEmpty() ? game.name : selected.name);
    record.insert("game_zone_id", selected.acct_id >= 1 ? selected.acct_id : game.game_id);
}

// Without a node both keys are still sent, as empty strings.
QJsonObject frontNode(const std::optional<ZVNodeInfoModel>& node) {
    return QJsonObject{{"ip", node ? node->publicip : QString()},
                       {"client_to_frontnodename", node ? node->host_name : QString()}};
}

QString textOf(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isDouble()) {
        // The addresses may come as JSON numbers. Seventeen significant digits are enough to carry
        // a double without loss, and a whole number such as 8 still prints as 8.
        return QString::number(value.toDouble(), 'g', 17);
    }
    return {};
}

// The shared fields are only touched on the main thread: a report made on
// another thread (the daemon's upload-data messages) is posted there. True
// when the call was posted.
bool postedToMain(std::function<void()> call) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to post to, so the caller simply goes
    // on where it is.
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return false;
    }
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    return true;
}

void console(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    // Flushed for each line, since stdout is otherwise held back in a buffer when it goes to a
    // pipe or file.
    std::fflush(stdout);
}
}  // namespace

DataUploadManager& DataUploadManager::shared() {
    // Waiting replies and retry timers capture this without a guard, so the instance must never be
    // deleted.
    static DataUploadManager* instance = new DataUploadManager();  // lives until the app quits
    return *instance;
}

QJsonObject DataUploadManager::deviceInfo(bool clickRecord) {
    const QString id = hardwareId();
    return QJsonObject{{"device_model", CommonTool::machineIdentifier()},
                       {"mac", id},
                       {"os", CommonTool::osDescription()},
                       {"cpu", clickRecord ? QStringLiteral("Apple cpu") : CommonTool::machineIdentifier()},
                       {"sn", id}};
}

QString DataUploadManager::encryptMultiHopIps(const QJsonArray& lines) {
    const QString text = QString::fromUtf8(QJsonDocument(lines).toJson(QJsonDocument::Compact));
    // The key is built from the response key on every call and never kept.
    const QString key = CommonTool::derivedKey(CommonTool::responseKey());
    // A failed encryption gives an empty string, and the callers still put the field into the
    // record.
    return StringCCO::AES128EncryptWithKey(text, key).value_or(QString());
}

void DataUploadManager::reportAccTry(bool success, qint64 code, const QString& message,
                                     const std::optional<GameZoneInfo>& zone,
                                     const std::optional<ZVNodeInfoModel>& node, const ZVGameInfo& game,
                                     const QJsonObject& cn2) {
    // Lets one report through per try: the flag is cleared below, and later calls do nothing until
    // it is set again.
    if (!tryStart) {
        return;
    }
    cachedAccTryInfo.reset();
    tryStart = false;
    // The division drops the milliseconds: 1754000000789 becomes 1754000000000. The same rounded
    // value serves as the end of the try and as the stored start of the session.
    const qint64 recordTime = (QDateTime::currentMSecsSinceEpoch() / 1000) * 1000;
    AppSettings::shared().setValue("kAccQualityStartTime", recordTime);
    // Ties the records of one session together: the sub-tunnel reports inherit it from the cached
    // record and the quality report reads it from the settings.
    const QString groupId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    AppSettings::shared().setValue("kDataUploadGroupId", groupId);
    AppSettings::shared().sync();

    QJsonObject record{{"game", game.game_id},
                       {"networking_way", "Wifi"},
                       {"device_info", deviceInfo(false)},
                       {"error_detail", QJsonObject{{"error_code", code}, {"error_msg", message}}},
                       {"client_type", kClientType},
                       {"client_version", CommonTool::appVersion()},
                       {"group_id", groupId},
                       {"speed_mode", speedMode()},
                       {"is_success", success ? 1 : 0}};
    addZoneFields(record, zone, game);
    QJsonObject front = frontNode(node);
    const QJsonObject server = cn2.value("server").toObject();
    front.insert("cn2_ip", textOf(server.value("server_addr")));
    front.insert("cn2_download_ip", textOf(server.value("download_server_addr")));
    record.insert("client_to_frontnode", front);
    if (multi_hop_ip) {
        record.insert("multi_hop_ip_encry", encryptMultiHopIps(*multi_hop_ip));
        // Used up here, so the next try cannot send this try's hops again.
        multi_hop_ip.reset();
    }
    record.insert("try_time", QJsonObject{{"try_time_millisecond", recordTime - accTryStartTime}});
    // Cached only once it is complete, because sub-tunnel reports take over every field they do
    // not replace.
    cachedAccTryInfo = record;
    postTryRecord(record, 2);
}

void DataUploadManager::reportSubTunnelAccTry(qint64 code, const QString& message, const QString& area,
                                              const QString& frontNodeAddress) {
    // The lambda copies the arguments, since the caller's references may be gone when it runs. The
    // posted call enters this method again, now on the main thread, and goes past this check.
    if (postedToMain([=, this] { reportSubTunnelAccTry(code, message, area, frontNodeAddress); })) {
        return;
    }
    // Needs a finished reportAccTry and hop lines for this area; otherwise the report is dropped,
    // not kept for later.
    if (!cachedAccTryInfo || !multi_hop_ip_map || !multi_hop_ip_map->contains(area)) {
        return;
    }
    // take removes the entry, so an area is reported once until new lines are stored for it.
    const QJsonArray lines = multi_hop_ip_map->take(area);
    QJsonObject record = *cachedAccTryInfo;
    record.insert("subchannel", 1);
    // Replaces the whole front node object, so the main node's host name and cn2 addresses do not
    // carry over. Fields not touched here, such as group_id and try_time, stay those of the main
    // try.
    record.insert("client_to_frontnode", QJsonObject{{"ip", frontNodeAddress}});
    record.insert("error_detail", QJsonObject{{"error_code", code}, {"error_msg", message}});
    record.remove("speed_mode");
    record.insert("multi_hop_ip_encry", encryptMultiHopIps(lines));
    record.insert("game_zone", area);
    postTryRecord(record, 2);
}

void DataUploadManager::reportAccQuality(bool normalStop, qint64 code, const QString& eventName,
                                         const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                                         const std::optional<ZVNodeInfoModel>& node) {
    if (postedToMain([=, this] { reportAccQuality(normalStop, code, eventName, game, zone, node); })) {
        return;
    }
    QJsonObject closeWay;
    if (normalStop) {
        closeWay = QJsonObject{{"code", 1}, {"name", "NORMAL"}};
    } else {
        // Code 1 is a normal stop, 3 a forced offline and 2 any other event. The event name goes
        // out unchanged here, and as error_msg for a normal stop too.
        closeWay = QJsonObject{{"code", eventName == "FORCE_OFFLINE" ? 3 : 2}, {"name", eventName}};
    }
    // reportAccTry stored this rounded down to a second, so the session can read up to 999 ms
    // long: a start at 5700 is kept as 5000, and an end at 65200 gives 60200 instead of 59500.
    const qint64 start = AppSettings::shared().value("kAccQualityStartTime", 0).toLongLong();
    QJsonObject record{
        {"game", game.game_id},
        {"networking_way", "Wifi"},
        {"close_way", closeWay},
        {"error_detail", QJsonObject{{"error_code", code}, {"error_msg", eventName}}},
        {"device_info", deviceInfo(false)},
        {"client_type", kClientType},
        {"client_version", CommonTool::appVersion()},
        {"group_id", AppSettings::shared().string("kDataUploadGroupId")},
        {"speed_mode", speedMode()},
        {"acct_time", QJsonObject{{"acct_time_millisecond", QDateTime::currentMSecsSinceEpoch() - start}}},
        {"client_to_frontnode", frontNode(node)}};
    addZoneFields(record, zone, game);
    if (zone && zone->selectedZone().multilink == 1) {
        record.insert("game_delay", QJsonObject{{"value", lowestDelay}, {"unit", "msg"}});
        // The provider may be unset and may have no value; in both cases the local delay is left
        // out rather than sent as 0.
        if (m_mainPathUploadDelay) {
            if (const std::optional<qint64> delay = m_mainPathUploadDelay()) {
                record.insert("game_delay_local", *delay);
            }
        }
    }
    postQualityRecord(record, 2);
}

void DataUploadManager::reportClickEvent(const QString& clickName, const std::optional<QJsonObject>& extra) {
    if (postedToMain([=, this] { reportClickEvent(clickName, extra); })) {
        return;
    }
    // timeDiff is in seconds and corrects the local clock before the change to milliseconds:
    // 1754000000.5 with a difference of 2 gives 1754000002500.
    const double seconds = QDateTime::currentMSecsSinceEpoch() / 1000.0 + CommonTool::shared().timeDiff;
    QJsonObject record{{"click_time", static_cast<qint64>(seconds * 1000)},
                       {"click_name", clickName},
                       {"device_info", deviceInfo(true)},
                       {"client_type", kClientType},
                       {"client_version", CommonTool::appVersion()}};
    if (extra) {
        for (auto it = extra->begin(); it != extra->end(); ++it) {
            // Inserted last, so an extra key with the name of a standard field replaces that
            // field.
            record.insert(it.key(), it.value());
        }
    }
    postClickRecord(record, 2);
}

RequestHandle DataUploadManager::reportGameApply(QObject* context, const QString& gameName,
                                                 std::function<void(bool)> completion) {
    // The body is an array with a single event, unlike the bare object that reportClickEvent posts
    // to the same path.
    const QJsonArray body{QJsonObject{{"action_extra_info", QJsonObject{{"apply_game_name", gameName}}},
                                      {"click_name", "game_apply"},
                                      {"click_time", QDateTime::currentMSecsSinceEpoch()},
                                      {"client_type", kClientType},
                                      {"client_version", CommonTool::appVersion()},
                                      {"device_info", QJsonObject{{"mac", hardwareId()}}}}};
    HttpHeaders headers{{"User-Agent", CommonTool::userAgentString()},
                        {"Client-Language", CommonTool::firstPreferredLocalization()}};
    if (ZVUserManager::shared().isSignedIn()) {
        // userInfo() is dereferenced without a check of its own, so it must stay behind
        // isSignedIn.
        headers.insert("Login-Credential", ZVUserManager::shared().userInfo()->login_credential);
    }
    return NetworkManager::shared().postJsonDocument(
        context, reportUrl(kClickPath), QJsonDocument(body).toJson(QJsonDocument::Compact), headers,
        [completion](int status, const QByteArray& reply) {
            // A 2xx status alone is not enough: a 200 whose body fails isJsonBody counts as
            // failed.
            const bool ok = status >= 200 && status <= 299 && NetworkManager::isJsonBody(reply);
            if (completion) {
                completion(ok);
            }
        });
}

void DataUploadManager::postTryRecord(const QJsonObject& record, int retriesLeft) {
    post(kTryPath, record, retriesLeft, TryRecord);
}
void DataUploadManager::postQualityRecord(const QJsonObject& record, int retriesLeft) {
    post(kQualityPath, record, retriesLeft, QualityRecord);
}
void DataUploadManager::postClickRecord(const QJsonObject& record, int retriesLeft) {
    post(kClickPath, record, retriesLeft, ClickRecord);
}

// Sends a record and, on failure, calls itself again after retryDelayMs with one retry less. The
// reports start with 2, so a record goes out at most three times, with 2, 1 and 0 left. The record
// is captured by value, so each attempt sends the same content and times as the first.
void DataUploadManager::post(const QString& path, const QJsonObject& record, int retriesLeft, int kind) {
    // The HTTP client's reply handling: a 401 from the report host signs the
    // member out as the API's does.
    NetworkManager::apiRequest(
        HttpMethod::Post, CommonTool::reportBaseAddress() + path, record, {}, ParameterEncoding::JsonBody,
        [this, path, record, retriesLeft, kind](const ApiResponse& response) {
            if (response.success) {
                console(kind == TryRecord       ? QStringLiteral("加速尝试上报成功")
                        : kind == QualityRecord ? QStringLiteral("加速质量上报成功")
                                                : QStringLiteral("事件上报成功"));
                return;
            }
            // error is read only past the success return, where a failed response is expected to
            // carry one.
            const QString msg = response.error->msg;
            // A failed try is logged at each attempt, the other kinds only once no retries are
            // left.
            if (kind == TryRecord) {
                console("加速尝试上报失败 msg: " + msg);
            } else if (retriesLeft <= 0) {
                console((kind == QualityRecord ? "加速尝试上报失败 msg: " : "事件上报失败 msg: ") + msg);
            }
            if (retriesLeft > 0) {
                QTimer::singleShot(
                    retryDelayMs, &NetworkManager::shared(),
                    [this, path, record, retriesLeft, kind] { post(path, record, retriesLeft - 1, kind); });
            }
        });
}
