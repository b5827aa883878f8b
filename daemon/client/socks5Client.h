#pragma once

#include <string>

namespace zvproxy {

class ClientConfigure;

// The engine client. So far it holds only its start-document readers, which
// use none of its state and write the process-wide ClientConfigure.
class socks5Client {
  public:
    // Copies a start document that checkStartConfig accepted into
    // ClientConfigure, starting from the settings' defaults so that nothing of
    // an earlier start survives. Always answers true.
    static bool parseStartConfig(const std::string& text);

    // Relay node paths.
    // serverPorts := 2080, 7025, 9999, 2099.
    static void setDefaultPortList();
    // networkDetectionConfig := {"nodeAddress": server.address, "multiNetLink": <copy or null>}.
    static void parseMultiNetLink(const std::string& text);
    // Appends multiLink to hopPaths; the lowest-delay candidate becomes
    // serverAddress and may give serverPorts.
    static void parseMultiLink(const std::string& text);
    // Appends multiAreaLinks to areaLinks.
    static void parseMultiAreaLinks(const std::string& text);

    // Older start layout.
    // vip4 and vip4Gw from vip4Address.vip4 / vip4Gw, both or neither.
    static void parseVip4Address(const std::string& text);
    // "<username>&<client_type>&<game_id>&<sn>".
    static std::string buildClientInfo(const std::string& text);

    // The same defaults as a freshly built settings object, for every field a
    // start fills (resetToDefaults keeps a few across a stop on purpose).
    static void startFromDefaults(ClientConfigure& settings);
};

}  // namespace zvproxy
