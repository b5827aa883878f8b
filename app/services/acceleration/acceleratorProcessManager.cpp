/*
 * Turns the helper daemon's messages into state, log lines and callbacks, and sends start and stop
 * requests back to it. A watched directory delivers just a message identifier; pull() then asks
 * the helper for the content and passes it to the handler for that kind. Status messages, crashes
 * and cancelled authorizations all end in applyStatusChange(), which updates the state, timer and
 * stored start time before it tells the delegates and then the monitor. The delegate list has no
 * lock and belongs to this object's thread, reached through onMain() or queued calls, while
 * m_mutex guards the watcher, clock, connect block and quality reporter.
 */
#include "services/acceleration/acceleratorProcessManager.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>

#include "platform/notify/messageChannel.h"
#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/identity/commonTool.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/net/jsonMask.h"
#include "services/report/dataUploadManager.h"
#include "services/store/recordStore.h"

namespace {

// These identifiers are compared whole in pull(), so a name that differs from the posted one in a
// single character makes that kind of message vanish silently.
const QString kConfigParams = QStringLiteral("kAccConfigParamsNotification");
const QString kLogMessage = QStringLiteral("kAccLogMessageNotification");
const QString kStatusChange = QStringLiteral("kAccStatusChangeMessageNotification");
const QString kPingResult = QStringLiteral("kAccPingResultNotification");
const QString kUploadData = QStringLiteral("kAccUploadDataNotification");

// A missing key or a value of another type gives an empty string, so callers need no check of
// their own.
QString text(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toString();
}

// Yields 0 for a missing key, a non-number and also a fraction: 12 stays 12, but 12.5 becomes 0
// and is not rounded.
qint64 integer(const QJsonObject& object, const char* key) {
    return object.value(QLatin1String(key)).toInteger();
}

// Absent "delay" or "pack_loss" objects are read as empty ones, so a line without measurements
// comes out as zeros with empty units and cannot be told from a measured zero.
AccPingLine parsePingLine(const QJsonObject& line) {
    AccPingLine out;
    const QJsonObject delay = line.value(QStringLiteral("delay")).toObject();
    out.delay.unit = text(delay, "unit");
    out.delay.value = integer(delay, "value");
    const QJsonObject loss = line.value(QStringLiteral("pack_loss")).toObject();
    out.pack_loss.loss_times = integer(loss, "loss_times");
    out.pack_loss.unit = text(loss, "unit");
    out.pack_loss.value = integer(loss, "value");
    return out;
}

}  // namespace

// Settings key for the session's start in seconds. Its presence is what lets a duration tick
// report anything: it is written on "on" and removed in every other state.
const QString AcceleratorProcessManager::kGameAccStartTime = QStringLiteral("kGameAccStartTime");

QString accLineStateName(AccLineState state) {
    switch (state) {
        case AccLineState::ok:
            return QStringLiteral("ok");
        case AccLineState::lost:
            return QStringLiteral("lost");
        case AccLineState::restoring:
            return QStringLiteral("restoring");
    }
    // Reached only by a value outside the enum. The switch has no default label, so compilers that
    // check enum switches can point out a new state that lacks a name.
    return QStringLiteral("ok");
}

// Created with new and never deleted here, so the callbacks and pool jobs that capture a bare this
// do not outlive it at exit. The first call also decides which thread the object belongs to, and
// with it where onMain() runs its work.
AcceleratorProcessManager& AcceleratorProcessManager::shared() {
    static AcceleratorProcessManager* instance = new AcceleratorProcessManager();
    return *instance;
}

AcceleratorProcessManager::AcceleratorProcessManager() {
    // Queued signals copy their arguments through the meta-type system, so the types are
    // registered before anything can be emitted.
    qRegisterMetaType<EAcceleratorStatus>();
    qRegisterMetaType<AcceleratorStatusChange>();
    qRegisterMetaType<AccPingResult>();
    qRegisterMetaType<AccLineState>();
    m_accTimer.setInterval(1000);
    connect(&m_accTimer, &QTimer::timeout, this, [this] { accDurationTimerDown(); });
    listenHelperMessages();
}

