/*
 * Wires one game page to the acceleration, the main window and the catalogue pages. The
 * constructor builds the entry util, makes the page from its hooks, puts the content view into it
 * and then follows the signals of the page and the acceleration. The catalogue actions lead back
 * into the util with the chosen game. The main window is looked up again at each use, so this host
 * can be made before it. hostIn() has to fill the window services before AppWindows is made, as
 * that takes them by value.
 */
#include "Main/gamePageHost.h"

#include <QTimer>

#include "Common/gameImageLoader.h"
#include "Common/kwToastView.h"
#include "Main/Content/contentImageLoaderSource.h"
#include "Main/Content/gameOperateContentView.h"
#include "Main/Content/zvRouterManager.h"
#include "Main/GameList/accGamesListViewController.h"
#include "Main/GameStore/zvAllGameRootViewController.h"
#include "Main/Home/mainViewController.h"
#include "Main/Search/zvSearchResultViewController.h"
#include "Main/Search/zvSubmitGameWindowController.h"
#include "Main/mainText.h"
#include "services/acceleration/accelerationController.h"
#include "services/common/alertPresenter.h"

namespace trimbly {

namespace {

// The my-games page hides its lists this long after the game page came in,
// once the slide has covered them.
constexpr int kHideListsDelayMs = 300;

}  // namespace

GamePageHost::GamePageHost(GamePageHostServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    // The acceleration and the kit's clock are dereferenced below, so both must be set. The
    // assertion speaks up in debug builds only.
    Q_ASSERT(m_services.acceleration);
    // The util comes before the page: the page is built with the util's hooks and is then handed
    // back to it through setPage().
    m_util = std::make_unique<AccGameUtil>(environment());

    GamePageHooks hooks = m_util->pageHooks();
    // Every show of a game fills the page's banner and news afresh: the
    // service has none for it, so both are emptied and nothing is asked.
    hooks.reloadOperateContent = [this] {
        // The content view does not exist yet when this hook is made. The member is read at each
        // call, so the hook works from the moment the view is there and does nothing once it is
        // gone.
        if (m_content) {
            m_content->loadOperateData(
                {EOperateDataType::banner, EOperateDataType::news, EOperateDataType::notice});
        }
    };
    // Without kit images this source stays empty, the content view is made with the empty source,
    // and loadImage keeps whatever pageHooks() gave it.
    ContentImageSource pictures;
    if (m_services.kit.images) {
        pictures = contentImageSourceFrom(*m_services.kit.images);
        hooks.loadImage = [pictures](const QString& url, QObject* context,
                                     std::function<void(const QPixmap&)> done) {
            pictures(QUrl(url), context, [done](const QPixmap& picture) {
                // A null picture is swallowed: done is not called, so a caller must not wait for
                // an answer to every request.
                if (!picture.isNull()) {
                    done(picture);
                }
            });
        };
    }
    hooks.reportClick = m_services.reportClick;
    m_page = new GameAccDetailView(*m_services.acceleration, m_services.kit, hooks);
    // The explicit hide keeps Qt from showing the page together with a parent it is put into
    // later.
    m_page->hide();
    m_util->setPage(m_page);

    m_content = new GameOperateContentView(*m_services.kit.clock, pictures);
    m_page->setOperateContentView(m_content);
    // The signal connected below reports later changes, so the height the content has now is
    // passed on by hand.
    m_page->setOperateContentHeight(m_content->contentHeight());
    // The page is the context object, so the connection ends with it and the captured pointer is
    // not used after its deletion.
    connect(m_content, &GameOperateContentView::contentHeightChanged, m_page,
            [page = m_page](int height) { page->setOperateContentHeight(height); });
    if (m_services.openInAppPage) {
        ZVRouterManager::setOpenInAppPage(m_services.openInAppPage);
    }
    followPage();
}

// If a parent widget has already deleted the page, the QPointer is null and the delete does
// nothing.
GamePageHost::~GamePageHost() {
    // The page may live in the main window by now; it goes before the
    // services it was made with.
    delete m_page.data();
}

AccGameEnvironment GamePageHost::environment() {
    AccGameEnvironment env;
    env.acceleration = m_services.acceleration;
    env.isSignedIn = m_services.isSignedIn;
    env.showLoginWindow = m_services.showLogin;
    auto mainView = m_services.mainView;
    env.selectMainTab = [mainView](int index) {
        if (MainViewController* main = mainView ? mainView() : nullptr) {
            main->selectMainTab(index);
        }
    };
    // This gives null until the main window exists, so whoever asks for the container has to allow
    // for that.
    env.pageContainer = [this] { return myGamesPage(); };
    env.reloadMyGameList = [this] {
        if (auto* list = qobject_cast<AccGamesListViewController*>(myGamesPage())) {
            list->reloadGames();
        }
    };
    env.chooseZoneAndNode = m_services.chooseZoneAndNode;
    AlertPresenter* alerts = m_services.alerts;
    env.confirm = [alerts](const QString& content, std::function<void()> proceed) {
        // With no presenter the question counts as not confirmed: proceed is dropped and the other
        // game is left alone.
        if (!alerts) {
            return;
        }
        AlertRequest request;
        request.message = content;
        request.buttons = {mainText(QStringLiteral("wlm_alert_proceed_title")),
                           mainText(QStringLiteral("wlm_alert_cancel_title"))};
        alerts->open(request, [proceed = std::move(proceed)](int pressed) {
            // The index follows the order of the buttons above: 0 is proceed and 1 is cancel.
            // Anything but 0 ends here without a call.
            if (pressed == 0) {
                proceed();
            }
        });
    };
    env.showToast = [toasts = m_services.kit.toasts](const QString& text, const QString& icon) {
        if (toasts != nullptr) {
            toasts->show(text, icon);
        }
    };
    return env;
}

QWidget* GamePageHost::myGamesPage() const {
    MainViewController* main = m_services.mainView ? m_services.mainView() : nullptr;
    return main ? main->accGamesListVC() : nullptr;
}

ZVSearchResultViewController* GamePageHost::searchResults() const {
    MainViewController* main = m_services.mainView ? m_services.mainView() : nullptr;
    return main ? main->searchResultVC() : nullptr;
}

// Connects the page's showing and dismissal to the lists and the search field, and the
// acceleration's state to the cards. The constructor calls it once, after the page is made; a
// second call would double the connections.
void GamePageHost::followPage() {
    // The my-games lists step aside under the page and come back with its
    // dismissal.
    // The search field sits where the page has its back button: it makes way
    // while the page shows. A game opened from the search results closes them.
    connect(m_page, &GameAccDetailView::shown, this, [this](qint64) {
        if (MainViewController* main = m_services.mainView ? m_services.mainView() : nullptr) {
            if (main->searchView) {
                main->searchView->hide();
            }
            if (ZVSearchResultViewController* results = main->searchResultVC()) {
                results->closeSearch();
            }
        }
        if (auto* list = qobject_cast<AccGamesListViewController*>(myGamesPage())) {
            // The list is the timer's context, so nothing fires if it is deleted first. The page
            // is checked again when the time is up: if it has gone after 200 ms, the timer at 300
            // ms finds it not visible and leaves the lists showing, where an unchecked hide would
            // undo showContent().
            QTimer::singleShot(kHideListsDelayMs, list, [list, page = m_page] {
                if (page && page->isVisible()) {
                    list->hideContent();
                }
            });
        }
    });
    // The search field and the lists come back, but search results closed when the page was shown
    // are not reopened.
    connect(m_page, &GameAccDetailView::dismissed, this, [this] {
        if (MainViewController* main = m_services.mainView ? m_services.mainView() : nullptr) {
            if (main->searchView) {
                main->searchView->show();
            }
        }
        if (auto* list = qobject_cast<AccGamesListViewController*>(myGamesPage())) {
            list->showContent();
        }
    });
    // The cards show the running game and its clock.
    AccelerationController* acceleration = m_services.acceleration;
    connect(acceleration, &AccelerationController::sessionChanged, this,
            [this](EAcceleratorStatus status, qint64 gameId) {
                // Only the on status counts as running; every other status reaches the cards as
                // false, along with the game's id.
                const bool on = status == EAcceleratorStatus::on;
                if (auto* list = qobject_cast<AccGamesListViewController*>(myGamesPage())) {
                    list->acceleratorStatusDidChange(on, gameId);
                }
                if (ZVSearchResultViewController* results = searchResults()) {
                    results->acceleratorStatusDidChange(on, gameId);
                }
            });
    connect(acceleration, &AccelerationController::durationChanged, this,
            [this](const QString& text, double) {
                if (auto* list = qobject_cast<AccGamesListViewController*>(myGamesPage())) {
                    list->acceleratorDurationDidChange(text);
                }
                if (ZVSearchResultViewController* results = searchResults()) {
                    results->acceleratorDurationDidChange(text);
                }
            });
}

// Takes the given actions by copy and replaces three of them, even if they were already set. The
// pages that hold the result may outlive this host, hence the guarded pointer in the actions that
// need it.
CatalogueActions GamePageHost::catalogueActions(CatalogueActions base) {
    QPointer<GamePageHost> self(this);
    base.accelerateGame = [self](const ZVGameInfo& game, bool openDetailOnly) {
        if (self) {
            self->m_util->accelerateGame(game, openDetailOnly, std::nullopt, std::nullopt);
        }
    };
    // This action holds the acceleration itself and not the host, so the acceleration has to
    // outlive the pages that use it.
    base.stopAcceleration = [acceleration = m_services.acceleration] { acceleration->stop(); };
    base.chooseZone = [self](const ZVGameInfo& game) {
        if (!self) {
            return;
        }
        // The flags ask for more than the details (false) and force the chooser open (true). The
        // answer may come much later, so the host is checked again before the game starts with the
        // chosen zone and node. The chooser function must be set, since calling an empty
        // std::function throws.
        self->m_services.chooseZoneAndNode(
            game, false, true, [self, game](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
                if (self) {
                    self->m_util->accelerateGame(game, false, zone, node);
                }
            });
    };
    return base;
}

void GamePageHost::hostIn(AppWindowServices& windows, const CatalogueActions& catalogue) {
    // The actions are made once and copied into the factories, so the three kinds of page behave
    // alike.
    const CatalogueActions actions = catalogueActions(catalogue);
    windows.makeMyGamesPage = [actions](QWidget* parent) -> QWidget* {
        auto* page = new AccGamesListViewController(actions, parent);
        // Hidden explicitly, so the page does not appear with its parent before it is chosen.
        page->hide();
        return page;
    };
    windows.makeGameStorePage = [actions](QWidget* parent) -> QWidget* {
        auto* page = new ZVAllGameRootViewController(actions, parent);
        page->hide();
        return page;
    };
    QPointer<GamePageHost> self(this);
    windows.makeSearchResultPage = [actions, self](QWidget* parent) {
        auto* page = new ZVSearchResultViewController(actions, parent);
        page->showSubmitWindow = [actions, self] {
            if (self) {
                self->showSubmitForm(actions);
            }
        };
        return page;
    };
    windows.dismissGamePage = [self] {
        if (self) {
            self->dismissPage();
        }
    };
}

void GamePageHost::showSubmitForm(const CatalogueActions& actions) {
    // The form keeps the actions of the first call; actions passed in later calls are not used
    // while it exists.
    if (!m_submitForm) {
        m_submitForm = std::make_unique<ZVSubmitGameWindowController>(actions);
    }
    m_submitForm->showSubmitWindow();
}

GameOperateContentView* GamePageHost::contentView() const {
    return m_content;
}

// isHidden() asks about the page's own state. isVisible() is already false under a hidden parent,
// so testing that would skip the dismissal on a tab switch.
void GamePageHost::dismissPage() {
    // The tab switch hides the my-games page first: the page is still in it.
    if (m_page && m_page->parentWidget() && !m_page->isHidden()) {
        m_page->dismiss();
    }
}

}  // namespace trimbly
