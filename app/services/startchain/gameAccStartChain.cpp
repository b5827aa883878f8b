/*
 * Carries one acceleration start from the member's click to the daemon, as a chain of asynchronous
 * steps. The selection is set first; beginAcceleration then empties both documents, and the steps
 * wait for the old acceleration to end, connect the helper, question the service, load the
 * password and check ports. Along the way they fill m_accConfig and m_diverConfig, which
 * buildAccConfig completes and hands over. A step goes on by calling its completion, or ends the
 * start through failStart. m_run numbers the starts, and callbacks compare it with the number they
 * captured to recognise a start that is over.
 */
#include "services/startchain/gameAccStartChain.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/localisation/dqBundle.h"
#include "services/net/networkManager.h"
#include "services/nodes/multiLinkSelection.h"
#include "services/report/dataUploadManager.h"

namespace {

QString api(const QString& path) {
    return CommonTool::apiBaseAddress() + path;
}

QString text(const char* key) {
    return DQBundle::text(QString::fromLatin1(key));
}

// A reply number that may come as a number or a numeric text; 0 when missing.
qint64 intOf(const QJsonValue& value) {
    // Callers read 0 as "no objection", so a missing field, a null or a text such as "1x" counts
    // the same as an explicit 0. Both 5 and "5" give 5.
    if (value.isDouble()) {
        return value.toInteger();
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 v = value.toString().toLongLong(&ok);
        return ok ? v : 0;
    }
    return 0;
}

}  // namespace

GameAccStartChain::GameAccStartChain(std::shared_ptr<StartChainDaemon> daemon, QObject* parent)
    : QObject(parent), m_daemon(std::move(daemon)) {}

GameAccStartChain::~GameAccStartChain() {
    // The port check is the one piece of work stopped here; the chain's own callbacks hold a
    // QPointer and return once this object is gone.
    m_portCheck.cancel();
}

void GameAccStartChain::setSelection(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                                     const std::optional<ZVNodeInfoModel>& node) {
    // The steps read these members when they run, not a snapshot taken at the start, so a call
    // made while a start is under way changes what its remaining steps send.
    m_game = game;
    m_zone = zone;
    m_node = node;
}

bool GameAccStartChain::isMultiLinkZone() const {
    return m_zone && m_zone->selectedZone().multilink == 1;
}

std::optional<QString> GameAccStartChain::splitFlowFlag() const {
    // The detail reply's flag can only count once handleAcctDetail has stored that reply, which is
    // why the detail step comes before the split-flow request.
    const QString flag =
        AccConfigBuilder::splitFlowFlag(m_game, m_zone, m_accDetailInfo.value_or(ZVAccDetailInfo()));
    if (flag.isEmpty()) {
        return std::nullopt;
    }
    return flag;
}

bool isRunningOtherSelection(bool accelerationOn, std::optional<qint64> accingGameId, qint64 gameId,
                             const AccelerationChoice& running, const AccelerationChoice& asked) {
    if (!accelerationOn) {
        return false;
    }
    // An empty optional is unequal to every id, so an acceleration whose game is unknown counts as
    // another selection.
    if (accingGameId != gameId) {
        return true;
    }
    // With a zone or node missing on either side there is nothing to compare, and the same game
    // counts as the same selection.
    if (!running.zone || !running.node || !asked.zone || !asked.node) {
        return false;
    }
    if (running.zone->selectedZone().acct_id != asked.zone->selectedZone().acct_id) {
        return true;
    }
    if (running.node->publicip != asked.node->publicip) {
        return true;
    }
    // The zone ids are equal by now, so the asked zone can speak for both. Outside multi-link
    // zones a differing second node is ignored.
    if (asked.zone->selectedZone().multilink == 1) {
        if (running.secondNode.has_value() != asked.secondNode.has_value()) {
            return true;
        }
        // The check above made sure that both second nodes are present or both absent, so testing
        // the asked one is enough before reading the running one.
        if (asked.secondNode && running.secondNode->publicip != asked.secondNode->publicip) {
            return true;
        }
    }
    return false;
}

void GameAccStartChain::setUiStatus(EAcceleratorUIStatus status) {
    // Stored before the signal goes out, so a slot that asks for the status sees the new one.
    // Setting the same status again emits again.
    m_uiStatus = status;
    emit uiStatusChanged(status);
}

