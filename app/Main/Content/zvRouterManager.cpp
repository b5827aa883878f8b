/*
 * Turns a redirect type and content into a call to one of two replaceable destinations, the system
 * browser or the in-app page. routeRedirect picks the destination, linkAddress cuts the address
 * out of link forms, and httpsAddress has to accept the address before a destination is called.
 * The destinations are one set shared by the whole program.
 */
#include "Main/Content/zvRouterManager.h"

#include <QDebug>
#include <QDesktopServices>

#include "services/links/safeAddress.h"

namespace trimbly {

namespace {

ZVRouterManager::Destinations desktopDestinations() {
    ZVRouterManager::Destinations destinations;
    destinations.openInSystemBrowser = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return destinations;
}

// The set is built on first use and returned by reference, so the setters change it in place.
ZVRouterManager::Destinations& destinations() {
    static ZVRouterManager::Destinations current = desktopDestinations();
    return current;
}

void openInApp(const QString& address) {
    const QUrl url = ZVRouterManager::httpsAddress(address);
    if (url.isValid() && destinations().openInAppPage) {
        destinations().openInAppPage(url);
    }
}

}  // namespace

void ZVRouterManager::setDestinations(Destinations replacement) {
    // Both members are replaced: one left empty in the replacement switches that route off.
    destinations() = std::move(replacement);
}

void ZVRouterManager::setOpenInAppPage(std::function<void(const QUrl&)> open) {
    destinations().openInAppPage = std::move(open);
}

void ZVRouterManager::resetDestinations() {
    destinations() = desktopDestinations();
}

QUrl ZVRouterManager::httpsAddress(const QString& address) {
    if (address.isEmpty()) {
        return {};
    }
    const QUrl url(address, QUrl::StrictMode);
    // Only web pages on a named host: no file:, no custom schemes, nothing
    // that would start another program on the desktop.
    return isHttpsServiceAddress(url) ? url : QUrl();
}

QString ZVRouterManager::linkAddress(const QString& content) {
    // For "internal_browser?url=X" the pieces are "internal_browser?" and "X", and X is returned.
    // Text without "url=" is a single piece and comes back whole.
    const QStringList pieces = content.split(QStringLiteral("url="));
    return pieces.isEmpty() ? QString() : pieces.last();
}

void ZVRouterManager::routeRedirect(const QString& type, const QString& content) {
    if (content.isEmpty() || type == QLatin1String("NO_REDIRECT")) {
        return;
    }
    if (type == QLatin1String("INTERNAL_WEB")) {
        openInApp(content);
        return;
    }
    if (type == QLatin1String("EXTERNAL_WEB")) {
        openInSystemBrowser(content);
        return;
    }
    // Any type other than the three named above is decided by the content. The in-app marker is
    // tested first, so it wins when both markers occur.
    if (content.contains(QLatin1String("internal_browser"))) {
        openInApp(linkAddress(content));
        return;
    }
    if (content.contains(QLatin1String("external_browser"))) {
        openInSystemBrowser(linkAddress(content));
    }
}

void ZVRouterManager::openInSystemBrowser(const QString& address) {
    const QUrl url = httpsAddress(address);
    if (!url.isValid()) {
        if (!address.isEmpty()) {
            // The log line leaves the refused address out.
            qInfo().noquote() << "redirect: not opened, not an https address";
        }
        return;
    }
    if (destinations().openInSystemBrowser) {
        destinations().openInSystemBrowser(url);
    }
}

RedirectHandler defaultRedirectHandler() {
    // The destinations are looked up at click time, so handlers already given out follow a later
    // setDestinations.
    return [](const QString& type, const QString& content) { ZVRouterManager::routeRedirect(type, content); };
}

}  // namespace trimbly
