#pragma once

#include <cstdint>
#include <string>

namespace zvproxy {

// Host and black routes asked for by the traffic splitter. No route interface
// is attached in this system, so the requests are parsed and logged only.
class DivertRouteAdapter {
  public:
    DivertRouteAdapter();
    // address in network byte order.
    void addRoute(uint8_t flag, uint32_t address);
    void addRouteText(uint8_t flag, const std::string& text);
    void addBlackRoute(const std::string& address);

  private:
    int32_t m_interfaceIndex;
};

}  // namespace zvproxy
