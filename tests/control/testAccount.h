#pragma once

// The account the namespace tests give the test relay node's control side, and the engine's settings
// that log in with it.

#include "daemon/common/clientConfigure.h"

namespace zvtest {

// The name the control side knows the account by: user&clientType&gameId&sn.
inline constexpr const char* kTestAccount = "player&3&1001&sn1";
inline constexpr const char* kTestSecret = "secret";

// The engine logs in as the test account, with password authentication.
inline void useTestAccount(zvproxy::ClientConfigure& c) {
    c.username = "player";
    c.password = kTestSecret;
    c.sn = "sn1";
    c.clientType = 3;
    c.gameId = 1001;
    c.authType = 4;
}

}  // namespace zvtest