void AcceleratorProcessManager::listenHelperMessages() {
    ensureListening();
    PrivilegedHelperManager& helper = PrivilegedHelperManager::shared();
    // An interruption is noticed on the connection's reader thread.
    helper.setCarchBlock([this] { onMain([this] { handleHelperCrash(); }); });
    // Unlike the crash block, this one does not go through onMain(). It has to be run on this
    // object's thread, because applyStatusChange() may reach forEachDelegate(), which asserts
    // that.
    helper.setCancelBlock([this] { handleAuthorizationCancel(); });
}

// Can be repeated freely: a running watcher on the same directory is kept, a changed setting
// replaces it. Construction, each helper connection and each start call it, so a directory that
// could not be watched earlier gets another try. The watcher's callback only queues a call and
// must not take m_mutex, which is held here while watchers are destroyed and started.
bool AcceleratorProcessManager::ensureListening() {
    const QString directory = AppSettings::shared().string(
        "kHelperMessageDir", QStringLiteral("/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage"));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_watcher && m_watchedDirectory == directory) {
        return true;
    }
    // The old watcher goes first. If the new one fails to start, m_watcher stays null, so the next
    // call cannot take the early return above even for an unchanged directory.
    m_watcher.reset();
    auto watcher =
        std::make_unique<zvproxy::MessageWatcher>(directory.toStdString(), [this](const std::string& id) {
            const QString identifier = QString::fromStdString(id);
            // The listeners run on the main queue and only start the pull.
            QMetaObject::invokeMethod(
                this, [this, identifier] { pull(identifier); }, Qt::QueuedConnection);
        });
    if (!watcher->start()) {
        return false;
    }
    m_watcher = std::move(watcher);
    m_watchedDirectory = directory;
    return true;
}

// Unknown identifiers are dropped before any request is made to the helper. The config and log
// kinds share one route and both end as lines in the vpn log.
void AcceleratorProcessManager::pull(const QString& identifier) {
    if (identifier != kConfigParams && identifier != kLogMessage && identifier != kStatusChange &&
        identifier != kPingResult && identifier != kUploadData) {
        return;
    }
    std::shared_ptr<ProcessRemoteCallProtocol> helper = PrivilegedHelperManager::shared().processHelper();
    if (!helper) {
        return;  // no connection: the event is dropped
    }
    helper->getMessage(identifier, [this, identifier](const QJsonValue& reply) {
        if (!reply.isObject()) {
            return;
        }
        const QJsonObject message = reply.toObject();
        if (identifier == kStatusChange) {
            // In arrival order: the replies of one connection come on its
            // one reader thread, and queued calls keep their order.
            onMain([this, message] { handleStatusMessage(message); });
            return;
        }
        // Parsing and log writing leave the reader thread here. Pool jobs may overtake one
        // another, so unlike status messages these kinds have no guaranteed order.
        QThreadPool::globalInstance()->start([this, identifier, message] {
            if (identifier == kPingResult) {
                handlePingMessage(message);
            } else if (identifier == kUploadData) {
                handleUploadMessage(message);
            } else {
                writeHelperLogLine(message);
            }
        });
    });
}

// Lines that start with one of the two prefixes have their JSON parsed, masked and written again
// in compact form; other lines come back unchanged. Since the JSON is rebuilt, key order and
// spacing in the log may differ from what the daemon sent.
QString AcceleratorProcessManager::maskedConfigEcho(const QString& line) {
    for (const QString& prefix : {QStringLiteral("startParams:"), QStringLiteral("cn2Params:")}) {
        if (!line.startsWith(prefix)) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.mid(prefix.size()).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !(doc.isObject() || doc.isArray())) {
            // Not JSON after all: the free-text mask still covers it.
            return ZVMacLogManager::maskSecrets(line);
        }
        const QJsonValue masked =
            maskedJsonKeys(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()),
                           {QStringLiteral("password")});
        const QJsonDocument out =
            masked.isObject() ? QJsonDocument(masked.toObject()) : QJsonDocument(masked.toArray());
        return prefix + QString::fromUtf8(out.toJson(QJsonDocument::Compact));
    }
    return line;
}

