#pragma once

// Key-by-key checks of the documents the app hands the engine. Every check
// answers true or false, logs one error line per failed test (the innermost
// first, then each enclosing check's own line), never throws and keeps nothing.

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

#include "daemon/common/clientMode.h"
#include "daemon/proto/controlChannel.pb.h"

namespace zvproxy {

// Start document.
bool checkStartConfig(const std::string& text);
bool checkMultiLinkConfig(const std::string& text);
bool checkRpcConfig(const std::string& text);
bool checkRedirectConfig(const std::string& text);
bool checkMultiNetLinkConfig(const rapidjson::Value& root);
bool checkNetworkSwitchConfig(const rapidjson::Value& root);
bool checkNetworkCheckConfig(const rapidjson::Value& root);

// "tcp", "tls", "udp", "quic" (case counts); anything else logs and gives CCTP_UNSPECIFIED.
ControlChannelProtocol::TransportProtocol parseProtocolType(const std::string& name);

// Divert document and process-divert requests.
bool checkVpnDivertConfig(const std::string& text);
bool checkDivertRuleConfig(const std::string& text);
bool checkDomainNameConfig(const rapidjson::Value& root);
bool checkDnsRoutingConfig(const rapidjson::Value& root);
bool checkOutTagLists(const rapidjson::Value& entry);
bool checkLocalDivertConfig(const std::string& text);
// skipProductLine true: `cn2.product_line` is not required (the divert start passes true).
bool checkCn2DivertConfig(const std::string& text, bool skipProductLine);
bool checkAddProcessDivertConfig(const std::string& text);
bool checkDelProcessDivertConfig(const std::string& text);

}  // namespace zvproxy
