#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "Common/serviceUi.h"
#include "services/appServices.h"
#include "services/store/recordStore.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Trimbly");
    QApplication::setOrganizationName("Vorel");

    // --- Services: made here, in start order, before any window; nothing in
    // them waits for the keyring. Screens get `services` (or the few they
    // need) through their constructors.
    const AppServices services = AppServices::create(RecordStore::defaultPath());
    QObject::connect(&app, &QCoreApplication::aboutToQuit,
                     [store = services.recordStore] { store->tearDown(); });
    // What the services show or hand to the desktop goes through the widgets.
    ServiceUi::install(services);
    // --- end of the services block

    QLabel window(QStringLiteral("Trimbly"));
    window.resize(400, 300);
    window.show();
    // After launch (no version check yet): configuration, clock, member refresh.
    QTimer::singleShot(0, [&services] { launchSetup(services); });
    return app.exec();
}