void AcceleratorProcessManager::writeHelperLogLine(const QJsonObject& message) {
    const QJsonValue line = message.value(QStringLiteral("message"));
    // The text must be a string under "message"; handleHelperCrash() wraps its own line in the
    // same shape to use this route.
    if (!line.isString()) {
        return;
    }
    writeVpnLine(maskedConfigEcho(line.toString()));
}

void AcceleratorProcessManager::writeVpnLine(const QString& line) {
    ZVMacLogManager::shared().writeLog(ZVMacLogType::vpn, line);
}

void AcceleratorProcessManager::handleStatusMessage(const QJsonObject& message) {
    const QJsonValue status = message.value(QStringLiteral("status"));
    // toInteger() gives 0 for a fraction, so 2.5 is compared with 0 and the message is dropped,
    // while 3.0 equals 3 and passes. Without the comparison, 2.5 would be taken for status 0.
    if (!status.isDouble() || status.toDouble() != static_cast<double>(status.toInteger())) {
        return;
    }
    const QJsonValue code = message.value(QStringLiteral("code"));
    const QJsonValue text = message.value(QStringLiteral("message"));
    const QJsonValue eventName = message.value(QStringLiteral("eventName"));
    // Only a bad status discards the message. A bad code or text becomes an empty optional and a
    // bad event name an empty string, each without affecting the others.
    applyStatusChange(acceleratorStatusFromDaemon(status.toInteger()),
                      eventName.isString() ? eventName.toString() : QString(),
                      code.isDouble() && code.toDouble() == static_cast<double>(code.toInteger())
                          ? std::optional<qint64>(code.toInteger())
                          : std::nullopt,
                      text.isString() ? std::optional<QString>(text.toString()) : std::nullopt);
}

// Any status other than "on" resets the line to ok, so a new session does not inherit a lost line.
// Within a session, NETWORK_UNREACHABLE gives lost, a following NETWORK_CHANGED gives restoring,
// and CONNECTED gives ok; an unlisted event in between keeps the current state.
AccLineState accLineStateAfter(AccLineState before, EAcceleratorStatus status, const QString& eventName) {
    if (status != EAcceleratorStatus::on) {
        return AccLineState::ok;
    }
    if (eventName == QLatin1String("NETWORK_UNREACHABLE")) {
        return AccLineState::lost;
    }
    if (eventName == QLatin1String("NETWORK_CHANGED")) {
        return AccLineState::restoring;
    }
    if (eventName == QLatin1String("NETWORK_REACHABLE") || eventName == QLatin1String("CONNECTED")) {
        return AccLineState::ok;
    }
    return before;
}

