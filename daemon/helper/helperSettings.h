#pragma once

#include <string>

namespace zvproxy {

// The daemon's one settings file (JSON). Every path the daemon uses is here so
// that a test can point all of them at a temporary directory.
struct HelperSettings {
    std::string socketPath = "/run/com.vorel.Pondrake.helper/helper.sock";
    std::string containerDir = "/run/group.com.vorel.Pondrake";
    std::string messageDir = "/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage";
    std::string stateDir = "/var/lib/com.vorel.Pondrake.helper/state";
    std::string divertDir = "/var/lib/com.vorel.Pondrake.helper/divert";
    std::string logDir = "/var/log/com.vorel.Pondrake.helper";
    // The engine's root-only directory for its management socket.
    std::string managementDir = "/run/com.vorel.Pondrake.helper/management";
    std::string resolverPath = "/etc/resolv.conf";
    std::string authorisedClient = "/usr/local/bin/Trimbly";
    std::string group = "pondrake";
    double launchCheckSeconds = 5.0;
    double runSliceSeconds = 2.0;
    double quitStopSeconds = 30.0;
    // "engine" (the traffic engine), "none" (every acceleration refused), or
    // an engine a test build of the daemon offers; empty: "engine" when built in.
    std::string engine;
    bool logToStderr = false;
    // Flush the system resolver's cache after a DNS change (when it has one).
    bool flushDnsCache = true;

    // Reads the file over the defaults; false with the reason when it cannot
    // be read or a key has the wrong type. Unknown keys are ignored.
    bool load(const std::string& path, std::string* error);
};

}  // namespace zvproxy