void GameAccStartChain::beginAcceleration() {
    // An incomplete selection ends here with no status change and no report; the previous start's
    // documents and run number stay as they were.
    if (!m_zone || !m_node) {
        return;
    }
    const QJsonObject gameJson = m_game.toJSON();
    // The entry is removed when there is nothing to store, so the game of an earlier start does
    // not remain in the settings.
    if (gameJson.isEmpty()) {
        AppSettings::shared().remove("kAccGameInfoDetail");
    } else {
        AppSettings::shared().setValue(
            "kAccGameInfoDetail", QString::fromUtf8(QJsonDocument(gameJson).toJson(QJsonDocument::Compact)));
    }
    AppSettings::shared().sync();

    DataUploadManager& reports = DataUploadManager::shared();
    reports.tryStart = true;
    reports.accTryStartTime = QDateTime::currentMSecsSinceEpoch();

    // Later steps only insert keys, and some do so conditionally. Without this reset a "multiLink"
    // or "divert" left by the previous start would be sent again.
    m_accConfig = QJsonObject();
    m_diverConfig = QJsonObject();
    m_daemon->prepareStart(m_game.game_id);
    // From here on the callbacks of an earlier start are stale: one that captured 4 finds 5 and
    // returns without touching the new documents.
    const quint64 run = ++m_run;

    QPointer<GameAccStartChain> self(this);
    // Goes through the event loop, so listeners hear of the new status after this call has
    // returned.
    QTimer::singleShot(0, this, [self] {
        if (self) {
            self->setUiStatus(EAcceleratorUIStatus::getAccInfo);
        }
    });
    QTimer::singleShot(startDelayMs, this, [self, run] {
        if (self && self->m_run == run) {
            self->waitForOffThenConnect();
        }
    });
}

// A stop just sent is not the end of the previous acceleration: the next
// start goes on only once the daemon has reported it off.
void GameAccStartChain::waitForOffThenConnect() {
    enter(Step::waitForOff);
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    // The time-out and the daemon's answer race, and whichever comes first sets this shared flag.
    // The timer is never stopped; when it fires late it finds the flag set and does nothing.
    auto settled = std::make_shared<bool>(false);
    // Armed before the daemon is asked, so a time limit is already in place whatever the daemon
    // does with the request.
    QTimer::singleShot(offWaitMs, this, [self, run, settled] {
        if (!self || self->m_run != run || *settled) {
            return;
        }
        *settled = true;
        self->failStart(text("wlm_acc_deatil_acc_fail_tip"));
    });
    m_daemon->waitUntilOff([self, run, settled] {
        if (!self || self->m_run != run || *settled) {
            return;
        }
        *settled = true;
        self->connectHelperAndStart();
    });
}

void GameAccStartChain::connectHelperAndStart() {
    enter(Step::helperCheck);
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    m_daemon->connectHelper([self, run](StartChainDaemon::HelperResult result) {
        if (!self || self->m_run != run) {
            return;
        }
        // A member who declined the authorization gets a text of its own, while an unreachable
        // helper gets the general failure text.
        switch (result) {
            case StartChainDaemon::HelperResult::connected:
                self->afterHelperConnected();
                break;
            case StartChainDaemon::HelperResult::authorizationCancelled:
                self->failStart(text("wlm_acc_deatil_acc_auth_fail"));
                break;
            case StartChainDaemon::HelperResult::unavailable:
                self->failStart(text("wlm_acc_deatil_acc_fail_tip"));
                break;
        }
    });
}

void GameAccStartChain::afterHelperConnected() {
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    // The object is tested before its run number, since reading m_run through a dead pointer would
    // crash. Each stage tests again because the start may have been given up while a reply was
    // out.
    auto alive = [self, run] { return self && self->m_run == run; };
    // The nesting fixes the order. The split-flow request needs a flag that may come from the
    // detail reply, so it cannot run beside the detail request. A step that fails never calls its
    // completion, which leaves the stages inside it unrun.
    validateLastAcct([self, alive] {
        if (!alive()) {
            return;
        }
        self->requestAcctDetail([self, alive] {
            if (!alive()) {
                return;
            }
            self->setServerAddress([self, alive] {
                if (!alive()) {
                    return;
                }
                self->requestSplitFlow([self, alive] {
                    if (!alive()) {
                        return;
                    }
                    self->buildCn2Config();
                    self->loadPasswordThenCheckPorts();
                });
            });
        });
    });
}

