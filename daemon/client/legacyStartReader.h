#pragma once

#include <string>

namespace zvproxy {

// Readers of the older start layout (customProfile, top-level product_line,
// serverid and select_zone_flag, vip4Address). They write ClientConfigure.

// superProxy group of customProfile.zvproxy_game_config and vip4Address; true
// when the domains array was found and the values were copied.
bool checkGameConfig(const std::string& text);
// product_line.type/version, then serverid and select_zone_flag; true when both
// were copied.
bool parseProductLine(const std::string& text);

}  // namespace zvproxy
