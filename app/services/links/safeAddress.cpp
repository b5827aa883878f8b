#include "services/links/safeAddress.h"

#include "services/common/appSettings.h"

bool isOpenableAddress(const QUrl& address) {
    if (!address.isValid() || address.host().isEmpty()) {
        return false;
    }
    const QString scheme = address.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    return scheme == QLatin1String("http") &&
           AppSettings::shared().value(QStringLiteral("kAllowHttpLinks"), false).toBool();
}