// Must run on this object's thread. Trace and line news are handled for every record, but the
// timer, stored start time and delegates only when the status differs from the last one, so a
// repeated "on" does not restart the session's duration.
void AcceleratorProcessManager::applyStatusChange(EAcceleratorStatus status, const QString& eventName,
                                                  std::optional<qint64> code,
                                                  const std::optional<QString>& message) {
    // Stores the new status and fetches the old one in a single step, before anyone is told, so a
    // listener that asks for the status already sees the new value.
    const EAcceleratorStatus old = m_status.exchange(status);
    const AccLineState oldLine = m_lineState.load();
    const AccLineState line = accLineStateAfter(oldLine, status, eventName);
    m_lineState = line;
    if (status == EAcceleratorStatus::connecting) {
        m_isStartContecting = true;
    }
    if (eventName == QStringLiteral("CONNECTED")) {
        m_isAccSuccess = true;
        writeVpnLine(QStringLiteral("加速状态：连接成功"));
    } else if (eventName == QStringLiteral("IDLE")) {
        writeVpnLine(QStringLiteral("加速状态：断开连接"));
    }
    const QByteArray trace =
        QStringLiteral(
            "==============================\nstatus: %1\neventName: %2\ncode: %3\nmessage: %4\n"
            "==============================\n")
            .arg(acceleratorStatusName(status), eventName, QString::number(code.value_or(0)),
                 message.value_or(QString()))
            .toUtf8();
    fputs(trace.constData(), stdout);
    fflush(stdout);
    // Emitted for repeats too, unlike statusChanged. AcceleratorDaemonLink relies on this: an
    // authorization cancelled while the status is already off goes from off to off, and the early
    // return below would hide its ADMIN_FAIL.
    emit statusTraced(status, eventName);
    // The line's news comes with records that repeat the state (the session
    // stays on), and is told before a change of the state itself.
    if (line != oldLine) {
        writeVpnLine(QStringLiteral("line: %1").arg(accLineStateName(line)));
        emit m_monitor.lineStateChanged(line);
    }
    if (status == old) {
        return;
    }
    switch (status) {
        case EAcceleratorStatus::off:
            stopDurationTimer();
            break;
        case EAcceleratorStatus::on:
            storeStartTime();
            // After the delegates heard "on": the first tick follows the change.
            QMetaObject::invokeMethod(
                this, [this] { startDurationTimer(); }, Qt::QueuedConnection);
            break;
        case EAcceleratorStatus::connecting:
        case EAcceleratorStatus::disconnecting:
            // The timer may still be running while disconnecting; with the key gone its ticks find
            // no start time and report nothing until "off" stops it.
            AppSettings::shared().remove(kGameAccStartTime);
            break;
    }
    forEachDelegate([&](AcceleratorProcessManagerDelegate& delegate) {
        delegate.acceleratorStatusDidChange(*this, status, eventName, code, message);
    });
    emit m_monitor.statusChanged(AcceleratorStatusChange{status, eventName, code, message});
    // Tests the status at that later moment, not the one of this change. If "off" is followed by
    // "connecting" after 200 ms, the check at 500 ms sees "connecting" and leaves the new
    // session's flags alone.
    QTimer::singleShot(500, this, [this] {
        if (m_status.load() == EAcceleratorStatus::off) {
            m_isStartContecting = false;
            m_isStopAcc = false;
            m_isAccSuccess = false;
        }
    });
}

// Seconds since the epoch, shifted by timeDiff. Start time and elapsed time both come from here,
// so the shift cancels out while it stays the same. The clock is called with m_mutex held and must
// not call a method that locks it.
double AcceleratorProcessManager::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const double local =
        m_clock ? m_clock() : static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    return local + CommonTool::shared().timeDiff;
}

void AcceleratorProcessManager::storeStartTime() {
    AppSettings::shared().setValue(kGameAccStartTime, now());
    AppSettings::shared().sync();
}

void AcceleratorProcessManager::startDurationTimer() {
    m_accTimer.start();
    accDurationTimerDown();  // the first tick at once
}

void AcceleratorProcessManager::stopDurationTimer() {
    m_accTimer.stop();
    AppSettings::shared().remove(kGameAccStartTime);
}

// Truncates at every step: 3725.9 gives 1 hour, 2 minutes and 5 seconds, so "01:02:05". Hours do
// not wrap at a day and may take more digits, as 360000 gives "100:00:00".
QString AcceleratorProcessManager::durationText(double elapsed) {
    const qint64 hours = static_cast<qint64>(elapsed / 3600);
    const qint64 minutes = static_cast<qint64>((elapsed - static_cast<double>(hours) * 3600) / 60);
    const qint64 seconds =
        static_cast<qint64>(elapsed - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60);
    return QString::asprintf("%02lld:%02lld:%02lld", static_cast<long long>(hours),
                             static_cast<long long>(minutes), static_cast<long long>(seconds));
}

