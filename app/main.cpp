#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>

#include "Common/alertWindowPresenter.h"
#include "Main/UserCenter/jxLogUploadWindowController.h"
#include "Main/appDelegate.h"
#include "Main/appWindows.h"
#include "Main/mainImages.h"
#include "Main/startSequence.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/account/zvUserManager.h"
#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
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
    QApplication::setDesktopFileName("com.vorel.Pondrake");
    QApplication::setQuitOnLastWindowClosed(false);

    // --- One instance: a second launch brings the first window forward ---
    trimbly::SingleInstance instance(QStringLiteral("com.vorel.Pondrake"));
    if (!instance.claim()) {
        return 0;
    }
    AppSettings::shared();

    // --- The helper manager asks the user through the app's alert window ---
    // The presenter opens the alert from the main loop once the manager's
    // call has returned, and hands the answer back; it lives as long as the app.
    auto alerts = std::make_shared<trimbly::AlertWindowPresenter>();
    PrivilegedHelperManager::shared().setAlertPresenter(alerts);
    // --- end of the helper manager's wiring ---

    // --- Start-up, the windows and the end, in the order AppDelegate keeps ---
    trimbly::AppDelegate delegate(trimbly::serviceStartSteps(RecordStore::defaultPath()), alerts.get());
    delegate.setSingleInstance(&instance);
    delegate.setRelaunchArguments(QCoreApplication::arguments().mid(1));
    delegate.applicationWillFinishLaunching();
    QApplication::setWindowIcon(QIcon(trimbly::mainImage(QStringLiteral("image_app_mark"))));

    trimbly::AppWindowServices windowServices;
    windowServices.users = &ZVUserManager::shared();
    windowServices.acceleration = &AcceleratorProcessManager::shared();
    windowServices.versions = &VersionControlManager::shared();
    windowServices.alerts = alerts.get();
    windowServices.delegate = &delegate;
    windowServices.openLogUpload = [] {
        trimbly::ZVNoTitleBarBaseWindow* window = trimbly::JXLogUploadWindowController::shared()->window();
        window->show();
        window->raise();
    };
    windowServices.signOut = [] { ZVLoginManager::logout(); };
    windowServices.reportClick = [](const QString& name) {
        DataUploadManager::shared().reportClickEvent(name);
    };
    windowServices.saveLanguage = [](int index) { JXLocalizationManager::saveLanguage(index); };
    trimbly::AppWindows windows(windowServices);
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
    // --- end of start-up ---
    return app.exec();
}
