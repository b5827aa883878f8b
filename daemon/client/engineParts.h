#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/client/inputManager.h"
#include "daemon/client/pseudoAccelerationCheck.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/lwip/dataProcessDelegator.h"

namespace zvproxy {

class ControlBase;
class clientSessionDelegator;
class NetworkDetectionBase;
class NetworkReachableDetection;
class UplinkWatch;

// How the engine client makes the objects of other engine areas. Each maker
// may be left empty: the engine then goes on without that object and says so
// in the log. The daemon fills them with the real sessions, stack and
// detection; tests fill them with fakes.
struct EngineParts {
    using Io = std::shared_ptr<boost::asio::io_context>;

    // The "tunnel" session; hop is set when the settings carry multi-hop paths
    // (the maker hands them to the hop session). Started with the server
    // address and ports by the engine client.
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId,
                                               uint32_t kind, bool hop)>
        tunnelSession;
    // The data plane for a session kind (only asked for kinds that have one).
    std::function<std::shared_ptr<DataProcessDelegator>(uint32_t kind, const Io&)> delegator;
    // The direct-path session, and how it takes the local settings again.
    std::function<std::shared_ptr<ControlBase>(const Io&)> localSession;
    std::function<void(ControlBase&)> updateLocalConfig;
    std::function<std::shared_ptr<NetworkDetectionBase>(const Io&, clientSessionDelegator&)> networkDetection;
    // The follower of the main table's default route, made with the data
    // plane: it moves the socket protection to a new uplink and posts the
    // path change. Empty: the engine stays on the uplink it started on.
    std::function<std::shared_ptr<UplinkWatch>(const Io&)> uplinkWatch;
    // The watch of whether the relay node's echo answers on the current path,
    // made with the data plane for a single relay node; it reports to the
    // callback. Empty: no such watch.
    std::function<std::shared_ptr<NetworkReachableDetection>(const Io&, std::function<void(bool)>)> lineWatch;
    // One hop session per configured area; the maker gives it the area's paths.
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId,
                                               const AreaLink&)>
        areaHopSession;
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId)>
        multiProcessSession;
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId,
                                               uint32_t kind)>
        cn2Session;
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId,
                                               const std::string& area)>
        multiAreaSession;
    // The fail-over session of one record; it is started with the record.
    std::function<std::shared_ptr<ControlBase>(clientSessionDelegator&, const Io&, uint32_t gameId,
                                               const HaProxyNode&)>
        haProxySession;

    // The inputs of the input manager; empty means the real TUN and
    // split-flow inputs.
    InputManager::InputFactory inputFactory;

    std::function<void()> rateLimitersInit;
    std::function<void()> rateLimitersReset;

    // The root-only directory of the local management socket that a
    // management tool lists the sessions through; empty: no management socket.
    std::string managementDir;

    // The route hooks that the data plane's routing consults before its own
    // rules; empty (the default) leaves the rules alone.
    DataRouteCallBack routeCallBack;
    DataDomainCallBack domainCallBack;

    // The readers of the divert document into the settings, in the order the
    // divert start calls them: before the checks, before the data plane takes
    // the rules, after it.
    std::function<void(std::string&)> divertDnsCache;
    std::function<void(const std::string&)> divertBeforeFilter;
    std::function<void(const std::string&)> divertAfterFilter;
    uint64_t pseudoQuietTicks = PseudoAccelerationCheck::kDefaultQuietTicks;
    // The wait of the pseudo-acceleration check; empty: the engine clock.
    PseudoAccelerationCheck::TimerMaker pseudoTimer;
};

}  // namespace zvproxy
