#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// The one door from service content to the desktop: an address that came
// from the service (an advertisement, a redirect) opens in the system
// browser only when it is an https address with a host; anything else
// (file:, a custom scheme, plain http, no URL at all) is logged and dropped.
namespace ExternalLink {

// The https address in the text, or an invalid URL.
QUrl httpsUrl(const QString& text);
// Opens it; false (and nothing opened) when it is no https address.
bool openServiceAddress(const QString& text);
// Who opens: the desktop's browser, installed by the screens; tests see
// what would be opened instead. installDefaultOpener sets one only when
// none is set.
void setOpener(std::function<void(const QUrl&)> opener);
void installDefaultOpener(std::function<void(const QUrl&)> opener);

}  // namespace ExternalLink