void AcceleratorProcessManager::accDurationTimerDown() {
    // The cast drops the fraction of the stored start: 1000.7 is read as 1000, so at 1003.2 the
    // elapsed time is 3.2 and not 2.5. A missing key gives 0 and ends the tick.
    const qint64 start = static_cast<qint64>(AppSettings::shared().value(kGameAccStartTime, 0).toDouble());
    if (start <= 0) {
        return;
    }
    const double elapsed = now() - static_cast<double>(start);
    const QString text = durationText(elapsed);
    forEachDelegate([&](AcceleratorProcessManagerDelegate& delegate) {
        delegate.acceleratorDurationDidChange(*this, text, elapsed);
    });
    emit m_monitor.durationChanged(text, elapsed);
}

AccPingResult AcceleratorProcessManager::parseAccPingResult(const QJsonObject& data) {
    AccPingResult result;
    result.local = parsePingLine(data.value(QStringLiteral("local")).toObject());
    result.tunnel = parsePingLine(data.value(QStringLiteral("tunnel")).toObject());
    return result;
}

void AcceleratorProcessManager::handlePingMessage(const QJsonObject& message) {
    if (!message.contains(QStringLiteral("data"))) {
        return;
    }
    // "data" is the event's JSON text, whose own "data" holds the two lines.
    const QJsonValue data = message.value(QStringLiteral("data"));
    // Accepts the event as JSON text or as an object. Text that does not parse becomes an empty
    // object, and a result full of zeros is still delivered.
    QJsonObject event;
    if (data.isString()) {
        event = QJsonDocument::fromJson(data.toString().toUtf8()).object();
    } else {
        event = data.toObject();
    }
    // An event without an inner "data" object is taken to hold "local" and "tunnel" itself.
    const QJsonObject lines = event.value(QStringLiteral("data")).isObject()
                                  ? event.value(QStringLiteral("data")).toObject()
                                  : event;
    const AccPingResult result = parseAccPingResult(lines);
    onMain([this, result] {
        forEachDelegate([&](AcceleratorProcessManagerDelegate& delegate) {
            delegate.acceleratorDidReceivePingResult(*this, result);
        });
        emit m_monitor.pingResultReceived(result);
    });
}

// The message is handed on whole, without picking out fields. It is converted on the calling
// thread and captured by value, so nothing is shared with the main thread.
void AcceleratorProcessManager::handleUploadMessage(const QJsonObject& message) {
    const QVariantMap data = message.toVariantMap();
    onMain([this, data] {
        forEachDelegate([&](AcceleratorProcessManagerDelegate& delegate) {
            delegate.acceleratorDidReceiveUploadData(*this, data);
        });
        emit m_monitor.uploadDataReceived(data);
    });
}

void AcceleratorProcessManager::handleHelperCrash() {
    QThreadPool::globalInstance()->start([this] {
        writeHelperLogLine(QJsonObject{{QStringLiteral("message"), QStringLiteral("加速子进程崩溃")}});
    });
    // If the status was off already, this is traced but the delegates hear no change.
    applyStatusChange(EAcceleratorStatus::off, QStringLiteral("CRASH"), std::nullopt, std::nullopt);
}

// The cancel notice is queued while the status change below runs at once, so delegates learn of
// "off" first and of the cancellation afterwards.
void AcceleratorProcessManager::handleAuthorizationCancel() {
    // Posted, so that the delegates hear it after the install's own call
    // has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            forEachDelegate([&](AcceleratorProcessManagerDelegate& delegate) {
                delegate.acceleratorAuthorizationDidCancel(*this);
            });
            emit m_monitor.authorizationCancelled();
        },
        Qt::QueuedConnection);
    writeVpnLine(QStringLiteral("用户主动取消授权"));
    applyStatusChange(EAcceleratorStatus::off, QStringLiteral("ADMIN_FAIL"), std::nullopt, std::nullopt);
}

