/*
 * Hands IPv4 routes to the RouteInterface in m_route, if one is set; standard exceptions thrown on
 * the way are logged and go no further.
 */
#include "daemon/tun/routeAdapter.h"

#include <arpa/inet.h>
#include <cstdio>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

RouteAdapter::RouteAdapter() : index_(Singleton<ClientConfigure>::instance()->tunIndex) {}

void RouteAdapter::addRoute(uint8_t flag, uint32_t address) {
    if (!m_route || index_ < 0)
        return;
    const uint32_t h = ntohl(address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    try {
        m_route->addRoute(flag, IP::Route::parse(text), index_);
    } catch (const std::exception& e) {
        PLOG_ERROR("add route failed, reason:%s", e.what());
    }
}

void RouteAdapter::addRouteText(uint8_t flag, const std::string& text) {
    if (!m_route || index_ < 0)
        return;
    try {
        m_route->addRoute(flag, IP::Route::parse(text), index_);
    } catch (const std::exception& e) {
        PLOG_ERROR("add route failed, reason:%s", e.what());
    }
}

void RouteAdapter::addBlackRoute(const std::string& address) {
    try {
        // Black routes carry no index, so a negative index_ does not hold them back.
        if (!m_route) {
            PLOG_INFO("m_route is nullptr");
            return;
        }
        m_route->addBlackRoute(address);
    } catch (const std::exception& e) {
        PLOG_ERROR("add black route failed, reason:%s", e.what());
    }
}

}  // namespace zvproxy
