/*
 * Turns a request to accelerate a game into a run of the start chain, and the session's reports
 * into a UI state, failure alerts, stored choices and quality reports. accelerate() fixes the
 * game, zone and node before the chain begins; later reports pass through handleStatusChange,
 * which takes up a result only if the session names that same game. Two states are kept side by
 * side: m_accStatus follows the session, while m_state is what listeners see and may hold at
 * getAccInfo while an earlier session winds down. m_userStopped separates a wanted stop from a
 * failure. The line meter runs only in the on state.
 */
#include "services/acceleration/accelerationController.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <cmath>

#include "services/common/appSettings.h"
#include "services/localisation/dqBundle.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/nodes/multiLinkSelection.h"
#include "services/report/dataUploadManager.h"
#include "services/startchain/startChainDaemon.h"
#include "services/store/dataBaseManager.h"
#include "services/store/recordStore.h"

namespace {

// The two keys are read as a pair: recentChoice gives nothing unless both hold an object.
const QString kRecentZone = QStringLiteral("kRecentAccZoneInfo");
const QString kRecentNode = QStringLiteral("kRecentAccNodeInfo");

QString jsonText(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Empty when the key is missing, when its text is not JSON, or when the JSON is an array. An empty
// object "{}" does count as stored, which is why saveRecentChoice removes a key rather than write
// one.
std::optional<QJsonObject> storedObject(const QString& key) {
    const QJsonDocument doc = QJsonDocument::fromJson(AppSettings::shared().value(key).toString().toUtf8());
    if (!doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

// Disconnecting is not a start: a new request made during it is not turned away as being in
// progress.
bool isStarting(EAcceleratorUIStatus state) {
    return state == EAcceleratorUIStatus::getAccInfo || state == EAcceleratorUIStatus::connecting;
}

}  // namespace

QString AccelerationController::text(const QString& key) {
    // The key is passed as its own default, so getting the key back means the GamePage table has
    // no text for it and the general lookup takes over.
    const QString own = DQBundle::localizedStringForKey(key, key, QStringLiteral("GamePage"));
    return own == key ? DQBundle::text(key) : own;
}

AccelerationController::AccelerationController(AccSession& session, std::shared_ptr<StartChainDaemon> daemon,
                                               QObject* parent)
    : QObject(parent),
      m_session(session),
      m_chain(std::make_unique<GameAccStartChain>(std::move(daemon))),
      m_meter(std::make_unique<LineQualityMeter>(session)) {
    // Registering the type lets the failure travel through queued connections as well as direct
    // ones.
    qRegisterMetaType<AccelerationFailure>();
    connect(m_chain.get(), &GameAccStartChain::uiStatusChanged, this, [this](EAcceleratorUIStatus state) {
        // The chain moves the acceleration into its start (getAccInfo) and
        // out of a failed one (off); the daemon's reports do the rest.
        setState(state);
    });
    connect(m_chain.get(), &GameAccStartChain::stepChanged, this, &AccelerationController::stepChanged);
    // A failure inside the chain is told at once, without the pause that applyAccelerationResult
    // puts before its alerts.
    connect(m_chain.get(), &GameAccStartChain::startFailureAlertRequested, this,
            [this](const QString& title, const QString& message) { tell(title, message, std::nullopt); });
    connect(m_meter.get(), &LineQualityMeter::qualityChanged, this,
            &AccelerationController::lineQualityChanged);
    // The lambda unpacks the change, so handleStatusChange can also be called directly with plain
    // values.
    connect(&session, &AccSession::statusChanged, this, [this](const AcceleratorStatusChange& change) {
        handleStatusChange(change.status, change.eventName, change.code, change.message);
    });
    connect(&session, &AccSession::durationChanged, this, &AccelerationController::handleDuration);
    connect(&session, &AccSession::authorizationCancelled, this,
            &AccelerationController::handleAuthorizationCancel);
    connect(&session, &AccSession::uploadDataReceived, this, &AccelerationController::handleUploadData);
    connect(&session, &AccSession::lineStateChanged, this, &AccelerationController::lineStateChanged);
}

AccelerationController::~AccelerationController() = default;

// False when no zone has been asked for yet. The flag is read from the selected zone, not from the
// outer one that holds it.
bool AccelerationController::isMultiLinkZone() const {
    return m_zone && m_zone->selectedZone().multilink == 1;
}

// For example, connecting gives {60, 0.5}: move to 60 percent within half a second. Off and
// disconnecting share the last return, which drops the progress to 0 almost at once.
std::pair<int, double> AccelerationController::progressOf(EAcceleratorUIStatus state) {
    switch (state) {
        case EAcceleratorUIStatus::getAccInfo:
            return {30, 3.0};
        case EAcceleratorUIStatus::connecting:
            return {60, 0.5};
        case EAcceleratorUIStatus::on:
            return {100, 1.0};
        case EAcceleratorUIStatus::off:
        case EAcceleratorUIStatus::disconnecting:
            break;
    }
    return {0, 0.01};
}

// ---- in ---------------------------------------------------------------------

bool AccelerationController::runs(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                                  const std::optional<ZVNodeInfoModel>& node) const {
    // A session that is still connecting does not count as running; accelerate catches that case
    // earlier through m_state.
    if (m_session.status() != EAcceleratorStatus::on || m_session.accingGameId() != game.game_id) {
        return false;
    }
    // The second line comes from the process-wide selection, since callers pass only zone and
    // node.
    AccelerationChoice asked{zone, node, MultiLinkSelection::shared().selectedSecondNode};
    // What runs: the choice started here, else the one the last success
    // stored (its second line unknown, so taken for the one asked about).
    AccelerationChoice running;
    if (m_hasGame && m_game.game_id == game.game_id) {
        running = AccelerationChoice{m_zone, m_node, m_secondNode};
    } else if (const auto recent = recentChoice()) {
        running = AccelerationChoice{recent->first, recent->second, asked.secondNode};
    }
    // The first argument can be a plain true because the check at the top has already established
    // that the session is on.
    return !isRunningOtherSelection(true, m_session.accingGameId(), game.game_id, running, asked);
}

AccelerationController::Outcome AccelerationController::accelerate(const ZVGameInfo& game,
                                                                   const GameZoneInfo& zone,
                                                                   const ZVNodeInfoModel& node) {
    // A start of this game under way is left alone.
    if (m_hasGame && m_game.game_id == game.game_id && isStarting(m_state)) {
        return Outcome::inProgress;
    }
    if (runs(game, zone, node)) {
        return Outcome::alreadyOn;
    }
    // Read before anything is stopped, because the return value and the choice of branch below
    // both depend on what was running on entry.
    const bool restart = m_session.status() == EAcceleratorStatus::on;
    m_hasGame = true;
    // The choice is stored before setState, whose signals may make listeners read game(), zone()
    // and node() straight away.
    m_game = game;
    m_zone = zone;
    m_node = node;
    m_secondNode =
        zone.selectedZone().multilink == 1 ? MultiLinkSelection::shared().selectedSecondNode : std::nullopt;
    if (restart) {
        // This also stops the meter, so the old line is no longer probed while the new start is
        // prepared.
        setState(EAcceleratorUIStatus::disconnecting);
        // A stop already asked for (the entry's, for another game) is not
        // sent twice: a second one would report the same session again.
        if (!m_session.isStopAcc()) {
            m_session.stopAcceleration();
        }
    } else {
        // Takes the progress back to 0 before the chain raises it again.
        setState(EAcceleratorUIStatus::off);
    }
    // Forgets an earlier stop() by the member. Left set, it would make applyAccelerationResult
    // treat a failure of this new start as wanted and tell nobody. The restart's own stop goes
    // directly to the session and so never sets it.
    m_userStopped = false;
    // The selection must be in place before the chain begins, since beginAcceleration takes no
    // arguments.
    m_chain->setSelection(m_game, m_zone, m_node);
    m_chain->beginAcceleration();
    return restart ? Outcome::restarted : Outcome::started;
}

void AccelerationController::stop() {
    // Set before the session is asked, so that an off reported during the call already finds the
    // mark and raises no alert. There is no check of the status here, so a start still connecting
    // can be stopped too.
    m_userStopped = true;
    m_session.stopAcceleration();
}

void AccelerationController::stopAndReport() {
    if (m_session.status() != EAcceleratorStatus::on) {
        return;
    }
    // As in stop(), the mark comes first, so the coming disconnect is not told as a failure.
    m_userStopped = true;
    m_session.stopAccelerationAndReport();
}

// ---- the accelerate entry ----------------------------------------------------

AccelerateEntry AccelerationController::entryFor(const ZVGameInfo& game, bool openDetailOnly,
                                                 const std::optional<GameZoneInfo>& zone,
                                                 const std::optional<ZVNodeInfoModel>& node,
                                                 bool signedIn) const {
    AccelerateEntry entry;
    const qint64 accingGameId = m_session.accingGameId();
    // The order of the guards matters: this refusal comes even before the sign-in check. With game
    // 7 connecting, a request for game 9 is refused, while one for game 7 goes on to the checks
    // below.
    if (isStarting(m_state) && accingGameId > 0 && accingGameId != game.game_id) {
        entry.action = AccelerateEntry::Action::refuseWhileSettingUp;
        entry.textKey = QStringLiteral("wlm_acc_game_flowing_tip_text");
        return entry;
    }
    // Only a start needs a member; opening the details goes on without one.
    if (!openDetailOnly && !signedIn) {
        entry.action = AccelerateEntry::Action::signIn;
        return entry;
    }
    // Half a pair is treated as no pair: a zone without a node is ignored and the choice is looked
    // for elsewhere.
    const bool haveBoth = zone && node;
    if (haveBoth) {
        entry.zone = zone;
        entry.node = node;
    }
    if (m_session.status() == EAcceleratorStatus::on) {
        // The pair was filled in above, so a confirmed question can go on with the zone and node
        // that were asked for.
        if (game.game_id != accingGameId) {
            entry.action = AccelerateEntry::Action::askToStopOther;
            entry.textKey = openDetailOnly ? QStringLiteral("wlm_acc_game_open_detail_when_accing")
                                           : QStringLiteral("wlm_acc_game_start_acc_when_accing");
            return entry;
        }
        // This very game is running, so the choice stored at its last success can stand in for a
        // missing pair and spare the gamer the chooser.
        if (!haveBoth) {
            if (const auto recent = recentChoice()) {
                entry.zone = recent->first;
                entry.node = recent->second;
            }
        }
    }
    // Choose is reached when neither the caller nor the stored choice gave a full pair.
    entry.action = entry.zone && entry.node ? AccelerateEntry::Action::show : AccelerateEntry::Action::choose;
    return entry;
}

void AccelerationController::addToMyGames(const ZVGameInfo& game, QObject* context,
                                          std::function<void()> saved) {
    // The guard is tested when the save calls back, so a page closed in the meantime is not
    // touched. An empty saved is allowed and is simply not called.
    QPointer<QObject> guard(context);
    DataBaseManager::saveMyAccGame(
        game,
        [guard, saved = std::move(saved)](bool, const std::optional<QString>&) {
            if (guard && saved) {
                saved();
            }
        },
        context);
}

std::optional<std::pair<GameZoneInfo, ZVNodeInfoModel>> AccelerationController::recentChoice() const {
    const std::optional<QJsonObject> zone = storedObject(kRecentZone);
    const std::optional<QJsonObject> node = storedObject(kRecentNode);
    // A zone without its node, or the reverse, is of no use to a caller, so either one missing
    // gives nothing.
    if (!zone || !node) {
        return std::nullopt;
    }
    return std::make_pair(GameZoneInfo(*zone), ZVNodeInfoModel(*node));
}

void AccelerationController::recordChoice(const NodeChoice& choice) {
    // Copies, because the save runs later and choice is only a reference to the caller's object.
    const ZVNodeInfoModel node = choice.node;
    const qint64 zoneId = choice.zone.acct_id;
    RecordStore::shared().saveAsync(
        nullptr, [node, zoneId](RecordContext& c) { DataBaseManager::saveHistoryNode(node, zoneId, c); });
    // choice.zone is already the selected zone, so multilink is read from it directly. For any
    // other zone the shared selection keeps its present values.
    if (choice.zone.multilink == 1) {
        MultiLinkSelection& selection = MultiLinkSelection::shared();
        selection.selectedSecondNode = choice.secondNode;
        selection.selectedMultiZonePaths = choice.multiZonePaths;
        selection.selectedMainZonePath = choice.mainZonePath;
    }
}

std::optional<ZVNodeInfoModel> AccelerationController::selectedSecondNode() const {
    return MultiLinkSelection::shared().selectedSecondNode;
}

// The node that the last successful multi-link start put there in saveRecentChoice, as opposed to
// the one merely selected.
std::optional<ZVNodeInfoModel> AccelerationController::accingMultiLinkNode() const {
    return MultiLinkSelection::shared().accingMultiLinkNode;
}

// ---- the session's events ----------------------------------------------------

void AccelerationController::setState(EAcceleratorUIStatus state) {
    // Stored before the signals go out, so a listener that calls state() from its slot sees the
    // new value.
    m_state = state;
    // Entering on leaves the meter alone; applyAccelerationResult starts the probes itself once
    // the choice is saved.
    if (state != EAcceleratorUIStatus::on) {
        m_meter->stop();
    }
    emit stateChanged(state);
    const auto [percent, seconds] = progressOf(state);
    emit progressChanged(percent, seconds);
}

void AccelerationController::setAccStatus(EAcceleratorStatus status) {
    // Recorded even when m_state is held back. In a restart the old session's disconnecting and
    // off arrive during getAccInfo: m_accStatus ends at off while the UI stays at getAccInfo.
    m_accStatus = status;
    switch (status) {
        case EAcceleratorStatus::off:
            // While the chain runs, an off or stopping report (of the
            // acceleration stopped for it) leaves the start alone.
            if (m_state != EAcceleratorUIStatus::getAccInfo) {
                setState(EAcceleratorUIStatus::off);
            }
            break;
        case EAcceleratorStatus::on:
            setState(EAcceleratorUIStatus::on);
            break;
        case EAcceleratorStatus::connecting:
            // This ends the protection of getAccInfo: from connecting onward, an off is taken as
            // the end of this start.
            setState(EAcceleratorUIStatus::connecting);
            break;
        case EAcceleratorStatus::disconnecting:
            if (m_state != EAcceleratorUIStatus::getAccInfo) {
                setState(EAcceleratorUIStatus::disconnecting);
            }
            break;
    }
}

void AccelerationController::handleStatusChange(EAcceleratorStatus status, const QString& eventName,
                                                std::optional<qint64> code,
                                                const std::optional<QString>& message) {
    // Sent before the check of the game, so listeners hear of sessions that were not started here
    // too.
    emit sessionChanged(status, m_session.accingGameId());
    if (!m_hasGame || m_game.game_id != m_session.accingGameId()) {
        // Another game's session, whatever its status, is off from this acceleration's point of
        // view. No alert or report follows from it.
        setAccStatus(EAcceleratorStatus::off);
        return;
    }
    applyAccelerationResult(status, eventName, code, message);
}

void AccelerationController::applyAccelerationResult(EAcceleratorStatus status, const QString& eventName,
                                                     std::optional<qint64> code,
                                                     const std::optional<QString>& message) {
    // A repeated status emits no second state change, but the result below is still worked
    // through.
    if (status != m_accStatus) {
        setAccStatus(status);
    }
    // True when the session got as far as connecting and neither the session nor this object knows
    // of a stop. A drop after a success can pass as well, which is why the title below asks
    // isAccSuccess.
    const bool inStartAttempt = m_session.isStartContecting() && !m_session.isStopAcc() && !m_userStopped;
    if (inStartAttempt && m_accStatus == EAcceleratorStatus::off) {
        const QString fallback = text(QStringLiteral("wlm_acc_deatil_acc_fail_text"));
        QString failure = message && !message->isEmpty() ? *message : fallback;
        // Reported when the session gave no code, which keeps it apart from a real code 0.
        qint64 reportedCode = -1;
        // With the message "timeout" and code 12, the alert reads "timeout", a space, then the
        // localised code text with 12 filled in.
        if (code) {
            failure += QStringLiteral(" ") +
                       text(QStringLiteral("wlm_acc_deatil_error_code_text")).arg(QString::number(*code));
            reportedCode = *code;
        }
        // The session's flags clear half a second after the fall to off:
        // the title reads the one it needs now.
        if (eventName == QStringLiteral("FORCE_OFFLINE")) {
            // A forced sign-out has its own wording, so the message and code are left out of the
            // alert; the reports below still carry them.
            tell(text(QStringLiteral("wlm_accing_force_online_title")),
                 text(QStringLiteral("wlm_accing_force_online_tip")), alertDelayMs);
        } else {
            // An empty title makes tell() use the general failure text.
            tell(m_session.isAccSuccess() ? text(QStringLiteral("wlm_acc_deatil_acc_disconnected_text"))
                                          : QString(),
                 failure, alertDelayMs);
        }
        // The report gets the message without the code text added for the alert, as the code is
        // passed separately.
        m_chain->reportTry(false, reportedCode, message ? *message : fallback);
        DataUploadManager::shared().reportAccQuality(false, reportedCode, eventName, m_game, m_zone, m_node);
        ZVMacLogManager::shared().uploadLogs(ZVMacLogType::vpn);
    } else if (m_accStatus == EAcceleratorStatus::on) {
        m_chain->setSelection(m_game, m_zone, m_node);
        m_chain->reportTry(true, 0, QString());
        if (m_zone && m_node) {
            // Must come before the probes: in a multi-link zone this call sets
            // accingMultiLinkNode, which is read a few lines below. The other way round, the
            // probes would use the node of the previous success, or none.
            saveRecentChoice();
            // A repeated on skips setAccStatus and arrives here with probes still running, so they
            // are ended before new ones start.
            m_meter->stop();
            if (isMultiLinkZone()) {
                if (const auto node = MultiLinkSelection::shared().accingMultiLinkNode) {
                    m_meter->startLinePings(*node);
                }
            } else {
                m_meter->startNormalPing(*m_zone, *m_node);
            }
        }
        // Leaves early so that the stop at the end does not end the probes just started. All other
        // outcomes do reach that stop.
        return;
    }
    m_meter->stop();
}

void AccelerationController::saveRecentChoice() {
    // Both m_zone and m_node must be set, as they are dereferenced without a check; the caller
    // tests them first.
    AppSettings& settings = AppSettings::shared();
    const QJsonObject zoneJson = m_zone->toJSON();
    const QJsonObject nodeJson = m_node->toJSON();
    // Removing the key keeps recentChoice from returning a blank zone, since a stored "{}" would
    // be read back as a valid object. The node below is handled alike.
    if (zoneJson.isEmpty()) {
        settings.remove(kRecentZone);
    } else {
        settings.setValue(kRecentZone, jsonText(zoneJson));
    }
    if (nodeJson.isEmpty()) {
        settings.remove(kRecentNode);
    } else {
        settings.setValue(kRecentNode, jsonText(nodeJson));
    }
    // Writes the pair out now instead of waiting for a later flush.
    settings.sync();

    // The job runs later, when m_zone and m_game may already belong to another start, so it works
    // on copies.
    const GameZoneInfo zone = *m_zone;
    const qint64 gameId = m_game.game_id;
    RecordStore::shared().saveAsync(this, [zone, gameId](RecordContext& context) {
        DataBaseManager::saveCachedZone(zone, gameId, context);
    });
    if (isMultiLinkZone()) {
        // A multi-link node is kept in the process-wide selection for the probes and the chooser,
        // and the return skips the per-zone cached node.
        MultiLinkSelection::shared().accingMultiLinkNode = m_node;
        return;
    }
    const ZVNodeInfoModel node = *m_node;
    // The node is cached under the selected zone's id, whereas the zone above is cached under the
    // game's id.
    const qint64 zoneId = m_zone->selectedZone().acct_id;
    RecordStore::shared().saveAsync(this, [node, zoneId](RecordContext& context) {
        DataBaseManager::saveCachedNode(node, zoneId, context);
    });
}

void AccelerationController::tell(const QString& title, const QString& message, std::optional<int> delayMs) {
    const QString fallback = text(QStringLiteral("wlm_acc_deatil_acc_fail_text"));
    AccelerationFailure failure;
    // The game is fixed now, so an alert that fires after the pause still names the game that
    // failed, even if another has been started since.
    failure.gameId = m_game.game_id;
    failure.title = title.isEmpty() ? fallback : title;
    failure.message = message.isEmpty() ? fallback : message;
    // No delay means a direct emit within this call; a delay of 0 would still go through the event
    // loop.
    if (!delayMs) {
        emit failed(failure);
        return;
    }
    // With this as the timer's context, the alert is dropped if the controller is destroyed during
    // the pause.
    QTimer::singleShot(*delayMs, this, [this, failure] { emit failed(failure); });
}

void AccelerationController::handleDuration(const QString& durationText, double seconds) {
    emit durationChanged(durationText, seconds);
}

void AccelerationController::handleAuthorizationCancel() {
    // The chain hears the cancelled install from the daemon link as well: the
    // start fails once.
    if (!m_hasGame || m_game.game_id != m_session.accingGameId() ||
        m_state != EAcceleratorUIStatus::getAccInfo) {
        // The wait for authorisation belongs to getAccInfo, so a cancel in any other state, or for
        // another game's session, changes nothing.
        return;
    }
    m_chain->failStart(text(QStringLiteral("wlm_acc_deatil_acc_auth_fail")), true);
}

void AccelerationController::handleUploadData(const QVariantMap& data) {
    // Takes only real strings: a number or a missing key gives an empty text and is not converted.
    const auto textOf = [&data](const char* key) {
        const QVariant v = data.value(QLatin1String(key));
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    const QString ip = textOf("ip");
    const QString msg = textOf("msg");
    const QString area = textOf("area");
    // Stays 0 when the record has no usable code.
    qint64 code = 0;
    const QVariant codeValue = data.value(QStringLiteral("code"));
    if (codeValue.isValid()) {
        bool ok = false;
        // Accepts whole numbers only: 12.0 gives 12, while 12.5, true and the string "12" leave
        // the code at 0. The bound of 9e15 lies just under 2^53, up to which a double holds every
        // integer exactly, and it keeps the cast within qint64. NaN fails the comparison with its
        // floor.
        const double number = codeValue.toDouble(&ok);
        if (ok && codeValue.typeId() != QMetaType::Bool && codeValue.typeId() != QMetaType::QString &&
            number == std::floor(number) && std::abs(number) < 9e15) {
            code = static_cast<qint64>(number);
        }
    }
    // The daemon writes "isTry" as a boolean; an integer 0 or 1 from an older
    // writer means the same. Anything else counts as a try.
    std::optional<bool> isTry;
    // Ends in one of three ways: true, false, or empty when the value is missing, a string, or a
    // number such as 2. Only a clear false leads to the quality report below.
    const QVariant tryValue = data.value(QStringLiteral("isTry"));
    if (tryValue.typeId() == QMetaType::Bool) {
        isTry = tryValue.toBool();
    } else if (tryValue.isValid() && tryValue.typeId() != QMetaType::QString) {
        bool ok = false;
        const double number = tryValue.toDouble(&ok);
        if (ok && (number == 0 || number == 1)) {
            isTry = number == 1;
        }
    }
    if (isTry && !*isTry) {
        // A stop with code 0 is the member's own only when the member asked
        // for it.
        const bool userStop = m_userStopped || m_session.isStopAcc();
        // Both halves are needed for a good result: code 0 without a requested stop is reported as
        // a failure with code 0, and a stop with any other code is a failure too.
        DataUploadManager::shared().reportAccQuality(code == 0 && userStop, code, msg, m_game, m_zone,
                                                     m_node);
        return;
    }
    // A try is reported from the record's own fields alone; the game, zone and node held here are
    // not part of it.
    DataUploadManager::shared().reportSubTunnelAccTry(code, msg, area, ip);
}