// Callable from any thread, since the real work is always queued, even when the caller is on the
// main thread already.
void AcceleratorProcessManager::helperDidConnect() {
    fputs("========主进程连接子进程成功========\n", stdout);
    fflush(stdout);
    writeVpnLine(QStringLiteral("加速状态：主进程连接子进程成功"));
    QMetaObject::invokeMethod(
        this,
        [this] {
            ensureListening();
            // The block is copied and the lock released before the call, because the block may
            // itself call setConnectSuccessBlock(), as AcceleratorDaemonLink does when its connect
            // finishes. That would deadlock on m_mutex, and the copy keeps the running block alive
            // while it is replaced.
            std::unique_lock<std::mutex> lock(m_mutex);
            Block block = m_connectSuccessBlock;
            lock.unlock();
            if (block) {
                block();
            }
        },
        Qt::QueuedConnection);
}

// Returns before anything is sent: true means the connection was usable at the time of the call,
// not that acceleration has begun, which shows later through status messages. Without a usable
// connection the vpn log is still cleared, but no start follows.
bool AcceleratorProcessManager::startAcceleration(const QJsonObject& accConfig,
                                                  const QJsonObject& diverConfig) {
    ensureListening();
    PrivilegedHelperManager& manager = PrivilegedHelperManager::shared();
    std::shared_ptr<ProcessRemoteCallProtocol> helper = manager.processHelper();
    const bool live = helper && manager.isConnected() && helper->connection()->isValid();
    // The book holds only the new session's daemon lines: they are sent for
    // once it is cleared.
    RecordStore::shared().saveAsync(
        this, [](RecordContext& context) { ZVMacLogManager::deleteLogs(ZVMacLogType::vpn, context); },
        [this, helper = live ? helper : nullptr, accConfig, diverConfig](bool,
                                                                         const std::optional<QString>&) {
            // Null when the connection was not live at the call. Otherwise the captured pointer
            // keeps the proxy alive until the save has ended. The callback's arguments are
            // ignored, so the start does not depend on the save's outcome.
            if (!helper) {
                return;
            }
            helper->startConfig(accConfig, diverConfig, [this](const QString&) {
                fputs("======= 启动加速 =======\n", stdout);
                fflush(stdout);
                writeVpnLine(QStringLiteral("加速状态：启动加速"));
            });
        });
    return live;
}

// Changes no state itself. The log line is written when the helper replies, and "off" has to
// arrive as a status message of its own.
void AcceleratorProcessManager::sendDisconnect() {
    std::shared_ptr<ProcessRemoteCallProtocol> helper = PrivilegedHelperManager::shared().processHelper();
    if (!helper) {
        return;
    }
    helper->disconnect([this](const QString&) {
        fputs("======= 停止加速 =======\n", stdout);
        fflush(stdout);
        writeVpnLine(QStringLiteral("加速状态：停止加速"));
    });
}

void AcceleratorProcessManager::reportQuality() {
    AppSettings& settings = AppSettings::shared();
    // The order matters: the records are later used by index as game, zone and node.
    const QStringList keys = {QStringLiteral("kAccGameInfoDetail"), QStringLiteral("kRecentAccZoneInfo"),
                              QStringLiteral("kRecentAccNodeInfo")};
    QList<QJsonObject> records;
    for (const QString& key : keys) {
        const QVariant value = settings.value(key);
        // The start chain and the game page store each record as its JSON
        // text; a record kept as a map is read as it is.
        QJsonObject record;
        if (value.typeId() == QMetaType::QString) {
            record = QJsonDocument::fromJson(value.toString().toUtf8()).object();
        } else if (value.canConvert<QVariantMap>()) {
            record = QJsonObject::fromVariantMap(value.toMap());
        }
        // Text that is not valid JSON also ends here as an empty object, so a partial report is
        // never sent.
        if (record.isEmpty()) {
            return;  // without the three records there is nothing to report
        }
        records << record;
    }
    // Copied under the lock and called outside it, so that the reporter may replace itself without
    // a deadlock.
    std::unique_lock<std::mutex> lock(m_mutex);
    auto reporter = m_qualityReporter;
    lock.unlock();
    if (reporter) {
        reporter(records[0], records[1], records[2]);
        return;
    }
    DataUploadManager::shared().reportAccQuality(true, 0, QString(), ZVGameInfo(records[0]),
                                                 GameZoneInfo(records[1]), ZVNodeInfoModel(records[2]));
}