void GameAccStartChain::validateLastAcct(std::function<void()> completion) {
    enter(Step::validate);
    // This request describes a single node. A multi-link zone skips it and has its lines tested
    // later, in checkNodePorts.
    if (isMultiLinkZone()) {
        completion();
        return;
    }
    const QJsonObject parameters{{"game_id", m_game.game_id},
                                 {"zone_id", m_zone ? m_zone->selectedZone().acct_id : 0},
                                 {"last_acct_ip", m_node ? m_node->publicip : QString()},
                                 {"support_protocol", m_node ? m_node->support_protocol : QString()},
                                 {"node_source", m_node ? m_node->node_source : QString()}};
    QPointer<GameAccStartChain> self(this);
    NetworkManager::apiRequest(this, HttpMethod::Get, api("/api/common_bll/v1/validate_last_acct"),
                               parameters, {}, ParameterEncoding::QueryString,
                               [self, completion](const ApiResponse& response) {
                                   if (!self) {
                                       return;
                                   }
                                   if (!response.success) {
                                       // Unchecked, the choice may be one the service refuses: the
                                       // member is told and may try again.
                                       self->failStart(text("wlm_acc_deatil_acc_fail_validate"));
                                       return;
                                   }
                                   // 0 and below let the start go on, 1 is the game's text, 2 and
                                   // 3 the area's, 4 to 7 the node's, and anything higher the
                                   // general one. The code may come as text: "5" is read as 5 and
                                   // gives the node text.
                                   const qint64 code = intOf(response.result.toObject().value("status_code"));
                                   if (code <= 0) {
                                       completion();
                                   } else if (code == 1) {
                                       self->failStart(text("wlm_acc_deatil_acc_fail_no_game"));
                                   } else if (code <= 3) {
                                       self->failStart(text("wlm_acc_deatil_acc_fail_area_node"));
                                   } else if (code <= 7) {
                                       self->failStart(text("wlm_acc_deatil_acc_fail_node_error"));
                                   } else {
                                       self->failStart(text("wlm_acc_deatil_acc_fail_tip"));
                                   }
                               });
}

void GameAccStartChain::requestAcctDetail(std::function<void()> completion) {
    enter(Step::detail);
    // The game id travels in the path, so without a zone no parameters are left and none are
    // passed, rather than an empty object.
    QJsonObject parameters;
    if (m_zone) {
        parameters.insert("zone_id", m_zone->selectedZone().acct_id);
    }
    QPointer<GameAccStartChain> self(this);
    NetworkManager::apiRequest(
        this, HttpMethod::Get,
        api(QStringLiteral("/api/common_bll/v1/%1/mac_acct_detail").arg(m_game.game_id)),
        parameters.isEmpty() ? std::nullopt : std::optional<QJsonObject>(parameters), {},
        ParameterEncoding::QueryString, [self, completion](const ApiResponse& response) {
            if (self) {
                self->handleAcctDetail(response, completion);
            }
        });
}

void GameAccStartChain::handleAcctDetail(const ApiResponse& response, std::function<void()> completion) {
    // A successful reply whose body is not an object is refused as well, because the custom
    // profile is built from its fields.
    if (!response.success || !response.result.isObject()) {
        failStart(text("wlm_acc_deatil_acc_fail_detail"));
        return;
    }
    // Has to be stored before the next statement: splitFlowFlag() reads m_accDetailInfo, and would
    // otherwise fall back on the previous start's detail.
    m_accDetailInfo = ZVAccDetailInfo(response.result);
    m_accConfig.insert("custom_profile", AccConfigBuilder::customProfile(
                                             *m_accDetailInfo, splitFlowFlag().value_or(QString())));
    completion();
}

void GameAccStartChain::setServerAddress(std::function<void()> completion) {
    enter(Step::server);
    // beginAcceleration already required a node, but setSelection may have cleared it while the
    // replies were awaited.
    if (!m_node) {
        failStart(text("wlm_acc_deatil_acc_fail_no_node"));
        return;
    }
    m_accConfig.insert("server", AccConfigBuilder::serverBlock(*m_node));
    completion();
}

void GameAccStartChain::requestSplitFlow(std::function<void()> completion) {
    enter(Step::splitFlow);
    // A missing flag is sent as an empty text, so the parameter is present in every request.
    const QJsonObject parameters{{"client_type", 60},
                                 {"game_id", m_game.game_id},
                                 {"split_flow_flag", splitFlowFlag().value_or(QString())}};
    QPointer<GameAccStartChain> self(this);
    NetworkManager::apiRequest(this, HttpMethod::Get, api("/api/common_bll/v1/mac_split_flow"), parameters,
                               {}, ParameterEncoding::QueryString,
                               [self, completion](const ApiResponse& response) {
                                   if (self) {
                                       self->handleSplitFlowReply(response, completion);
                                   }
                               });
}

