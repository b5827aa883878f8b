#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/common/probeTimer.h"
#include "daemon/network/networkDetection.h"
#include "daemon/network/networkReachableDetection.h"
#include "daemon/network/pathProbe.h"

namespace zvproxy {

class clientSessionDelegator;

struct simpleNetworkEvaluation {
    float lossWeight = 0.5F;
    float delayWeight = 0.5F;
    float wifiWeight = 0.5F;
    float cellularWeight = 0.5F;
};

struct NetworkSwitchConfig {
    bool enable = false;
    uint16_t compareTimes = 0;
    uint16_t compareInterval = 0;
    std::string packetLossVSdelay;
    std::string wifiVS4G;
};

struct CheckPointConfig {
    bool enable = false;
    std::string method;
    uint16_t port = 0;
    std::vector<std::string> address;
};

// Compares the Wi-Fi path with the cellular path and moves the relay traffic
// to the better one after it won a set number of comparisons in a row.
class NetworkDetectionManager : public NetworkDetectionBase {
  public:
    // Keys of the prober table.
    enum : int { CELLULAR_NODE = 0, CELLULAR_PUBLIC = 1, WIFI_NODE = 2, WIFI_PUBLIC = 3 };
    // Makes the prober of one key; tests hand in fakes.
    using ProbeFactory = std::function<std::shared_ptr<NetworkPathProbe>(int key)>;

    // Switch reports go to the upload sink, the engine client (without one,
    // to the process-wide upload callbacks).
    NetworkDetectionManager(const std::shared_ptr<boost::asio::io_context>& io, clientSessionDelegator* sink,
                            ProbeFactory factory = {});
    explicit NetworkDetectionManager(const std::shared_ptr<boost::asio::io_context>& io,
                                     ProbeFactory factory = {});
    ~NetworkDetectionManager() override;

    void onMessage(int type) override;
    void stop() override;

    // One comparison; the comparison timer runs it every compareInterval s.
    void reportResult();

    // A reachability watch that stops with the manager.
    void setReachableDetection(std::shared_ptr<NetworkReachableDetection> watch);

    bool usingCellular() const { return m_usingCellular; }
    bool loadConfig();
    const CheckPointConfig& publicCheckPoint() const { return m_public; }
    const NetworkSwitchConfig& switchConfig() const { return m_switch; }
    const std::shared_ptr<simpleNetworkEvaluation>& weights() const { return m_weights; }

    // a:b as the pair (a/(a+b), b/(a+b)); anything malformed is 5:5.
    static std::pair<float, float> parseRatio(const std::string& text);
    // A path that answered nothing in its window scores 0.
    static int score(const NetworkStatistics& s, const simpleNetworkEvaluation& w);
    static std::string buildResultJson(bool toCellular, const NetworkStatistics stats[4]);

  private:
    void resolveNext(size_t entry);
    void startProbers();
    void startCompareTimer();
    void armCompareTimer(uint64_t ticks);
    void switchToCellular();
    void switchToWifi();
    void stopAll();
    void upload(const std::string& document);

    bool m_usingCellular = false;
    std::shared_ptr<ProbeTimer> m_compareTimer;
    std::shared_ptr<boost::asio::io_context> m_io;
    clientSessionDelegator* m_sink = nullptr;
    std::map<int, std::shared_ptr<NetworkPathProbe>> m_probers;
    std::shared_ptr<NetworkReachableDetection> m_reachable;
    std::string m_publicAddress;
    uint16_t m_publicPort = 0;
    std::string m_nodeAddress;
    uint16_t m_nodePort = 0;
    CheckPointConfig m_gateway;
    CheckPointConfig m_public;
    CheckPointConfig m_node;
    NetworkSwitchConfig m_switch;
    int32_t m_cellularBetter = 0;
    int32_t m_wifiBetter = 0;
    std::shared_ptr<simpleNetworkEvaluation> m_weights;
    NetworkPathProbe::ProtectFunction m_protect;
    ProbeFactory m_factory;
    std::shared_ptr<boost::asio::ip::tcp::resolver> m_resolver;
    bool m_stopped = false;
};

}  // namespace zvproxy
