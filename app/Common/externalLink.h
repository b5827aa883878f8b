// Opens addresses from the service (download, contact, web site, privacy
// page) in the default browser, only when isOpenableAddress allows them.
#pragma once

#include <QString>

class ZVUserManager;

namespace trimbly {

// Answers whether the address was handed to the browser.
bool openExternalAddress(const QString& address);
// The contact page, with the signed-in member's e-mail and name.
bool openContactPage(const ZVUserManager& users);

}  // namespace trimbly
