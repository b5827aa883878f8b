/*
 * Holds the interface index that is read once from the ClientConfigure singleton at construction;
 * the two add calls ignore their arguments, and addBlackRoute only writes a log line.
 */
#include "daemon/divert/routeAdapter.h"

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

RouteAdapter::RouteAdapter() : m_interfaceIndex(Singleton<ClientConfigure>::instance()->tunIndex) {}

void RouteAdapter::addRoute(uint8_t flag, uint32_t address) {
    (void)flag;
    (void)address;
}

void RouteAdapter::addRouteText(uint8_t flag, const std::string& text) {
    (void)flag;
    (void)text;
}

void RouteAdapter::addBlackRoute(const std::string& address) {
    (void)address;
    PLOG_INFO("m_route is nullptr");
}

}  // namespace zvproxy
