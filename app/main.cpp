#include <QApplication>
#include <QLabel>

#include "Common/appStyle.h"

#include "services/common/appSettings.h"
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

    QLabel window(QStringLiteral("Trimbly"));
    window.resize(400, 300);
    window.show();
    return app.exec();
}
