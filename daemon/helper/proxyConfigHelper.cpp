/*
 * Serves the daemon's remote calls and decides when the daemon may quit. A connection from the
 * listener is checked against the peer policy, then given a shared table of calls that answer in
 * JSON text, most of them through the manager. The live connections, kept under m_mutex, drive the
 * quit flag: it is raised when the last one ends, when none is there at the launch check, or by a
 * signal. runResume starts the listener and blocks until the flag is seen; helperMain then stops
 * the engine first and the listener after it.
 */
#include "daemon/helper/proxyConfigHelper.h"

#include <rapidjson/document.h>

#include <cerrno>
#include <ctime>

#include "daemon/bridge/secretMask.h"
#include "daemon/bridge/systemLog.h"
#include "daemon/helper/helperInfo.h"
#include "platform/xpc/peerCheck.h"
#ifdef ZV_HELPER_TRAFFIC_ENGINE
#include "platform/netlink/socketOwner.h"
#endif

namespace zvproxy {

namespace {

std::string quoted(const std::string& text) {
    // The value borrows text's bytes instead of copying them, so text must outlive it.
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return jsonText(value, false);
}

std::string objectArg(const rapidjson::Value& args, rapidjson::SizeType index) {
    // A call with one argument has Size 1, so index 1 fails the bound and the manager gets an
    // empty text for it.
    if (!args.IsArray() || args.Size() <= index || !args[index].IsObject()) {
        return {};
    }
    return jsonText(args[index], false);
}

}  // namespace

ProxyConfigHelper::ProxyConfigHelper(const HelperSettings& settings, ZVManager& manager, int listenFd)
    : m_settings(settings), m_manager(manager) {
    // The table is made before the listener because the accept callback hands it to each admitted
    // connection.
    m_interface = makeInterface();
    m_listener = std::make_unique<xpc::Listener>(
        listenFd, [this](const std::shared_ptr<xpc::Connection>& c) { return shouldAcceptNewConnection(c); },
        xpc::ListenerLimits{},
        [](const xpc::Connection& c, const std::string& why) {
            SystemLog::writef("wlm-helper: closing the connection of pid %d: %s",
                              static_cast<int>(c.peer().pid), why.c_str());
        });
}

ProxyConfigHelper::~ProxyConfigHelper() {
    // helperMain has already stopped the listener by the time this runs, so its stop has to bear a
    // second call.
    stopListening();
}

void ProxyConfigHelper::stopListening() {
    if (m_listener) {
        m_listener->stop();
    }
}

size_t ProxyConfigHelper::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

std::string ProxyConfigHelper::infoDictionaryText() {
    rapidjson::Document info(rapidjson::kObjectType);
    auto& a = info.GetAllocator();
    info.AddMember("CFBundleIdentifier", rapidjson::StringRef(kHelperIdentifier), a);
    info.AddMember("CFBundleInfoDictionaryVersion", "1.0", a);
    info.AddMember("CFBundleName", rapidjson::StringRef(kHelperIdentifier), a);
    info.AddMember("CFBundleShortVersionString", rapidjson::StringRef(kHelperShortVersion), a);
    info.AddMember("CFBundleVersion", rapidjson::StringRef(kHelperBundleVersion), a);
    return jsonText(info, false);
}

// Turns stored JSON text into a reply that is either an object or null: "idle" becomes
// {"message":"idle"}, {"status":2} is passed on as an object, and a number, an array or broken
// JSON becomes null.
std::string ProxyConfigHelper::messageReply(const std::optional<std::string>& archive) {
    if (!archive) {
        return "null";
    }
    rapidjson::Document doc;
    doc.Parse(archive->c_str(), archive->size());
    if (doc.HasParseError()) {
        return "null";
    }
    if (doc.IsString()) {
        rapidjson::Document wrapped(rapidjson::kObjectType);
        wrapped.AddMember("message", rapidjson::Value(doc.GetString(), wrapped.GetAllocator()),
                          wrapped.GetAllocator());
        return jsonText(wrapped, false);
    }
    if (doc.IsObject()) {
        return jsonText(doc, false);
    }
    return "null";
}

std::shared_ptr<const xpc::ExportedInterface> ProxyConfigHelper::makeInterface() {
    auto interface = std::make_shared<xpc::ExportedInterface>();
    (*interface)["getVersion:"] = [](const rapidjson::Value&, const xpc::Reply& reply) {
        reply(quoted(kHelperShortVersion));
        SystemLog::writef("wlm-helper:getVersion:%s", infoDictionaryText().c_str());
    };
    (*interface)["getVpnGw4Address:"] = [this](const rapidjson::Value&, const xpc::Reply& reply) {
        reply(quoted(m_manager.getVpnGw4Address()));
    };
    (*interface)["startConfig:cn2:reply:"] = [this](const rapidjson::Value& args, const xpc::Reply& reply) {
        m_manager.connectWithConfig(objectArg(args, 0), objectArg(args, 1));
        reply(quoted("start"));
    };
    (*interface)["disconnect:"] = [this](const rapidjson::Value&, const xpc::Reply& reply) {
        m_manager.disconnect();
        reply(quoted("disconnect"));
    };
    (*interface)["getMessage:reply:"] = [this](const rapidjson::Value& args, const xpc::Reply& reply) {
        std::optional<std::string> archive;
        if (args.IsArray() && args.Size() >= 1 && args[0].IsString()) {
            archive = m_manager.getMessageObj(args[0].GetString());
        }
        // Nothing stored answers null rather than leaving the call pending.
        reply(messageReply(archive));
    };
    return interface;
}

// Admits or refuses one peer. Nothing is attached or counted until the check has passed, so a
// refused peer is given no interface and has no effect on the quit flag.
bool ProxyConfigHelper::shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection) {
    xpc::PeerPolicy policy{m_settings.authorisedClient, m_settings.group};
    xpc::PeerDecision decision = xpc::checkPeer(connection->peer(), policy);
    if (!decision.admitted) {
        SystemLog::writef("wlm-helper: refused connection from pid %d uid %u: %s",
                          static_cast<int>(connection->peer().pid),
                          static_cast<unsigned>(connection->peer().uid), decision.reason.c_str());
        return false;
    }
#ifdef ZV_HELPER_TRAFFIC_ENGINE
    // The app's user may also drive the engine's local listeners (divert
    // commands, rpc and redirect flows): the one user besides root that
    // they serve is the one admitted here, by its connection's credentials.
    if (connection->peer().uid != 0) {
        setAuthorisedLocalPeer(static_cast<uint32_t>(connection->peer().uid));
    }
#endif
    connection->setExportedInterface(m_interface);
    // key only identifies the entry in m_connections and is not dereferenced; capturing the
    // shared_ptr instead would let the connection's own handler keep the connection alive.
    xpc::Connection* key = connection.get();
    const int peerPid = static_cast<int>(connection->peer().pid);
    connection->setRefusalHandler([peerPid](const std::string& why) {
        SystemLog::writef("wlm-helper: closing the connection of pid %d: %s", peerPid, why.c_str());
    });
    connection->setInvalidationHandler([this, key] {
        bool empty = false;
        {
            // Emptiness is read under the same lock as the erase, so that of two connections
            // ending together the later one finds none left.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.erase(key);
            empty = m_connections.empty();
        }
        if (empty) {
            m_shouldQuit = true;
            SystemLog::write("wlm-helper: invalidationHandler shouldQuit");
        }
        SystemLog::write("wlm-helper: invalidationHandler");
    });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.insert(key);
    }
    SystemLog::writef("wlm-helper:shouldAcceptNewConnection:%s", connection->debugDescription().c_str());
    return true;
}

