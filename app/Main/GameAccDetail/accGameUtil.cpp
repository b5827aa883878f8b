#include "Main/GameAccDetail/accGameUtil.h"

#include <QJsonDocument>
#include <QTimer>

#include "services/common/appSettings.h"
#include "services/store/dataBaseManager.h"

namespace {

QString entryText(const QString& key) {
    return GameAccDetailView::pageText(key);
}

std::optional<QJsonObject> storedObject(const QString& key) {
    const QVariant value = AppSettings::shared().value(key);
    const QJsonDocument doc = QJsonDocument::fromJson(value.toString().toUtf8());
    if (!doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace

void AccGameUtil::accelerateGame(const ZVGameInfo& game, bool openDetailOnly,
                                 const std::optional<GameZoneInfo>& zone,
                                 const std::optional<ZVNodeInfoModel>& node) {
    GameAccDetailView* page = m_env.page;
    AccSession* session = m_env.session;
    const qint64 accingGameId = session ? session->accingGameId() : 0;
    if (page &&
        (page->uiStatus() == EAcceleratorUIStatus::getAccInfo ||
         page->uiStatus() == EAcceleratorUIStatus::connecting) &&
        accingGameId > 0 && accingGameId != game.game_id) {
        if (m_env.showToast) {
            m_env.showToast(entryText(QStringLiteral("wlm_acc_game_flowing_tip_text")),
                            QStringLiteral("icon_load_error_icon"));
        }
        return;
    }
    if (!openDetailOnly && !(m_env.isSignedIn && m_env.isSignedIn())) {
        if (m_env.showLoginWindow) {
            m_env.showLoginWindow();
        }
        return;
    }
    const bool haveBoth = zone && node;
    if (session && session->status() == EAcceleratorStatus::on) {
        if (game.game_id == accingGameId) {
            if (haveBoth) {
                saveThen(game, [this, game, openDetailOnly, zone, node] {
                    showDetail(game, openDetailOnly, zone, node);
                });
                return;
            }
            const std::optional<QJsonObject> recentZone = storedObject(QStringLiteral("kRecentAccZoneInfo"));
            const std::optional<QJsonObject> recentNode = storedObject(QStringLiteral("kRecentAccNodeInfo"));
            if (recentZone && recentNode) {
                const GameZoneInfo z(*recentZone);
                const ZVNodeInfoModel n(*recentNode);
                saveThen(game,
                         [this, game, openDetailOnly, z, n] { showDetail(game, openDetailOnly, z, n); });
                return;
            }
            saveThen(game, [this, game, openDetailOnly] { chooseThenShow(game, openDetailOnly); });
            return;
        }
        const QString content =
            entryText(openDetailOnly ? QStringLiteral("wlm_acc_game_open_detail_when_accing")
                                     : QStringLiteral("wlm_acc_game_start_acc_when_accing"));
        auto proceed = [this, game, openDetailOnly, zone, node, haveBoth] {
            if (m_env.session) {
                m_env.session->stopAcceleration();
            }
            saveThen(game, [this, game, openDetailOnly, zone, node, haveBoth] {
                if (haveBoth) {
                    showDetail(game, openDetailOnly, zone, node);
                } else {
                    chooseThenShow(game, openDetailOnly);
                }
            });
        };
        if (m_env.confirm) {
            m_env.confirm(content, proceed);
        }
        return;
    }
    saveThen(game, [this, game, openDetailOnly, zone, node, haveBoth] {
        if (haveBoth) {
            showDetail(game, openDetailOnly, zone, node);
        } else {
            chooseThenShow(game, openDetailOnly);
        }
    });
}

void AccGameUtil::saveThen(const ZVGameInfo& game, std::function<void()> next) {
    // The list reloads when the save has landed; the page does not wait.
    DataBaseManager::saveMyAccGame(
        game, [this](bool, const std::optional<QString>&) { reloadMyGameList(); }, m_env.page);
    next();
}

void AccGameUtil::chooseThenShow(const ZVGameInfo& game, bool openDetailOnly) {
    if (!m_env.chooseZoneAndNode) {
        return;
    }
    m_env.chooseZoneAndNode(
        game, openDetailOnly, false,
        [this, game, openDetailOnly](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
            showDetail(game, openDetailOnly, zone, node);
        });
}

void AccGameUtil::showDetail(const ZVGameInfo& game, bool openDetailOnly,
                             const std::optional<GameZoneInfo>& zone,
                             const std::optional<ZVNodeInfoModel>& node) {
    if (m_env.selectMainTab) {
        auto select = m_env.selectMainTab;
        QTimer::singleShot(0, [select] { select(0); });
    }
    if (!m_env.page) {
        return;
    }
    QWidget* container = m_env.pageContainer ? m_env.pageContainer() : m_env.page->parentWidget();
    m_env.page->show(container, game, zone, node, !openDetailOnly);
}

void AccGameUtil::reloadMyGameList() {
    if (m_env.reloadMyGameList) {
        m_env.reloadMyGameList();
    }
}

GamePageHooks AccGameUtil::pageHooks() {
    GamePageHooks hooks;
    hooks.chooseZoneAndNode = m_env.chooseZoneAndNode;
    hooks.accelerateGame = [this](const ZVGameInfo& game, bool openDetailOnly,
                                  const std::optional<GameZoneInfo>& zone,
                                  const std::optional<ZVNodeInfoModel>& node) {
        accelerateGame(game, openDetailOnly, zone, node);
    };
    return hooks;
}