// Disconnects at once and reports a second later; stopAccelerationAndReport() does it the other
// way round.
void AcceleratorProcessManager::stopAcceleration() {
    m_isStopAcc = true;
    // The queued hop makes the timer start on this object's thread whichever thread asks for the
    // stop.
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(1000, this, [this] { reportQuality(); }); }, Qt::QueuedConnection);
    sendDisconnect();
}

// The report is made synchronously on the caller's thread, and the disconnect follows about 500 ms
// later, so the session is still up while the report is put together.
void AcceleratorProcessManager::stopAccelerationAndReport() {
    m_isStopAcc = true;
    reportQuality();
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(500, this, [this] { sendDisconnect(); }); }, Qt::QueuedConnection);
}

// An empty block withdraws the earlier one; a connection made after that only renews the
// listening.
void AcceleratorProcessManager::setConnectSuccessBlock(Block block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectSuccessBlock = std::move(block);
}

// Null and already listed delegates are ignored, so nobody is called twice for one event. Call it
// on this object's thread, as the list has no lock.
void AcceleratorProcessManager::addDelegate(AcceleratorProcessManagerDelegate* delegate) {
    if (!delegate) {
        return;
    }
    for (const auto& member : m_delegates) {
        if (member.get() == delegate) {
            return;
        }
    }
    m_delegates.emplace_back(delegate);
}

// Also sweeps out entries whose delegate is gone, so a null argument removes just those.
void AcceleratorProcessManager::removeDelegate(AcceleratorProcessManagerDelegate* delegate) {
    m_delegates.erase(std::remove_if(m_delegates.begin(), m_delegates.end(),
                                     [&](const auto& member) {
                                         AcceleratorProcessManagerDelegate* live = member.get();
                                         return !live || live == delegate;
                                     }),
                      m_delegates.end());
}

void AcceleratorProcessManager::forEachDelegate(
    const std::function<void(AcceleratorProcessManagerDelegate&)>& call) {
    Q_ASSERT(QThread::currentThread() == thread());
    m_delegates.erase(std::remove_if(m_delegates.begin(), m_delegates.end(),
                                     [](const auto& member) { return member.get() == nullptr; }),
                      m_delegates.end());
    // A copy: a delegate may add or remove delegates, or destroy one, while it
    // is called; each is asked whether it still lives just before its call.
    const std::vector<WeakAcceleratorDelegate> members = m_delegates;
    // Walking the copy means that a delegate added during the round first hears the next event,
    // while one removed during the round but still alive is called once more.
    for (const auto& member : members) {
        if (AcceleratorProcessManagerDelegate* live = member.get()) {
            call(*live);
        }
    }
}

// On the object's own thread the work runs before this returns and can overtake work that another
// thread queued earlier. Otherwise it runs after the caller has moved on, so it must own what it
// captures.
void AcceleratorProcessManager::onMain(std::function<void()> work) {
    if (QThread::currentThread() == thread()) {
        work();
    } else {
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
    }
}

// The clock must give seconds since the epoch, not milliseconds; an empty function brings back the
// system clock.
void AcceleratorProcessManager::setClock(std::function<double()> clock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

// Receives the three records as plain JSON in the order game, zone, node, and takes the place of
// the upload to DataUploadManager; an empty function restores that upload.
void AcceleratorProcessManager::setQualityReporter(
    std::function<void(const QJsonObject&, const QJsonObject&, const QJsonObject&)> reporter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_qualityReporter = std::move(reporter);
}
