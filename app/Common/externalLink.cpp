/*
 * Hands web addresses to the desktop's browser once isOpenableAddress() has accepted them; the
 * contact page takes the same path.
 */
#include "Common/externalLink.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QUrl>

#include "services/account/zvUserManager.h"
#include "services/identity/commonTool.h"
#include "services/links/safeAddress.h"

namespace trimbly {

namespace {
Q_LOGGING_CATEGORY(lcLink, "trimbly.link")
}

bool openExternalAddress(const QString& address) {
    // Strict parsing makes a malformed address invalid instead of repairing it.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!isOpenableAddress(url)) {
        // Only the scheme is logged, since a contact address carries member details.
        qCWarning(lcLink).noquote() << "not opening an address that is not https:" << url.scheme();
        return false;
    }
    return QDesktopServices::openUrl(url);
}

bool openContactPage(const ZVUserManager& users) {
    return openExternalAddress(CommonTool::contactPageAddress(users.userInfo(), users.userExpandInfo()));
}

}  // namespace trimbly
