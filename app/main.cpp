#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "Common/alertWindowPresenter.h"
#include "Common/appStyle.h"

#include "Common/serviceUi.h"
#include "services/appServices.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/nodes/jxMutiServerTunnelCheckManager.h"
#include "services/store/recordStore.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Trimbly");
    QApplication::setOrganizationName("Vorel");

    // The app's one palette and style sheet, before any window is made.
    trimbly::AppStyle::apply(app);

    // --- Services: made here, in start order, before any window; nothing in
    // them waits for the keyring. Screens get `services` (or the few they
    // need) through their constructors.
    const AppServices services = AppServices::create(RecordStore::defaultPath());
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [store = services.recordStore] { store->tearDown(); });
    // What the services show or hand to the desktop goes through the widgets.
    ServiceUi::install(services);
    // --- end of the services block

    // --- The helper manager asks the user through the app's alert window ---
    // The presenter opens the alert from the main loop once the manager's
    // call has returned, and hands the answer back; it lives as long as the app.
    PrivilegedHelperManager::shared().setAlertPresenter(std::make_shared<trimbly::AlertWindowPresenter>());
    // --- end of the helper manager's wiring ---

    QLabel window(QStringLiteral("Trimbly"));
    window.resize(400, 300);
    window.show();
    // The node probe's first sweep belongs to the launch.
    services.nodeProbe->startCheck();
    // After launch (no version check yet): configuration, clock, member refresh.
    QTimer::singleShot(0, [&services] { launchSetup(services); });
    return app.exec();
}
