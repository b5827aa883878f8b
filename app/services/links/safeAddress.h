#pragma once

#include <QUrl>

// Whether an address from the service may be opened in the browser or fetched
// for a picture: https only; plain http only while the setting kAllowHttpLinks
// is on (a test set-up's service). Every other scheme never.
bool isOpenableAddress(const QUrl& address);

// The rule every address from the service meets before anything of the
// desktop sees it: https, a named host and no user information.
bool isHttpsServiceAddress(const QUrl& address);
