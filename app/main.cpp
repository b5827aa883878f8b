#include <QApplication>
#include <QLabel>

#include "Common/alertWindowPresenter.h"
#include "Common/appStyle.h"

#include "services/common/appSettings.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/logbook/zvMacLogManager.h"
#include "services/store/recordStore.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Trimbly");
    QApplication::setOrganizationName("Vorel");
    AppSettings::shared();

    // The app's one palette and style sheet, before any window is made.
    trimbly::AppStyle::apply(app);

    // The record store is there before any window; the normal log book holds
    // only the lines of this run.
    RecordStore& store = RecordStore::shared();
    if (store.setUp(RecordStore::defaultPath())) {
        store.saveBlocking([](RecordContext& c) { ZVMacLogManager::deleteLogs(ZVMacLogType::normal, c); });
    } else {
        qWarning("Trimbly: the record store %s could not be opened; nothing is kept this run",
                 qUtf8Printable(RecordStore::defaultPath()));
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&store] { store.tearDown(); });

    // --- The helper manager asks the user through the app's alert window ---
    // The presenter opens the alert from the main loop once the manager's
    // call has returned, and hands the answer back; it lives as long as the app.
    PrivilegedHelperManager::shared().setAlertPresenter(std::make_shared<trimbly::AlertWindowPresenter>());
    // --- end of the helper manager's wiring ---

    QLabel window(QStringLiteral("Trimbly"));
    window.resize(400, 300);
    window.show();
    return app.exec();
}
