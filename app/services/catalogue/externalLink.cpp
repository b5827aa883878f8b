/*
 * Filters addresses found in service content and passes the accepted ones to a single replaceable
 * opener function.
 */
#include "services/catalogue/externalLink.h"

#include <QDebug>

#include "services/links/safeAddress.h"

namespace ExternalLink {
namespace {

std::function<void(const QUrl&)>& opener() {
    // Created on first use, so an opener can be installed at any point of start-up.
    static std::function<void(const QUrl&)> current;
    return current;
}

}  // namespace

QUrl httpsUrl(const QString& text) {
    // Surrounding blanks are forgiven, but strict parsing makes a malformed address invalid
    // instead of repairing it.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return isHttpsServiceAddress(url) ? url : QUrl();
}

bool openServiceAddress(const QString& text) {
    const QUrl url = httpsUrl(text);
    if (!url.isValid()) {
        qWarning().noquote() << "not opening a service address that is no https address:" << text.left(200);
        return false;
    }
    // The return value tells whether the address was accepted; without an opener an accepted
    // address still answers true.
    if (opener()) {
        opener()(url);
    }
    return true;
}

void setOpener(std::function<void(const QUrl&)> open) {
    opener() = std::move(open);
}

void installDefaultOpener(std::function<void(const QUrl&)> open) {
    if (!opener()) {
        opener() = std::move(open);
    }
}

}  // namespace ExternalLink
