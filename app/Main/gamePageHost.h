// The game page as the main window hosts it: one page, made with the window,
// sliding in over the my-games page when a game is opened and out again when
// it is closed or the store tab is chosen; the accelerate entry every list
// goes through, with the app's sign-in window, chooser, alert and toast; the
// banner and news content of the shown game; and the catalogue pages' game
// actions. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>

#include "Main/GameAccDetail/accGameUtil.h"
#include "Main/GameList/catalogueActions.h"
#include "Main/appWindows.h"

class AlertPresenter;
class AccelerationController;
class ZVSearchResultViewController;
class ZVSubmitGameWindowController;

namespace trimbly {

class GameOperateContentView;
class MainViewController;

struct GamePageHostServices {
    // The kit: the content area's clock, the pictures (none: letters only),
    // the entry's toasts.
    UiKit kit;
    // The acceleration the page, the cards and the chooser follow and steer.
    AccelerationController* acceleration = nullptr;
    // The question about another running game (asynchronous).
    AlertPresenter* alerts = nullptr;
    // The click reports of the page's controls.
    std::function<void(const QString& clickName)> reportClick;
    std::function<bool()> isSignedIn;
    std::function<void()> showLogin;
    // The main window's content, once the window exists.
    std::function<MainViewController*()> mainView;
    // The zone and node chooser.
    std::function<void(const ZVGameInfo& game, bool openDetailOnly, bool forceChooser,
                       GamePageHooks::Choice done)>
        chooseZoneAndNode;
    // A service page inside the app (an internal content link); empty: none.
    std::function<void(const QUrl&)> openInAppPage;
};

class GamePageHost : public QObject {
    Q_OBJECT
  public:
    explicit GamePageHost(GamePageHostServices services, QObject* parent = nullptr);
    ~GamePageHost() override;

    // The catalogue's actions with the game entry, the stop and the zone
    // chooser filled in (the rest as given).
    CatalogueActions catalogueActions(CatalogueActions base);
    // What the main window calls when the store tab replaces the page.
    void dismissPage();
    // Gives the main window its tab pages (my games, the store) and the search
    // results with these catalogue actions and the game actions of this host,
    // and the page's dismissal for the store tab.
    void hostIn(AppWindowServices& windows, const CatalogueActions& catalogue);

    GameAccDetailView* page() const { return m_page; }
    AccGameUtil& entry() { return *m_util; }
    GameOperateContentView* contentView() const;

  private:
    AccGameEnvironment environment();
    QWidget* myGamesPage() const;
    ZVSearchResultViewController* searchResults() const;
    void followPage();
    void showSubmitForm(const CatalogueActions& actions);

    GamePageHostServices m_services;
    std::unique_ptr<AccGameUtil> m_util;
    QPointer<GameAccDetailView> m_page;
    QPointer<GameOperateContentView> m_content;
    // The game submission form the search results open, made on first use.
    std::unique_ptr<ZVSubmitGameWindowController> m_submitForm;
};

}  // namespace trimbly
