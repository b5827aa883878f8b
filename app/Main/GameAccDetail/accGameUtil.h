// The one way every list opens or accelerates a game. The acceleration
// controller decides (AccelerationController::entryFor: another game being set
// up, sign-in, another game running, the pair given or the running one's);
// this carries it out with the app's windows: the toast, the sign-in window,
// the question, the chooser, and the game page, asked to start when the
// request was an acceleration. The game joins the member's games through the
// controller. Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Main/GameAccDetail/gameAccDetailView.h"
#include "services/acceleration/accelerationController.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

// What the entry needs of the app around it; the app's main window connects
// these once. Empty members are done without.
struct AccGameEnvironment {
    GameAccDetailView* page = nullptr;
    AccelerationController* acceleration = nullptr;
    std::function<bool()> isSignedIn;
    std::function<void()> showLoginWindow;
    std::function<void(int index)> selectMainTab;
    // The view the page is shown in (the my-games page of the main window).
    std::function<QWidget*()> pageContainer;
    std::function<void()> reloadMyGameList;
    std::function<void(const ZVGameInfo& game, bool openDetailOnly, bool forceChooser,
                       GamePageHooks::Choice done)>
        chooseZoneAndNode;
    // A modal question with cancel and proceed; proceed runs the action.
    std::function<void(const QString& content, std::function<void()> proceed)> confirm;
    std::function<void(const QString& text, const QString& icon)> showToast;
};

class AccGameUtil {
  public:
    explicit AccGameUtil(AccGameEnvironment environment) : m_env(std::move(environment)) {}
    // The page is made with pageHooks(), so it comes in after.
    void setPage(GameAccDetailView* page) { m_env.page = page; }

    void accelerateGame(const ZVGameInfo& game, bool openDetailOnly, const std::optional<GameZoneInfo>& zone,
                        const std::optional<ZVNodeInfoModel>& node);
    void showDetail(const ZVGameInfo& game, bool openDetailOnly, const std::optional<GameZoneInfo>& zone,
                    const std::optional<ZVNodeInfoModel>& node);
    void reloadMyGameList();

    // The hooks the page needs for its own accelerate and chooser actions.
    GamePageHooks pageHooks();

  private:
    void saveThen(const ZVGameInfo& game, std::function<void()> next);
    void chooseThenShow(const ZVGameInfo& game, bool openDetailOnly);
    void showOrChoose(const ZVGameInfo& game, bool openDetailOnly, const AccelerateEntry& entry);

    AccGameEnvironment m_env;
};
