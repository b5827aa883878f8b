// Decides what a click on a banner, notice or news row does, from the item's
// redirect type and redirect content. Only https addresses ever leave the app:
// to the system browser for the external forms, and to the in-app page host
// (when one is connected) for the internal forms. Everything else does nothing.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace trimbly {

class ZVRouterManager {
  public:
    ZVRouterManager() = delete;

    // Where a routed click can go. The browser defaults to the desktop's
    // handler; tests and the app's start may replace either.
    struct Destinations {
        std::function<void(const QUrl&)> openInSystemBrowser;
        // A service page inside the app; unset: internal links do nothing.
        std::function<void(const QUrl&)> openInAppPage;
    };
    static void setDestinations(Destinations destinations);
    // Connects the in-app page host and keeps the browser as it is.
    static void setOpenInAppPage(std::function<void(const QUrl&)> open);
    // Back to the desktop's browser and no in-app page.
    static void resetDestinations();

    static void routeRedirect(const QString& type, const QString& content);
    static void openInSystemBrowser(const QString& address);

    // The address an https-only destination accepts, or an invalid URL.
    static QUrl httpsAddress(const QString& address);
    // The text after the last "url=" of a link form (empty when it ends there).
    static QString linkAddress(const QString& content);
};

// What the content views call on a click: the router unless a test gives
// another.
using RedirectHandler = std::function<void(const QString& type, const QString& content)>;
RedirectHandler defaultRedirectHandler();

}  // namespace trimbly
