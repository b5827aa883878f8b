#include "daemon/helper/helperMain.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon/bridge/delayedQueue.h"
#include "daemon/bridge/networkWatch.h"
#include "daemon/bridge/objTools.h"
#include "daemon/bridge/systemLog.h"
#include "daemon/bridge/zvManager.h"
#include "daemon/bridge/zvVPNAdapter.h"
#include "daemon/helper/engineFactory.h"
#include "daemon/helper/helperInfo.h"
#include "daemon/helper/helperSettings.h"
#include "daemon/helper/proxyConfigHelper.h"
#include "daemon/helper/trafficEngine.h"
#include "platform/launchd/descriptorLimit.h"
#include "platform/launchd/socketActivation.h"
#include "platform/notify/messageChannel.h"

namespace zvproxy {

namespace {

// The embedded information list (see helperInfo.h); read from the file, never
// by the daemon itself.
[[gnu::used, gnu::section(ZV_HELPER_INFO_SECTION)]] const char kInfoList[] =
    "{\"CFBundleIdentifier\":\"" ZV_HELPER_IDENTIFIER
    "\",\"CFBundleShortVersionString\":\"" ZV_HELPER_SHORT_VERSION
    "\",\"CFBundleVersion\":\"" ZV_HELPER_BUNDLE_VERSION "\"}";

void settleStaleStatus(const HelperSettings& settings) {
    MessageChannel channel(settings.messageDir, settings.group);
    const std::optional<std::string> stored = channel.read(kAccStatusChangeMessageNotification);
    if (!stored || stored->find("\"status\":2") != std::string::npos) {
        return;
    }
    const std::string idle = R"({"status":2,"eventName":"IDLE"})";
    if (channel.write(kAccStatusChangeMessageNotification, idle)) {
        SystemLog::writef("wlm-helper: stale status %s replaced by %s", stored->c_str(), idle.c_str());
    }
}

}  // namespace

int helperMain(int argc, char** argv, const EngineChoices& extraEngines) {
    std::string settingsPath = "/etc/com.vorel.Pondrake.helper/helper.json";
    bool settingsGiven = false;
    bool restoreOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--settings") == 0 && i + 1 < argc) {
            settingsPath = argv[++i];
            settingsGiven = true;
        } else if (strcmp(argv[i], "--restore") == 0) {
            restoreOnly = true;
        } else {
            fprintf(stderr, "usage: %s [--settings FILE] [--restore]\n", argv[0]);
            return 2;
        }
    }
    HelperSettings settings;
    std::string error;
    if (!settings.load(settingsPath, &error) && settingsGiven) {
        fprintf(stderr, "com.vorel.Pondrake.helper: %s\n", error.c_str());
        return 1;
    }
    SystemLog::open(settings.logToStderr);
    // Every flow holds a socket: the default soft limit is far too low.
    SystemLog::writef("wlm-helper: descriptor limit %llu",
                      static_cast<unsigned long long>(raiseDescriptorLimit()));

    // The quit signals are taken by the main loop only, so that a stop of the
    // service still stops the engine and reverts the system first.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string engineName;
    EngineFactory factory = makeEngineFactory(settings, extraEngines, &engineName, &error);
    if (!factory) {
        SystemLog::writef("wlm-helper: %s", error.c_str());
        return 1;
    }
    // A run that ended without its revert (the daemon was killed, the machine
    // lost power) left the user's DNS pointing into a tunnel that is gone:
    // put it back before anything else, not only at the next acceleration.
    bool restored = true;
    if (engineName == "engine") {
        const CrashRestore restore = restoreSystemAfterCrash();
        for (const std::string& line : restore.lines) {
            SystemLog::writef("wlm-helper: %s", line.c_str());
        }
        restored = restore.ok;
    }
    // No run is on at the daemon's start: a status that a killed run left
    // ("connecting", "disconnecting", "connected") is stale.
    settleStaleStatus(settings);
    if (restoreOnly) {
        return restored ? 0 : 1;
    }
    HelperListener listener = takeHelperListener(settings.socketPath, settings.group);
    if (listener.fd < 0) {
        SystemLog::writef("wlm-helper: no listening socket: %s", listener.error.c_str());
        return 1;
    }
    SystemLog::writef("wlm-helper: listening on %s (%s), engine %s",
                      listener.activated ? "the activated socket" : settings.socketPath.c_str(),
                      listener.activated ? "socket activation" : "bound here", engineName.c_str());

    MessageChannel channel(settings.messageDir, settings.group);
    // Only the traffic engine saves prior DNS values in the state directory.
    ObjTools network(ObjTools::Settings{settings.resolverPath, "/sys/class/net",
                                        engineName == "engine" ? settings.stateDir : std::string()});
    DelayedQueue mainQueue;
    NetlinkNetworkWatch watch;
    ZVVPNAdapter adapter(factory);
    ZVManager manager(ZVManager::Parts{&channel, &adapter, &network, &mainQueue, &watch});
    adapter.setListener(&manager);
    {
        ProxyConfigHelper helper(settings, manager, listener.fd);
        helper.runResume(&quitSignals);
        // The engine never outlives the daemon: stop it, with every system
        // change reverted, before the process ends.
        auto timeout = std::chrono::milliseconds(static_cast<long>(settings.quitStopSeconds * 1000));
        if (!manager.stopEngineBeforeQuit(timeout)) {
            SystemLog::write("wlm-helper: the engine has not stopped yet; waiting for it");
            adapter.waitEngineIdle(std::chrono::hours(24 * 365));
        }
        helper.stopListening();
    }
    watch.stop();
    mainQueue.stop();
    SystemLog::write("wlm-helper: main func");
    return 0;
}

}  // namespace zvproxy