void GameAccStartChain::handleSplitFlowReply(const ApiResponse& response, std::function<void()> completion) {
    // Without the rules the engine would relay everything with no split at
    // all; the start does not go on silently in that case.
    if (!response.success) {
        failStart(text("wlm_acc_deatil_acc_fail_split_flow"));
        return;
    }
    const QJsonObject reply = response.result.toObject();
    // The completion runs with no "divert" key in m_diverConfig at all, which differs from an
    // empty "divert" object.
    if (intOf(reply.value("status")) != 0) {
        // The service has no rules for this game: relaying without a split.
        completion();
        return;
    }
    const QString splitFlow = reply.value("split_flow").toString();
    // Read here, before the work moves to the pool, so the worker needs no access to the settings.
    const QString key = AppSettings::shared().string("kSplitFlowKey");
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    // Decrypted off the main thread; the result is stored on the main thread.
    QThreadPool::globalInstance()->start([self, run, splitFlow, key, completion] {
        const QJsonObject divert = AccConfigBuilder::decodeDivertConfig(splitFlow, key);
        // Posted to the application object, which lives on the main thread and does not depend on
        // this chain still existing.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, run, divert, completion] {
                // A new start may have emptied m_diverConfig during the decryption, and the old
                // rules must not end up in its document.
                if (!self || self->m_run != run) {
                    return;
                }
                self->m_diverConfig.insert("divert", divert);
                completion();
            },
            Qt::QueuedConnection);
    });
}

void GameAccStartChain::buildCn2Config() {
    // reportTry reads this block back out of m_diverConfig, so a start that fails before this
    // point is reported with an empty one.
    m_diverConfig.insert("cn2", AccConfigBuilder::buildCn2Config());
}

void GameAccStartChain::loadPasswordThenCheckPorts() {
    enter(Step::password);
    ZVUserManager& member = ZVUserManager::shared();
    // An empty password counts as none and is requested again.
    if (member.userPwd() && !member.userPwd()->isEmpty()) {
        checkNodePorts();
        return;
    }
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    member.requestMemberPassword([self, run](const std::optional<QString>& password) {
        if (!self || self->m_run != run) {
            return;
        }
        if (!password || password->isEmpty()) {
            self->failStart(text("wlm_acc_deatil_acc_fail_passward"));
            return;
        }
        // The password is not handed on: buildAccConfig asks the member manager for it again when
        // it fills the client block.
        self->checkNodePorts();
    });
}

void GameAccStartChain::checkNodePorts() {
    enter(Step::portCheck);
    // Zones without multi-link have no lines to test. Passing false also keeps m_multiLinks and
    // m_multiZoneLinkInfo, which may still hold an earlier start's lines, out of the document.
    if (!isMultiLinkZone() || !m_node) {
        buildAccConfig(false);
        return;
    }
    const MultiLinkSelection& selection = MultiLinkSelection::shared();
    const quint64 run = m_run;
    QPointer<GameAccStartChain> self(this);
    m_portCheck.checkNodePorts(
        *m_node, selection.selectedSecondNode, selection.selectedMainZonePath,
        selection.selectedMultiZonePaths, this, [self, run](const NodePortCheck::Outcome& outcome) {
            if (!self || self->m_run != run) {
                return;
            }
            DataUploadManager& reports = DataUploadManager::shared();
            MultiLinkSelection& chosen = MultiLinkSelection::shared();
            // The areas' measured upload delays, for the reports.
            for (const JXZoneNodePathInfo& area : outcome.areas) {
                if (chosen.selectedMainZonePath && chosen.selectedMainZonePath->area == area.area) {
                    chosen.selectedMainZonePath->uploadDelay = area.uploadDelay;
                }
                for (JXZoneNodePathInfo& other : chosen.selectedMultiZonePaths) {
                    if (other.area == area.area) {
                        other.uploadDelay = area.uploadDelay;
                    }
                }
            }
            if (!outcome.passed) {
                self->failStart(text("kw_acc_port_check_fail_tip"));
                return;
            }
            // Reached only after a pass. The reports singleton is filled before buildAccConfig, so
            // the values are in place by the time the daemon is asked to start.
            self->m_multiLinks = outcome.multiLinks;
            reports.multi_hop_ip = outcome.mainReports;
            reports.lowestDelay = outcome.lowestDelay;
            self->m_multiZoneLinkInfo = outcome.multiZoneLinkInfo;
            reports.gameDelyForSubTunnel = outcome.delayMap;
            reports.multi_hop_ip_map = outcome.reportMap;
            self->buildAccConfig(true);
        });
}

