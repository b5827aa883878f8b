/*
 * Wires the engine to its concrete sessions, data planes, watchers and divert readers by filling
 * one EngineParts with functions. Building the parts creates none of these objects; the engine
 * gets one when it calls the matching function with its io_context and, where needed, its
 * delegate. The stored functions capture nothing, so they work from their arguments and from
 * process-wide objects such as ClientConfigure and RateLimiterManager. Process-wide makers are
 * installed before the first parts are returned, so no session created through them can come
 * earlier.
 */
#include "daemon/client/engineDefaults.h"

#include <boost/shared_ptr.hpp>
#include <mutex>

#include "daemon/divert/divertAppliers.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/lwip/rateLimiter.h"
#include "daemon/management/clientManagement.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/multiAreaHopControlSession.h"
#include "daemon/network/mtuDetection.h"
#include "daemon/network/networkDetectionManager.h"
#include "daemon/network/networkReachableDetection.h"
#include "daemon/network/uplinkWatch.h"
#include "daemon/ping/sessionPingProxyManager.h"
#include "daemon/redirect/redirectManager.h"
#include "daemon/rpc/rpcManager.h"
#include "daemon/session/control/cn2ControlSession.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/localControlSession.h"
#include "daemon/session/control/multiAreaControlSession.h"
#include "daemon/tun_client/tunIO.h"

