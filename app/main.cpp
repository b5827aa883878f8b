#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <memory>

#include "Common/alertWindowPresenter.h"
#include "Common/animationClock.h"
#include "Common/appStyle.h"
#include "Common/gameImageLoader.h"
#include "Common/kwToastView.h"
#include "Common/uiKit.h"

#include "Common/appImage.h"
#include "Common/serviceUi.h"
#include "Main/NodeChoose/zvServerNodeChooseWindowController.h"
#include "Main/UserCenter/jxLogUploadWindowController.h"
#include "Main/WebPage/baseWebViewController.h"
#include "Main/WebPage/zvLoginWindowController.h"
#include "Main/appDelegate.h"
#include "Main/appWindows.h"
#include "Main/gamePageHost.h"
#include "Main/startSequence.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/account/zvUserManager.h"
#include "services/appServices.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/identity/commonTool.h"
#include "services/localisation/jxLocalizationManager.h"
#include "services/report/dataUploadManager.h"
#include "services/store/recordStore.h"
#include "services/update/versionControlManager.h"

int main(int argc, char** argv) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Trimbly");
    QApplication::setOrganizationName("Vorel");

    // --- One instance per user: a second launch brings the first window
    // forward and ends before it opens anything.
    QApplication::setDesktopFileName("com.vorel.Pondrake");
    QApplication::setQuitOnLastWindowClosed(false);
    trimbly::SingleInstance instance(QStringLiteral("com.vorel.Pondrake"));
    if (!instance.claim()) {
        return 0;
    }
    // --- end of the instance check

    // The app's one palette and style sheet, before any window is made.
    trimbly::AppStyle::apply(app);

    // --- Start-up, the windows and the end, in the order AppDelegate keeps:
    // the services (the record store first) are made in its first step, the
    // launch set-up runs on the version reply, and quitting goes through it.
    auto alerts = std::make_shared<trimbly::AlertWindowPresenter>();
    auto services = std::make_shared<AppServices>();
    trimbly::AppDelegate delegate(trimbly::serviceStartSteps(services, RecordStore::defaultPath()),
                                  alerts.get(), &CommonTool::shared());
    delegate.setSingleInstance(&instance);
    delegate.setRelaunchArguments(QCoreApplication::arguments().mid(1));
    delegate.applicationWillFinishLaunching();
    // A quit that does not come through the delegate (the session ending)
    // still closes the store.
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [store = services->recordStore] { store->tearDown(); });
    // What every widget shares: the animation clock, the catalogue's
    // pictures (through the one HTTP client) and the one toast.
    trimbly::AnimationClock clock;
    trimbly::GameImageLoader pictures(*services->network, trimbly::GameImageLoader::defaultDiskCacheDir());
    trimbly::Toasts toasts(clock);
    trimbly::UiKit kit{&clock, &pictures, &toasts};
    // What the services show or hand to the desktop goes through the widgets.
    ServiceUi::install(*services, toasts);
    // The helper manager asks the user through the app's alert window: the
    // presenter opens the alert from the main loop once the manager's call
    // has returned, and hands the answer back.
    services->helper->setAlertPresenter(alerts);
    QApplication::setWindowIcon(QIcon(trimbly::appImage(QStringLiteral("image_app_mark"))));

    trimbly::AppWindowServices windowServices;
    windowServices.users = services->users;
    windowServices.settings = services->settings;
    windowServices.reports = services->reports;
    windowServices.avatars = services->imageDownloader;
    windowServices.kit = kit;
    windowServices.acceleration = services->acceleration;
    windowServices.versions = services->versions;
    windowServices.alerts = alerts.get();
    windowServices.delegate = &delegate;
    // The log upload dialog, made on first use and kept.
    std::unique_ptr<trimbly::JXLogUploadWindowController> logUpload;
    windowServices.openLogUpload = [&logUpload, services, &clock] {
        if (!logUpload) {
            logUpload = std::make_unique<trimbly::JXLogUploadWindowController>(*services->logBook, clock,
                                                                               *services->users);
        }
        trimbly::ZVNoTitleBarBaseWindow* window = logUpload->window();
        window->show();
        window->raise();
    };
    windowServices.signOut = [] { ZVLoginManager::logout(); };
    windowServices.reportClick = [reports = services->reports](const QString& name) {
        reports->reportClickEvent(name);
    };
    windowServices.saveLanguage = [](int index) { JXLocalizationManager::saveLanguage(index); };
    // Sign-in is the service's own page, in the page program.
    WebPageServices pageServices;
    pageServices.users = services->users;
    pageServices.settings = services->settings;
    pageServices.reports = services->reports;
    pageServices.toasts = &toasts;
    ZVLoginWindowController login(pageServices);
    windowServices.showLogin = [&login] { login.showLoginWindow(); };
    // The tabs' pages. What a tile asks of the main window goes through
    // `windowsReady`, set once the windows exist.
    trimbly::AppWindows* windowsReady = nullptr;
    CatalogueActions catalogue;
    catalogue.reports = services->reports;
    catalogue.kit = kit;
    catalogue.selectMainTab = [&windowsReady](int tab) {
        if (windowsReady) {
            windowsReady->mainWindow()->contentViewController()->selectMainTab(tab);
        }
    };
    catalogue.selectedTab = [&windowsReady] {
        return windowsReady
                   ? windowsReady->mainWindow()->contentViewController()->selectedItemIndex().value_or(0)
                   : 0;
    };
    catalogue.isSignedIn = [users = services->users] { return users->isSignedIn(); };
    catalogue.showLogin = windowServices.showLogin;
    // The chooser asks for a sign-in through the same window.
    trimbly::ChooserServices chooser =
        trimbly::ChooserServices::forApp(kit, *services->accelerationControl, services->accelerationState);
    chooser.reportClick = windowServices.reportClick;
    chooser.isSignedIn = catalogue.isSignedIn;
    chooser.signInOpen = [&login] { return login.loginModalSession(); };
    chooser.openSignIn = [&login] { login.showLoginWindow(); };
    // The game page, slid over the my-games page when a card or the page's
    // own entry opens a game; the cards' accelerate, stop and zone go
    // through it.
    trimbly::GamePageHostServices pageHostServices;
    pageHostServices.kit = kit;
    pageHostServices.acceleration = services->accelerationControl;
    pageHostServices.alerts = alerts.get();
    pageHostServices.reportClick = windowServices.reportClick;
    pageHostServices.isSignedIn = catalogue.isSignedIn;
    pageHostServices.showLogin = windowServices.showLogin;
    pageHostServices.chooseZoneAndNode = [chooser](const ZVGameInfo& game, bool openDetailOnly,
                                                   bool forceChooser, GamePageHooks::Choice done) {
        trimbly::ZVServerNodeChooseWindowController::chooseZoneAndNode(
            chooser, game, openDetailOnly, forceChooser,
            [done = std::move(done)](std::optional<GameZoneInfo> zone, std::optional<ZVNodeInfoModel> node) {
                if (zone && node && done) {
                    done(*zone, *node);
                }
            });
    };
    pageHostServices.mainView = [&windowsReady]() -> trimbly::MainViewController* {
        return windowsReady ? windowsReady->mainWindow()->contentViewController() : nullptr;
    };
    // An internal content link opens the service's page in the page program.
    pageHostServices.openInAppPage = [pageServices](const QUrl& address) {
        auto* page = new BaseWebViewController(pageServices);
        page->urlString = address.toString();
        QObject::connect(page, &BaseWebViewController::closed, page, &QObject::deleteLater);
        page->viewDidLoad();
    };
    trimbly::GamePageHost pageHost(pageHostServices);
    pageHost.hostIn(windowServices, catalogue);
    trimbly::AppWindows windows(windowServices);
    windowsReady = &windows;
    delegate.setMainWindow(windows.mainWindow());
    QObject::connect(&instance, &trimbly::SingleInstance::reopenRequested, &delegate,
                     &trimbly::AppDelegate::applicationShouldHandleReopen);
    if (qEnvironmentVariableIsSet("TRIMBLY_REPORT_START")) {
        // The start-up benchmark's mark: the main window's first frame.
        QObject::connect(windows.mainWindow(), &trimbly::MainWindow::firstPaint, [&sinceStart] {
            fprintf(stderr, "trimbly: main window painted %lld ms after main\n",
                    static_cast<long long>(sinceStart.elapsed()));
        });
    }
    windows.mainWindow()->show();
    delegate.applicationDidFinishLaunching();
    // --- end of start-up
    return app.exec();
}
