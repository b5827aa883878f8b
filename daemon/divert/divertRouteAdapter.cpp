/*
 * Takes route requests without installing any: addRoute and addRouteText drop their arguments and
 * addBlackRoute writes one fixed log line. The interface index is read once, at construction, so
 * later changes to tunIndex go unnoticed.
 */
#include "daemon/divert/divertRouteAdapter.h"

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

DivertRouteAdapter::DivertRouteAdapter()
    : m_interfaceIndex(Singleton<ClientConfigure>::instance()->tunIndex) {}

void DivertRouteAdapter::addRoute(uint8_t flag, uint32_t address) {
    (void)flag;
    (void)address;
}

void DivertRouteAdapter::addRouteText(uint8_t flag, const std::string& text) {
    (void)flag;
    (void)text;
}

void DivertRouteAdapter::addBlackRoute(const std::string& address) {
    (void)address;
    PLOG_INFO("m_route is nullptr");
}

}  // namespace zvproxy