namespace zvproxy {

namespace {

// The sessions hold their io_context by boost pointer, the engine client by
// std pointer. The boost pointer's deleter keeps the engine's owner alive, so
// whichever lets go last frees the context, exactly once.
Session::IoPtr sessionIo(const EngineParts::Io& io) {
    // The deleter's body is empty on purpose: deleting here would free a context that the std
    // pointer also frees. The captured copy does the work, releasing its share when the boost
    // control block is destroyed. Each call makes a separate control block, and each one holds its
    // own share of the same owner.
    return Session::IoPtr(io.get(), [owner = io](boost::asio::io_context*) {});
}

// The mode of a fail-over session.
constexpr uint32_t kHaProxyMode = 15;

}  // namespace

EngineParts defaultEngineParts() {
    // The control sessions find their path-MTU detector and their ping lines
    // through makers installed once per process.
    static std::once_flag probesOnce;
    // Concurrent callers wait here until the installers have finished. If one throws, the flag
    // stays unset and the next call runs all of them again from the start.
    std::call_once(probesOnce, [] {
        installMtuDetection();
        installPingLines();
        RedirectManager::install();
    });

    EngineParts parts;
    parts.tunnelSession = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                             uint32_t kind, bool hop) -> std::shared_ptr<ControlBase> {
        // A configured hop path logs in through every node of the chain.
        if (hop) {
            auto session = std::make_shared<HopControlSession>(&delegate, sessionIo(io), gameId, kind);
            // The paths are read from the configuration when the session is created, not when the
            // parts are built, so the configuration must be filled in before this call. They are
            // set before the caller sees the session.
            session->setHopPaths(ClientConfigure::instance()->hopPaths);
            return session;
        }
        return std::make_shared<ControlSession>(&delegate, sessionIo(io), gameId, kind);
    };
    parts.localSession = [](const EngineParts::Io& io) -> std::shared_ptr<ControlBase> {
        return std::make_shared<LocalControlSession>(sessionIo(io));
    };
    parts.updateLocalConfig = [](ControlBase& session) {
        // The pointer form of dynamic_cast gives nullptr for any other kind of session, which
        // makes the call a no-op there instead of an exception.
        if (auto* local = dynamic_cast<LocalControlSession*>(&session)) {
            local->updateConfig();
        }
    };
    parts.cn2Session = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                          uint32_t kind) -> std::shared_ptr<ControlBase> {
        return std::make_shared<Cn2ControlSession>(&delegate, sessionIo(io), gameId, kind);
    };
    parts.multiAreaSession = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                                const std::string& area) -> std::shared_ptr<ControlBase> {
        return std::make_shared<MultiAreaControlSession>(&delegate, sessionIo(io), gameId, area);
    };
    parts.areaHopSession = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                              const AreaLink& area) -> std::shared_ptr<ControlBase> {
        auto session =
            std::make_shared<MultiAreaHopControlSession>(&delegate, sessionIo(io), gameId, area.area);
        // Unlike the tunnel's hop session, this one takes its path from the area passed in, so
        // each area can go through its own chain of nodes.
        session->setHopPaths(area.hopPath);
        return session;
    };
    parts.haProxySession = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                              const HaProxyNode& node) -> std::shared_ptr<ControlBase> {
        return std::make_shared<HaProxyControlSession>(&delegate, sessionIo(io), gameId, node.outTag,
                                                       kHaProxyMode);
    };
    parts.multiProcessSession = [](clientSessionDelegator& delegate, const EngineParts::Io& io,
                                   uint32_t gameId) -> std::shared_ptr<ControlBase> {
        return std::make_shared<MultiProcessControlSession>(&delegate, sessionIo(io), gameId);
    };
    // The TUN-mode kinds terminate their flows in the engine's own stack; the
    // divert-mode kind takes them from a local diverting peer over loopback.
    parts.delegator = [](uint32_t kind, const EngineParts::Io& io) -> std::shared_ptr<DataProcessDelegator> {
        // Kind 1 gets the loopback inputs, kinds 0 and 3 get the stack. Any other value, such as
        // 2, yields nullptr, so a caller must test the result before using it.
        if (kind == 1) {
            return std::make_shared<RpcManager>(sessionIo(io));
        }
        if (kind != 0 && kind != 3) {
            return nullptr;
        }
        auto manager = std::make_shared<LwipManager>(sessionIo(io));
        // Passed as a function rather than as values, so every call reads the offload settings of
        // that moment. The braces fill DeviceOffload by position: large TCP first, checksum
        // second.
        manager->setDeviceOffload([] {
            const TunOffload offload = currentTunOffload();
            return LwipManager::DeviceOffload{offload.largeTcp, offload.tcpChecksum};
        });
        return manager;
    };
    parts.networkDetection = [](const EngineParts::Io& io,
                                clientSessionDelegator& delegate) -> std::shared_ptr<NetworkDetectionBase> {
        return std::make_shared<NetworkDetectionManager>(io, &delegate);
    };
    // The platform binds every protected socket to the default route's
    // interface: a new uplink takes the protection with it.
    parts.uplinkWatch = [](const EngineParts::Io& io) {
        // The first function reads the current default uplink and the second applies one. The
        // protector is shared by the whole process, so a change reaches sockets beyond those of
        // the engine that owns this watch.
        return std::make_shared<UplinkWatch>(
            io, [] { return default_uplink(); },
            [](const Uplink& uplink) { socket_protector().set_interface(uplink.interface); });
    };
    parts.lineWatch = [](const EngineParts::Io& io, std::function<void(bool)> callback) {
        return std::make_shared<NetworkReachableDetection>(io, std::move(callback));
    };
    parts.rateLimitersInit = [] { RateLimiterManager::instance()->init(); };
    parts.rateLimitersReset = [] { RateLimiterManager::instance()->reset(); };
    // Evaluated right here, unlike the functions around it: the directory is fixed when the parts
    // are built.
    parts.managementDir = ManagementServer::defaultRuntimeDir();

    // The only divert hook that takes the text by non-const reference, so the call may change the
    // caller's string. The two hooks below can only read theirs.
    parts.divertDnsCache = [](std::string& text) { divertAppliers::getDnsCacheInfo(text); };
    parts.divertBeforeFilter = [](const std::string& text) {
        divertAppliers::getDivertRpcInfo(text);
        divertAppliers::getGeoDataPaths(text);
    };
    // All six readers get the same text and run in this order; an exception from one would leave
    // those after it unapplied.
    parts.divertAfterFilter = [](const std::string& text) {
        divertAppliers::getCn2Info(text);
        divertAppliers::getExclusiveInfo(text);
        divertAppliers::getHaProxyInfo(text);
        divertAppliers::getLocalDivertInfo(text);
        divertAppliers::getAreaServerInfo(text);
        divertAppliers::getNatOpenPortInfo(text);
    };
    return parts;
}

}  // namespace zvproxy
