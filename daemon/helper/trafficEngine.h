#pragma once

#include <string>
#include <vector>

#include "daemon/bridge/engineClient.h"

namespace zvproxy {

// Where the traffic engine keeps its files, from the daemon's settings, so
// that a daemon (a test's, say) never shares them with another.
struct TrafficEnginePaths {
    std::string stateDir;       // saved system state, for the revert after a crash
    std::string divertDir;      // the only directory divert files are read from
    std::string logDir;         // the TUN code's log file
    std::string managementDir;  // the root-only directory of the management socket
    std::string resolverPath;   // the resolver file the engine's DNS settings edit
    // Whether a DNS change is followed by flushing the system resolver's cache
    // (resolvectl flush-caches when it exists). A test daemon in a namespace
    // has no cache of its own and must not flush the host's.
    bool flushDnsCache = true;
    // The group that may read the logs besides root (the app's group).
    std::string logGroup;
};

// Points the engine's process-wide settings at the paths (the dynamic store,
// the divert staging directory, the TUN log file) and makes the directories
// that are missing. Once per process, before the first engine. False with the
// reason when the engine is not built in or a directory cannot be used.
bool configureTrafficEngine(const TrafficEnginePaths& paths, std::string* error);

// What restoreSystemAfterCrash did: lines for the log (none when there was
// nothing to restore), and whether what was left is now restored.
struct CrashRestore {
    std::vector<std::string> lines;
    bool restored = false;  // something was left and is put back
    bool ok = true;         // false: something was left and could not be put back
};

// Puts back what a run that ended without its revert (a crash, a kill) left
// changed: the DNS settings the engine saved in the dynamic store, and removes
// the temporary copies of its files a kill left behind.
CrashRestore restoreSystemAfterCrash();

// The traffic engine's client behind the bridge's engine interface, with its
// management socket in managementDir; empty when the engine is not built into
// the daemon.
EngineFactory trafficEngineFactory(const std::string& managementDir = {});

}  // namespace zvproxy
