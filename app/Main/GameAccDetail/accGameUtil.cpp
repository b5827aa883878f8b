/*
 * Carries out what entryFor decides for a game: a toast, the sign-in window, a question, the
 * chooser or the game page. The paths that go on pass through saveThen, which adds the game to the
 * member's games, and then showOrChoose, which opens the page at once or after the chooser has
 * delivered a zone and node. The windows are reached through callbacks in m_env, and many of them
 * may be empty. The order at start is pageHooks, then making the page, then setPage.
 */
#include "Main/GameAccDetail/accGameUtil.h"

#include <QTimer>

void AccGameUtil::accelerateGame(const ZVGameInfo& game, bool openDetailOnly,
                                 const std::optional<GameZoneInfo>& zone,
                                 const std::optional<ZVNodeInfoModel>& node) {
    if (!m_env.acceleration) {
        return;
    }
    // Without an isSignedIn callback the member counts as signed out.
    const bool signedIn = m_env.isSignedIn && m_env.isSignedIn();
    const AccelerateEntry entry = m_env.acceleration->entryFor(game, openDetailOnly, zone, node, signedIn);
    switch (entry.action) {
        case AccelerateEntry::Action::refuseWhileSettingUp:
            if (m_env.showToast) {
                m_env.showToast(GameAccDetailView::pageText(entry.textKey),
                                QStringLiteral("icon_load_error_icon"));
            }
            return;
        case AccelerateEntry::Action::signIn:
            if (m_env.showLoginWindow) {
                m_env.showLoginWindow();
            }
            return;
        case AccelerateEntry::Action::askToStopOther: {
            // The game and the entry are captured by value, because the answer may come after this
            // call has returned and its references are gone. This object itself has to live until
            // then.
            auto proceed = [this, game, openDetailOnly, entry] {
                if (m_env.acceleration) {
                    m_env.acceleration->stop();
                }
                saveThen(game,
                         [this, game, openDetailOnly, entry] { showOrChoose(game, openDetailOnly, entry); });
            };
            // With no confirm callback nothing happens, and the other game is not stopped.
            if (m_env.confirm) {
                m_env.confirm(GameAccDetailView::pageText(entry.textKey), proceed);
            }
            return;
        }
        // Both actions share one path, because showOrChoose looks only at whether the entry
        // carries a zone and a node. The pair used is the entry's, not the one passed in by the
        // caller.
        case AccelerateEntry::Action::show:
        case AccelerateEntry::Action::choose:
            saveThen(game,
                     [this, game, openDetailOnly, entry] { showOrChoose(game, openDetailOnly, entry); });
            return;
    }
}

void AccGameUtil::showOrChoose(const ZVGameInfo& game, bool openDetailOnly, const AccelerateEntry& entry) {
    if (entry.zone && entry.node) {
        showDetail(game, openDetailOnly, entry.zone, entry.node);
    } else {
        chooseThenShow(game, openDetailOnly);
    }
}

void AccGameUtil::saveThen(const ZVGameInfo& game, std::function<void()> next) {
    // The list reloads when the save has landed; the page does not wait.
    QObject* context = m_env.page ? static_cast<QObject*>(m_env.page) : m_env.acceleration;
    // The callback is tied to the page, or to the controller while no page is set.
    m_env.acceleration->addToMyGames(game, context, [this] { reloadMyGameList(); });
    next();
}

void AccGameUtil::chooseThenShow(const ZVGameInfo& game, bool openDetailOnly) {
    if (!m_env.chooseZoneAndNode) {
        return;
    }
    // The page is opened from the chooser's callback, with the openDetailOnly of the original
    // request.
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
        // The tab switch waits until control is back in the event loop, so it comes after the show
        // call below. The timer holds its own copy of the callback and does not need this object.
        auto select = m_env.selectMainTab;
        QTimer::singleShot(0, [select] { select(0); });
    }
    if (!m_env.page) {
        return;
    }
    QWidget* container = m_env.pageContainer ? m_env.pageContainer() : m_env.page->parentWidget();
    // The last argument asks the page to start: a plain request to accelerate has openDetailOnly
    // false and passes true.
    m_env.page->show(container, game, zone, node, !openDetailOnly);
}

void AccGameUtil::reloadMyGameList() {
    if (m_env.reloadMyGameList) {
        m_env.reloadMyGameList();
    }
}

GamePageHooks AccGameUtil::pageHooks() {
    GamePageHooks hooks;
    // This is a copy, so chooseZoneAndNode has to be set before the hooks are taken. The
    // accelerate hook below keeps a pointer to this object instead, which must outlive the page's
    // use of it.
    hooks.chooseZoneAndNode = m_env.chooseZoneAndNode;
    hooks.accelerateGame = [this](const ZVGameInfo& game, bool openDetailOnly,
                                  const std::optional<GameZoneInfo>& zone,
                                  const std::optional<ZVNodeInfoModel>& node) {
        accelerateGame(game, openDetailOnly, zone, node);
    };
    return hooks;
}
