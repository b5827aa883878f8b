#include "daemon/helper/trafficEngine.h"

#if defined(ZV_HELPER_TRAFFIC_ENGINE)

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "daemon/bridge/objTools.h"
#include "daemon/bridge/systemLog.h"
#include "daemon/client/engineDefaults.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/logger.h"
#include "daemon/divert/divertFiles.h"
#include "daemon/netconf/macDns.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/protect/socketProtect.h"

namespace zvproxy {

namespace {

// The engine's own client, seen through the bridge's interface. On this
// platform the TUN code configures the interface itself, so no tun builder is
// passed.
class TrafficEngineClient : public EngineClient {
  public:
    TrafficEngineClient(const EventCallback& callback, const std::string& managementDir) {
        UploadCallback upload = [callback](UploadEvent& event) {
            EngineEvent e;
            e.mode = event.mode;
            e.eventId = event.eventId;
            e.text = event.text;
            e.code = event.code;
            e.eventName = event.eventName;
            e.code2 = event.code2;
            e.message = event.message;
            callback(e);
        };
        EngineParts parts = defaultEngineParts();
        if (!managementDir.empty()) {
            parts.managementDir = managementDir;
        }
        m_client = std::make_unique<socks5Client>(upload, std::move(parts));
    }
    // The engine's relay and direct sockets must stay off the tunnel's
    // routes. The bridge passes no hook (where the app was first written a
    // socket bound to the uplink's address leaves through it); here that takes
    // binding each socket to the uplink device, so the engine gets the
    // platform's hook, aimed at the interface of the default route as it is
    // before the tunnel comes up.
    bool start(const std::string& config, const ProtectCallback& protect) override {
        ProtectCallback hook = protect;
        if (!hook) {
            const std::string uplink = default_route_interface();
            if (!uplink.empty()) {
                socket_protector().set_interface(uplink);
            }
            hook = make_protect_hook();
        }
        return m_client->start(config, nullptr, hook);
    }
    void stop() override { m_client->stop(); }
    void initial(const LogCallback& log) override { m_client->initial(log); }
    bool pause() override { return m_client->pause(); }
    bool resume(const std::string& localAddress) override { return m_client->resume(localAddress); }
    bool startDivert(const std::string& config) override { return m_client->startDivert(config); }
    void deInitial() override { m_client->deInitial(); }
    EngineConnectInfo getConnectInfo() override {
        ConnectInfo info = m_client->getConnectInfo();
        return {info.serverAddress, info.vip4, info.vgw4};
    }

  private:
    std::unique_ptr<VpnClientBase> m_client;
};

// Makes a missing directory and its missing parents (0755 for the parents,
// `mode` for the directory itself); an existing one is left as it is.
bool makeDirectory(const std::string& path, mode_t mode, std::string* error) {
    if (path.empty() || path[0] != '/') {
        *error = "\"" + path + "\" is not an absolute path";
        return false;
    }
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string parent = path.substr(0, at);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

}  // namespace

bool configureTrafficEngine(const TrafficEnginePaths& paths, std::string* error) {
    static std::once_flag once;
    static bool configured = false;
    static std::string why;
    std::call_once(once, [&paths] {
        const std::string state = withoutTrailingSlash(paths.stateDir);
        const std::string divert = withoutTrailingSlash(paths.divertDir);
        const std::string logs = withoutTrailingSlash(paths.logDir);
        const std::string management = withoutTrailingSlash(paths.managementDir);
        // The management directory itself is made (0700) and checked by the
        // engine at each run; only its parents are made here.
        const std::string managementParent = management.substr(0, management.rfind('/'));
        if (!makeDirectory(state, 0700, &why) || !makeDirectory(divert, 0700, &why) ||
            (!management.empty() && !managementParent.empty() &&
             !makeDirectory(managementParent, 0755, &why))) {
            return;
        }
        // Never freed: the engine's objects may use the store until the very end.
        static LinuxDynamicStore store(DynamicStoreSettings{state + "/", paths.resolverPath});
        set_dynamic_store(&store);
        set_dynamic_store_log(
            [](const std::string& line) { SystemLog::writef("wlm-helper: DNS: %s", line.c_str()); });
        divertSettings().stagingDirectory = divert + "/";
        if (!paths.flushDnsCache) {
            dns_purge_settings().command.clear();
        }
        if (!logs.empty() && !Logger::instance().enableFile(logs, Logger::trace, &why, paths.logGroup)) {
            why = "log directory " + logs + ": " + why;
            return;
        }
        configured = true;
    });
    if (!configured) {
        *error = why;
    }
    return configured;
}

CrashRestore restoreSystemAfterCrash() {
    CrashRestore result;
    // Copies that a write killed before its rename left behind.
    if (auto* store = dynamic_cast<LinuxDynamicStore*>(&dynamic_store())) {
        store->remove_stale_temporaries();
        // Which resolver the tunnel's DNS will go to, said once at start.
        result.lines.push_back("DNS: " + store->resolver_manager().description);
    }
    try {
        MacDNS leftover(ObjTools::kEngineStoreClient);
        if (!leftover.crash_state_left()) {
            return result;
        }
        leftover.restore_after_crash();
        if (leftover.crash_state_left()) {
            result.ok = false;
            result.lines.push_back(
                "restoring DNS settings saved by an earlier run failed; kept for the next try" +
                (leftover.last_error().empty() ? std::string() : ": " + leftover.last_error()));
        } else {
            result.restored = true;
            result.lines.push_back("restored DNS settings saved by an earlier run");
        }
    } catch (const std::exception& e) {
        result.ok = false;
        result.lines.push_back(std::string("restoring DNS settings saved by an earlier run failed: ") +
                               e.what());
    }
    return result;
}

EngineFactory trafficEngineFactory(const std::string& managementDir) {
    return [managementDir](const EngineClient::EventCallback& callback) -> std::unique_ptr<EngineClient> {
        return std::make_unique<TrafficEngineClient>(callback, managementDir);
    };
}

}  // namespace zvproxy

#else

namespace zvproxy {

bool configureTrafficEngine(const TrafficEnginePaths&, std::string* error) {
    *error = "the traffic engine is not built into this daemon";
    return false;
}

CrashRestore restoreSystemAfterCrash() {
    return {};
}

EngineFactory trafficEngineFactory(const std::string&) {
    return {};
}

}  // namespace zvproxy

#endif
