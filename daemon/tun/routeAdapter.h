#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/tun/ipAddr.h"

namespace zvproxy {

// Where the divert filter's per-address routes would be installed. Nothing in
// this system attaches one.
class RouteInterface {
  public:
    virtual ~RouteInterface() = default;
    virtual void addRoute(uint8_t flag, const IP::Route& route, int32_t index) = 0;
    virtual void addBlackRoute(const std::string& address) = 0;
};

class RouteAdapter {
  public:
    // Takes the routing table index from the engine settings.
    RouteAdapter();
    explicit RouteAdapter(int32_t index) : index_(index) {}
    ~RouteAdapter() = default;

    // address: IPv4 in network byte order.
    void addRoute(uint8_t flag, uint32_t address);
    void addRouteText(uint8_t flag, const std::string& text);
    void addBlackRoute(const std::string& address);

    std::shared_ptr<RouteInterface> m_route;

  private:
    int32_t index_;
};

}  // namespace zvproxy
