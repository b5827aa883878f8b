#pragma once

// Test networks whose links can be impaired: the two-uplink client of
// uplinks.sh, and the policy routing that sends a router's traffic through the
// TUN device of an impairment relay (testbed/impair ImpairTun).

#include <string>

namespace zvtest {

// The namespaces of uplinks.sh, made by the constructor and removed by the
// destructor (also when the test fails).
class UplinkNet {
  public:
    explicit UplinkNet(const std::string& prefix);
    ~UplinkNet();
    UplinkNet(const UplinkNet&) = delete;
    UplinkNet& operator=(const UplinkNet&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string client() const { return prefix_ + "-c"; }
    std::string router() const { return prefix_ + "-r"; }
    std::string host() const { return prefix_ + "-h"; }

    static const char* wifi() { return "wlan0"; }
    static const char* cellular() { return "wwan0"; }
    static const char* wifiNet() { return "10.201.1.0"; }
    static const char* cellularNet() { return "10.201.2.0"; }
    // The router's ends of the two uplinks and of the far link.
    static const char* routerWifi() { return "wl"; }
    static const char* routerCellular() { return "ww"; }
    static const char* routerHost() { return "hs"; }
    static const char* nodeIp() { return "10.201.3.2"; }
    static const char* publicIp() { return "10.201.3.3"; }

  private:
    std::string prefix_;
    bool ok_ = false;
    std::string error_;
};

// In router namespace ns: what enters from link `from`, and what enters from
// link `back` towards backNet/24, is routed into the TUN device `tun` (table
// `table`); what the impairment relay writes back into it follows the main
// table as before. The TUN must exist and be up. False (with the failing
// step) when a command fails; the rules go with the namespace.
bool routeThroughTun(const std::string& ns, const std::string& tun, const std::string& from,
                     const std::string& back, const std::string& backNet, int table,
                     std::string* error = nullptr);

}  // namespace zvtest