// Covers a start that no client followed up: with no connection there is none whose end could
// raise the flag, and the daemon would wait on for a signal.
void ProxyConfigHelper::connectionCheckOnLaunch() {
    SystemLog::write("wlm-helper: connectionCheckOnLaunch func");
    if (connectionCount() == 0) {
        SystemLog::write("wlm-helper: connectionCheckOnLaunch shouldQuit");
        m_shouldQuit = true;
    }
}

// Waits in slices and looks at the quit flag between them, so a flag raised by a handler takes
// effect when the slice ends. With the defaults of 5 s and 2 s, slices end near 2, 4 and 6 s: the
// third wakes at 5 s for the launch check, and a daemon without a connection returns at about 6 s.
// The quitSignals must be blocked beforehand, as helperMain does; with a null pointer only the
// flag ends the wait.
void ProxyConfigHelper::runResume(const sigset_t* quitSignals) {
    using Clock = std::chrono::steady_clock;
    SystemLog::write("wlm-helper: runResume func");
    m_listener->resume();
    auto launchCheck = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(m_settings.launchCheckSeconds));
    bool launchCheckDone = false;
    auto slice = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(m_settings.runSliceSeconds));
    if (m_shouldQuit) {
        return;
    }
    SystemLog::write("wlm-helper: runResume func 22222");
    for (;;) {
        auto sliceEnd = Clock::now() + slice;
        bool signalled = false;
        for (;;) {
            auto now = Clock::now();
            if (!launchCheckDone && now >= launchCheck) {
                launchCheckDone = true;
                connectionCheckOnLaunch();
            }
            if (now >= sliceEnd) {
                break;
            }
            auto until = launchCheckDone ? sliceEnd : std::min(sliceEnd, launchCheck);
            // Both possible ends lie after now at this point, so the wait is positive; 1.5 s is
            // split into 1 s and 500000000 ns.
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
            struct timespec ts {
                static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)
            };
            if (quitSignals != nullptr) {
                // A timeout or an interrupted wait gives -1, and the loop works out the remaining
                // time afresh; a signal ends the slice at once instead of running it out.
                int sig = sigtimedwait(quitSignals, nullptr, &ts);
                if (sig > 0) {
                    SystemLog::writef("wlm-helper: signal %d, quitting", sig);
                    m_shouldQuit = true;
                    signalled = true;
                    break;
                }
            } else {
                nanosleep(&ts, nullptr);
            }
        }
        if (m_shouldQuit || signalled) {
            return;
        }
        SystemLog::write("wlm-helper: runResume func 22222");
    }
}

}  // namespace zvproxy
