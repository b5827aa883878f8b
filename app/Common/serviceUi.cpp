#include "Common/serviceUi.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Common/kwToastView.h"
#include "services/appServices.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/net/networkManager.h"

void ServiceUi::install(const AppServices& services) {
    // No icon, white text, the toast's default view, 2 s.
    NetworkManager::setToastHandler([](const QString& text) { KWToastView::show(text); });
    if (services.helper != nullptr) {
        services.helper->setPasteboardWriter(
            [](const QString& text) { QGuiApplication::clipboard()->setText(text); });
    }
}
