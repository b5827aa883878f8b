#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zvproxy {

// What the state keeper asks of the system's network configuration.
class NetworkQueries {
  public:
    virtual ~NetworkQueries() = default;
    virtual std::string getLocalIp() = 0;
    virtual std::vector<std::string> getAllSystemDns() = 0;
};

// Queries of the system's network configuration, read at each call: the
// primary interface from the main routing table (the IPv6 default route wins
// when there is one), DNS servers from the resolver file, addresses from
// getifaddrs, interface kinds from sysfs.
//
// While the engine's own DNS settings are applied, the resolver file names the
// tunnel's server; the system's servers are then the prior values the engine
// saved in the dynamic store (in the saved-state directory), and the DNS query
// answers those.
class ObjTools : public NetworkQueries {
  public:
    struct Settings {
        std::string resolverPath = "/etc/resolv.conf";
        std::string sysClassNet = "/sys/class/net";
        // The dynamic store's saved-state directory; empty: no saved values.
        std::string stateDir;
    };
    // The name under which the engine saves prior values in the store.
    static constexpr const char* kEngineStoreClient = "proxyConnect";
    struct InterfaceEntry {
        std::string name;        // display name: "Wi-Fi", "Ethernet", or the interface name
        std::string ninterface;  // type: "IEEE80211", "Ethernet", or empty
        std::string bsd;         // interface name
    };

    ObjTools() = default;
    explicit ObjTools(Settings settings) : m_settings(std::move(settings)) {}

    std::vector<InterfaceEntry> getNetworkServiceorder() const;
    std::optional<std::string> getCurrentBsdName() const;
    std::vector<std::string> getAllSystemDns() override;
    int getNetType() const;
    static std::string getNetTypeString(int type) { return type == 1 ? "Wired" : "Wi-Fi"; }
    std::string getLocalIp() override { return getIPAddress(true); }
    std::string getIPAddress(bool preferIPv4) const;
    // "<if>/ipv4" and "<if>/ipv6" to the address text; nothing when empty.
    static std::optional<std::map<std::string, std::string>> getIPAddresses();
    static void testLog(const std::string& text);

    // The rules of getNetType over given entries, for tests.
    static int netTypeOf(const std::vector<InterfaceEntry>& entries,
                         const std::optional<std::string>& primary);

  private:
    Settings m_settings;
};

}  // namespace zvproxy
