#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/ping/probeSockets.h"

namespace zvproxy {

// Summary of the oldest samples of one path prober.
struct NetworkStatistics {
    uint32_t max = 0;
    uint32_t min = 1000;
    int32_t avg = 0;
    int32_t mdev = 0;
    float lost = 0.0F;
    // Samples of the window that were answered; a window without one says
    // nothing good about its path.
    uint32_t answered = 0;
};

// One TCP connect probe a second to one target; keeps a delay (half the round
// trip, ms) or a loss mark per probe and summarises the oldest on demand.
class NetworkPathProbe {
  public:
    static constexpr uint32_t kLost = 0xFFFFFFFFU;
    // Samples kept when nobody summarises them (ten minutes of probing).
    static constexpr size_t kMaxSamples = 600;

    using ProtectFunction = std::function<bool(int, bool)>;

    NetworkPathProbe(const std::shared_ptr<boost::asio::io_context>& io, ProtectFunction protect);
    virtual ~NetworkPathProbe();
    NetworkPathProbe(const NetworkPathProbe&) = delete;
    NetworkPathProbe& operator=(const NetworkPathProbe&) = delete;

    virtual void start(const std::string& address, uint16_t port);
    virtual void stop();
    virtual NetworkStatistics statistics(int count);
    virtual bool onPing(int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE type, int handle);
    virtual bool protectSocket(int handle, bool flag);
    virtual void clearResults();

    // The table as the summary sees it, for checks.
    const std::map<uint32_t, uint32_t>& delays() const { return m_delays; }
    void setNextIndex(uint32_t index) { m_index = index; }

  protected:
    void startProbing(const std::string& address, uint16_t port, ping::PINGTYPE type);
    void probeStep(const std::string& address, uint16_t port, ping::PINGTYPE type);

    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<ProbeTimer> m_timer;
    std::shared_ptr<ping::PingProxy> m_proxy;
    std::map<uint32_t, uint32_t> m_delays;
    std::map<uint32_t, std::chrono::steady_clock::time_point> m_sendTimes;
    uint32_t m_index = 0;
    ProtectFunction m_protect;
    bool m_stopped = false;
};

// Probes over the default route (through the socket-protect hook).
class WifiNetworkDetection : public NetworkPathProbe {
  public:
    using NetworkPathProbe::NetworkPathProbe;
    void start(const std::string& address, uint16_t port) override;
};

// Probes on sockets bound to the cellular interface; never the default route.
class MobileNetworkDetection : public NetworkPathProbe {
  public:
    using NetworkPathProbe::NetworkPathProbe;
    void start(const std::string& address, uint16_t port) override;
};

// Whether an interface is a wireless one (/sys/class/net/<if>/wireless or
// phy80211 present); sysNet is the folder holding the interfaces.
bool isWirelessInterface(const std::string& name, const std::string& sysNet = "/sys/class/net");

}  // namespace zvproxy
