/*
 * Reads the network configuration afresh on each call and reduces it to an interface kind, a local
 * IPv4 address and a list of DNS servers. The primary interface name from getCurrentBsdName ties
 * the queries together: it picks the entry for getNetType, the address for getIPAddress and, when
 * a state directory is set, the store key for the DNS servers. A failed read gives an empty or
 * neutral answer, not an error.
 */
#include "daemon/bridge/objTools.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon/bridge/systemLog.h"
#include "platform/dynstore/dynamicStore.h"

namespace zvproxy {

namespace {

// Gives the first line only. A file that cannot be opened gives empty text, which then fails the
// caller's comparison.
std::string readSmall(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::optional<std::string> primaryOf(const std::optional<DSDictionary>& state) {
    if (!state) {
        return std::nullopt;
    }
    auto found = state->find("PrimaryInterface");
    if (found == state->end() || !std::holds_alternative<std::string>(found->second)) {
        return std::nullopt;
    }
    return std::get<std::string>(found->second);
}

}  // namespace

std::vector<ObjTools::InterfaceEntry> ObjTools::getNetworkServiceorder() const {
    std::vector<InterfaceEntry> entries;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) {
        return entries;
    }
    for (struct if_nameindex* item = list; item->if_index != 0 && item->if_name != nullptr; ++item) {
        std::string bsd = item->if_name;
        std::string base = m_settings.sysClassNet + "/" + bsd;
        struct stat st {};
        InterfaceEntry entry{bsd, "", bsd};
        // Tested before the Ethernet rule because wireless cards can also report type 1 and have a
        // device entry, and would be taken for wired.
        if (stat((base + "/wireless").c_str(), &st) == 0 || stat((base + "/phy80211").c_str(), &st) == 0) {
            entry = {"Wi-Fi", "IEEE80211", bsd};
        } else if (readSmall(base + "/type") == "1" && stat((base + "/device").c_str(), &st) == 0) {
            // Both tests are needed: bridges and veth pairs report type 1 too, but have no device
            // entry. They keep the plain entry with an empty type.
            entry = {"Ethernet", "Ethernet", bsd};
        }
        entries.push_back(entry);
    }
    if_freenameindex(list);
    return entries;
}

std::optional<std::string> ObjTools::getCurrentBsdName() const {
    // Once an IPv6 state exists its answer is final: if it names no interface, the IPv4 state is
    // not tried.
    if (auto v6 = read_global_ipv6()) {
        return primaryOf(v6);
    }
    return primaryOf(read_global_ipv4());
}

std::vector<std::string> ObjTools::getAllSystemDns() {
    DSDictionary dns;
    if (m_settings.stateDir.empty()) {
        std::string text;
        if (!read_file(m_settings.resolverPath, text)) {
            return {};
        }
        dns = LinuxDynamicStore::parse_resolver(text);
    } else {
        LinuxDynamicStore store(DynamicStoreSettings{m_settings.stateDir, m_settings.resolverPath});
        const std::string service = getCurrentBsdName().value_or("primary");
        // With primary interface eth0 the key is "Setup:/Network/Service/eth0/DNS". A missing key
        // becomes an empty dictionary, so the lookups below find nothing and the answer is an
        // empty list.
        dns = store.copy_value("Setup:/Network/Service/" + service + "/DNS").value_or(DSDictionary{});
    }
    // The engine's saved prior value: a list of servers, or the marker that
    // there were none before its change.
    const std::string client = kEngineStoreClient;
    auto saved = dns.find(client + "OrigServerAddresses");
    if (saved != dns.end()) {
        if (std::holds_alternative<std::vector<std::string>>(saved->second)) {
            return std::get<std::vector<std::string>>(saved->second);
        }
        // A saved value that is not a list means there were no servers before. Falling through to
        // ServerAddresses would return the engine's own server instead.
        return {};
    }
    auto found = dns.find("ServerAddresses");
    if (found == dns.end() || !std::holds_alternative<std::vector<std::string>>(found->second)) {
        return {};
    }
    return std::get<std::vector<std::string>>(found->second);
}

// Gives 1 for wired, 2 for Wi-Fi and 0 for everything else, including no primary or no matching
// entry. For example, primary wlan0 with the entry {"Wi-Fi", "IEEE80211", "wlan0"} gives 2, while
// a tun0 entry, whose name is just "tun0", gives 0.
int ObjTools::netTypeOf(const std::vector<InterfaceEntry>& entries,
                        const std::optional<std::string>& primary) {
    const InterfaceEntry* match = nullptr;
    for (const auto& entry : entries) {
        if (primary && entry.bsd == *primary) {
            match = &entry;
        }
    }
    if (match == nullptr) {
        return 0;
    }
    if (match->ninterface == "Ethernet" || match->name.find("Ethernet") != std::string::npos ||
        match->name.find("USB 10/100 LAN") != std::string::npos) {
        return 1;
    }
    return match->name.find("Wi-Fi") != std::string::npos ? 2 : 0;
}

int ObjTools::getNetType() const {
    return netTypeOf(getNetworkServiceorder(), getCurrentBsdName());
}

std::string ObjTools::getIPAddress(bool) const {
    std::string name = getCurrentBsdName().value_or("");
    if (name.empty()) {
        name = "en0";
    }
    auto map = getIPAddresses();
    if (!map) {
        return "0.0.0.0";
    }
    auto found = map->find(name + "/ipv4");
    return found == map->end() ? "0.0.0.0" : found->second;
}

std::optional<std::map<std::string, std::string>> ObjTools::getIPAddresses() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::map<std::string, std::string> map;
    for (struct ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || (item->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {0};
        int family = item->ifa_addr->sa_family;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(item->ifa_addr)->sin_addr, text,
                      sizeof(text));
            // One address is kept per interface and family: a later one in the list overwrites an
            // earlier one.
            map[std::string(item->ifa_name) + "/ipv4"] = text;
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(item->ifa_addr)->sin6_addr, text,
                      sizeof(text));
            map[std::string(item->ifa_name) + "/ipv6"] = text;
        }
    }
    freeifaddrs(list);
    if (map.empty()) {
        return std::nullopt;
    }
    return map;
}

void ObjTools::testLog(const std::string& text) {
    SystemLog::write(text);
}

}  // namespace zvproxy
