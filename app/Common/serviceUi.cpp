/*
 * Connects the network and helper services to the toast and the clipboard, passing over a service
 * that is null.
 */
#include "Common/serviceUi.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Common/kwToastView.h"
#include "services/appServices.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/net/networkManager.h"

void ServiceUi::install(const AppServices& services, trimbly::Toasts& toasts) {
    // No icon, white text, the toast's default view, 2 s.
    static QMetaObject::Connection unauthorized;
    // The static connection outlives the call; dropping it first keeps a second install from
    // showing each text twice.
    QObject::disconnect(unauthorized);
    if (services.network != nullptr) {
        // With the toasts as context, the connection ends when they are destroyed, before the
        // captured reference could dangle.
        unauthorized = QObject::connect(services.network, &NetworkManager::unauthorized, &toasts,
                                        [&toasts](const QString& text) { toasts.show(text); });
    }
    if (services.helper != nullptr) {
        services.helper->setPasteboardWriter(
            [](const QString& text) { QGuiApplication::clipboard()->setText(text); });
    }
}
