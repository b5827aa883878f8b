/*
 * Judges a URL by its scheme, host and user information; the wider check accepts whatever the
 * https rule accepts and only then considers plain http.
 */
#include "services/links/safeAddress.h"

#include "services/common/appSettings.h"

bool isHttpsServiceAddress(const QUrl& address) {
    return address.isValid() && address.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !address.host().isEmpty() && address.userInfo().isEmpty();
}

bool isOpenableAddress(const QUrl& address) {
    if (isHttpsServiceAddress(address)) {
        return true;
    }
    // The https rule may have failed on the scheme alone, so http must meet the other conditions
    // here by itself.
    if (!address.isValid() || address.host().isEmpty() || !address.userInfo().isEmpty()) {
        return false;
    }
    return address.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 &&
           AppSettings::shared().value(QStringLiteral("kAllowHttpLinks"), false).toBool();
}
