/*
 * Creates the app's windows and wires them to the services. The main window is built at once; the
 * settings and update windows are made when first needed, the latter on signals from
 * VersionControlManager. Closing the main window, relaunching from the settings and quitting from
 * the mandatory update all go through the delegate's requestTerminate, so its question about a
 * running acceleration covers them alike. The callbacks hold plain pointers to the delegate, the
 * acceleration and the version manager, which must stay alive while the windows can call them.
 */
#include "Main/appWindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>

#include "Common/externalLink.h"
#include "Main/appDelegate.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/common/appSettings.h"
#include "services/identity/commonTool.h"
#include "services/update/versionControlManager.h"

namespace trimbly {

MainWindow::MainWindow(MainWindowServices services, std::function<void()> requestQuit)
    : m_requestQuit(std::move(requestQuit)) {
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Trimbly"));
    // The window cannot be resized, so the content is placed by hand at the origin and needs no
    // layout.
    setFixedSize(MainViewController::kWidth, MainViewController::kHeight);
    m_content = new MainViewController(std::move(services), this);
    m_content->move(0, 0);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The window stays until the quit is decided; the delegate ends the app.
    event->ignore();
    // With no callback set, a close request has no effect at all, since the event was already
    // ignored.
    if (m_requestQuit) {
        m_requestQuit();
    }
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Only the first paint is announced. The flag is set before the signal, so a repaint caused by
    // a listener does not announce it again.
    if (!m_painted) {
        m_painted = true;
        emit firstPaint();
    }
}

AppWindows::AppWindows(AppWindowServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    MainWindowServices main;
    main.users = m_services.users;
    main.reports = m_services.reports;
    main.avatars = m_services.avatars;
    main.toasts = m_services.kit.toasts;
    AcceleratorProcessManager* acceleration = m_services.acceleration;
    // Evaluated at each call, so it follows the current state. Either sign counts, the connecting
    // status or the manager's own start flag; without a manager the answer is false.
    main.accelerationStarting = [acceleration] {
        return acceleration && (acceleration->status() == EAcceleratorStatus::connecting ||
                                acceleration->isStartContecting());
    };
    main.showLogin = m_services.showLogin;
    main.openContactPage = [users = m_services.users] {
        if (users != nullptr) {
            openContactPage(*users);
        }
    };
    // The settings window is looked up when the user asks for it, so it is not built during
    // start-up.
    main.showSettings = [this] { settingWindow()->showWindow(); };
    main.openLogUpload = m_services.openLogUpload;
    main.signOut = m_services.signOut;
    main.reportClick = m_services.reportClick;
    main.makeMyGamesPage = m_services.makeMyGamesPage;
    main.makeGameStorePage = m_services.makeGameStorePage;
    main.makeSearchResultPage = m_services.makeSearchResultPage;
    main.dismissGamePage = m_services.dismissGamePage;
    AppDelegate* delegate = m_services.delegate;
    // Without a delegate the application quits directly, with no question and no relaunch.
    m_mainWindow = new MainWindow(std::move(main), [delegate] {
        if (delegate) {
            delegate->requestTerminate();
        } else {
            QCoreApplication::quit();
        }
    });
    if (m_services.versions) {
        connect(m_services.versions, &VersionControlManager::mandatoryUpdateOffered, this,
                &AppWindows::showMandatoryUpdate);
        connect(m_services.versions, &VersionControlManager::optionalUpdateFound, this,
                &AppWindows::showOptionalUpdate);
    }
}

// The windows are created without a parent, so they must be deleted here. Those never opened are
// null, which delete accepts. The main window, made first, goes last.
AppWindows::~AppWindows() {
    delete m_updateWindow;
    delete m_softwareUpdate;
    delete m_settings;
    delete m_mainWindow;
}

// Builds the window on the first call and returns the same one afterwards, so the services and
// addresses it was given then stay in use.
JXSettingWindowController* AppWindows::settingWindow() {
    if (m_settings) {
        return m_settings;
    }
    SettingServices settings;
    settings.alerts = m_services.alerts;
    settings.saveLanguage = m_services.saveLanguage;
    AppDelegate* delegate = m_services.delegate;
    settings.relaunch = [delegate] {
        if (delegate) {
            // Set before the request: while idle, requestTerminate() runs the whole tear-down
            // before it returns, and the flag is read there.
            delegate->setNeedRelaunch(true);
            delegate->requestTerminate();
        }
    };
    VersionControlManager* versions = m_services.versions;
    settings.checkForUpdate = [versions](std::function<void(bool)> done) {
        if (versions) {
            versions->checkClientVersion(true, std::move(done));
        } else {
            // The completion is called even without a version manager, so the settings window is
            // not left waiting for a reply.
            done(false);
        }
    };
    settings.openAddress = [](const QString& address) { openExternalAddress(address); };
    settings.reportClick = m_services.reportClick;
    settings.toasts = m_services.kit.toasts;
    settings.appVersion = CommonTool::appVersion();
    // Without settings both addresses keep their default values.
    if (m_services.settings != nullptr) {
        settings.privacyAddress = m_services.settings->string(QStringLiteral("kWebPageHost")) +
                                  QStringLiteral("/agreement-privacy");
        settings.webSiteAddress = m_services.settings->string(QStringLiteral("kWebSiteAddress"));
    }
    m_settings = new JXSettingWindowController(std::move(settings));
    return m_settings;
}

void AppWindows::showMandatoryUpdate(const AppVersionInfo& info) {
    // A repeated offer shows the existing window again, with the details of the first offer.
    if (m_updateWindow) {
        m_updateWindow->runModal();
        return;
    }
    AppDelegate* delegate = m_services.delegate;
    m_updateWindow = new AppUpdateWindowController(
        info, [](const QString& address) { return openExternalAddress(address); },
        [delegate] {
            // This takes the normal quit path, so a running acceleration still brings up the
            // question first.
            if (delegate) {
                delegate->requestTerminate();
            } else {
                QCoreApplication::quit();
            }
        });
    m_updateWindow->runModal();
}

void AppWindows::showOptionalUpdate(const AppVersionInfo& info, const AppcastItem& release) {
    // Unlike the mandatory window, this one is replaced on each offer, so it shows the latest
    // version and release.
    delete m_softwareUpdate;
    m_softwareUpdate =
        new SoftwareUpdateWindow(info, release, CommonTool::appVersion(),
                                 [](const QString& address) { return openExternalAddress(address); });
    // Shown without blocking, so the user can go on working; raise() puts it above the app's other
    // windows.
    m_softwareUpdate->show();
    m_softwareUpdate->raise();
}

}  // namespace trimbly