void GameAccStartChain::buildAccConfig(bool isMultiLink) {
    enter(Step::send);
    m_accConfig.insert("gameinfo", AccConfigBuilder::gameInfo(m_game));
    const ZVUserManager& member = ZVUserManager::shared();
    AccConfigBuilder::ClientIdentity identity;
    // Nobody signed in gives an empty name, while an unknown password stays an empty optional and
    // so leaves its key out of the block.
    identity.username = member.userInfo() ? member.userInfo()->member_name : QString();
    identity.password = member.userPwd();
    // The device code stands in when the platform gives no UUID. As an argument of value_or,
    // deviceCode() is called even when the UUID is known.
    identity.sn = CommonTool::platformUUID().value_or(CommonTool::deviceCode());
    identity.appVersion = CommonTool::appVersion();
    m_accConfig.insert("client",
                       AccConfigBuilder::clientBlock(identity, m_zone, AccConfigBuilder::makeEventId()));
    if (isMultiLink) {
        // Empty link data leaves its key out, so the daemon receives no empty "multiAreaLinks" or
        // "multiLink".
        if (!m_multiZoneLinkInfo.isEmpty()) {
            m_accConfig.insert("multiAreaLinks", m_multiZoneLinkInfo);
        }
        if (!m_multiLinks.isEmpty()) {
            m_accConfig.insert("multiLink", m_multiLinks);
        }
    }
    if (!m_daemon->startAcceleration(m_accConfig, m_diverConfig)) {
        // Nothing reached the daemon: this is no start.
        failStart(text("wlm_acc_deatil_acc_fail_tip"));
        return;
    }
    // Emitted only once the daemon has accepted the documents. They can contain passwords, so a
    // listener that logs them should pass them through AccConfigBuilder::maskedForLog first.
    emit documentsSent(m_accConfig, m_diverConfig);
}

void GameAccStartChain::failStart(const QString& message, std::optional<bool> showAlert,
                                  const std::optional<QString>& title) {
    // Comes before the cancel and the status signal, so whatever those set off already finds this
    // start's callbacks stale.
    ++m_run;  // nothing of this start goes on
    m_portCheck.cancel();
    setUiStatus(EAcceleratorUIStatus::off);
    // The alert is opt-in: a caller that passes just the message gets the status change and the
    // report, but no alert.
    if (showAlert.value_or(false)) {
        QPointer<GameAccStartChain> self(this);
        // The texts are captured by value because the caller's strings may be gone when the delay
        // has passed. The report below does not wait for the alert.
        QTimer::singleShot(alertDelayMs, this, [self, message, title] {
            if (self) {
                self->showStartFailureAlert(message, title);
            }
        });
    }
    reportTry(false, -1, message);
}

void GameAccStartChain::showStartFailureAlert(const QString& message, const std::optional<QString>& title) {
    const QString fallback = text("wlm_acc_deatil_acc_fail_text");
    // Title and message fall back separately: an empty title with the message "X" shows the
    // general text above "X", and with both empty the general text appears twice.
    emit startFailureAlertRequested(title && !title->isEmpty() ? *title : fallback,
                                    message.isEmpty() ? fallback : message);
}

void GameAccStartChain::reportTry(bool success, qint64 code, const QString& message) {
    // A key not yet inserted gives an undefined value, which isObject() rejects, so an early
    // failure passes an empty object.
    const QJsonValue cn2 = m_diverConfig.value("cn2");
    DataUploadManager::shared().reportAccTry(success, code, message, m_zone, m_node, m_game,
                                             cn2.isObject() ? cn2.toObject() : QJsonObject());
}

void GameAccStartChain::accelerateAction() {
    // Reported before the branch, so the click counts whether or not a handler takes over.
    DataUploadManager::shared().reportClickEvent("game_acct_click");
    // A handler replaces the direct start completely: if acceleration is to begin, the handler has
    // to bring that about itself.
    if (m_accelerateHandler) {
        m_accelerateHandler();
        return;
    }
    beginAcceleration();
}
