#include "daemon/client/engineDefaults.h"

#include <boost/shared_ptr.hpp>
#include <mutex>

#include "daemon/lwip/lwipManager.h"
#include "daemon/lwip/rateLimiter.h"
#include "daemon/network/mtuDetection.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/localControlSession.h"

namespace zvproxy {

namespace {

// The sessions hold their io_context by boost pointer, the engine client by
// std pointer. The boost pointer's deleter keeps the engine's owner alive, so
// whichever lets go last frees the context, exactly once.
Session::IoPtr sessionIo(const EngineParts::Io& io) {
    return Session::IoPtr(io.get(), [owner = io](boost::asio::io_context*) {});
}

}  // namespace

EngineParts defaultEngineParts() {
    static std::once_flag mtuOnce;
    std::call_once(mtuOnce, [] { installMtuDetection(); });

    EngineParts parts;
    parts.tunnelSession = [](clientSessionDelegator& delegate, const EngineParts::Io& io, uint32_t gameId,
                             uint32_t kind, bool) -> std::shared_ptr<ControlBase> {
        return std::make_shared<ControlSession>(&delegate, sessionIo(io), gameId, kind);
    };
    parts.localSession = [](const EngineParts::Io& io) -> std::shared_ptr<ControlBase> {
        return std::make_shared<LocalControlSession>(sessionIo(io));
    };
    parts.updateLocalConfig = [](ControlBase& session) {
        if (auto* local = dynamic_cast<LocalControlSession*>(&session)) {
            local->updateConfig();
        }
    };
    // The TUN-mode kinds terminate their flows in the engine's own stack; the
    // divert-mode kinds have no data plane in this build.
    parts.delegator = [](uint32_t kind, const EngineParts::Io& io) -> std::shared_ptr<DataProcessDelegator> {
        if (kind != 0 && kind != 3) {
            return nullptr;
        }
        return std::make_shared<LwipManager>(sessionIo(io));
    };
    parts.rateLimitersInit = [] { RateLimiterManager::instance()->init(); };
    parts.rateLimitersReset = [] { RateLimiterManager::instance()->reset(); };
    return parts;
}

}  // namespace zvproxy
