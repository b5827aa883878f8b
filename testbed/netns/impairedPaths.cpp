/*
 * Builds test networks by running uplinks.sh and routes a router's traffic through a TUN with
 * sysctl and ip commands. Failures are kept as text for the caller instead of being thrown.
 */
#include "testbed/netns/impairedPaths.h"

#include <vector>

#include "testbed/netns/testNet.h"

#ifndef ZV_UPLINKS_SCRIPT
#error "ZV_UPLINKS_SCRIPT must name testbed/netns/uplinks.sh"
#endif

namespace zvtest {

UplinkNet::UplinkNet(const std::string& prefix) : prefix_(prefix) {
    std::string out;
    ok_ = runNetScript(ZV_UPLINKS_SCRIPT, "up", prefix_, &out) == 0;
    if (!ok_)
        error_ = out;
}

UplinkNet::~UplinkNet() {
    // Runs after a failed "up" as well, since the constructor records the failure and still
    // completes.
    runNetScript(ZV_UPLINKS_SCRIPT, "down", prefix_);
}

bool routeThroughTun(const std::string& ns, const std::string& tun, const std::string& from,
                     const std::string& back, const std::string& backNet, int table, std::string* error) {
    // Table 100 gives rule priorities 1000 and 1001, ahead of the main table's 32766. The rules
    // match the incoming link, so packets written back through the TUN match neither.
    const std::string t = std::to_string(table);
    // Packets come back in on the TUN with addresses that route elsewhere:
    // the reverse-path check must not drop them.
    const std::vector<std::vector<std::string>> steps = {
        {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
        {"sysctl", "-q", "-w", "net.ipv4.conf." + tun + ".rp_filter=0"},
        {"sysctl", "-q", "-w", "net.ipv4.conf." + from + ".rp_filter=0"},
        {"sysctl", "-q", "-w", "net.ipv4.conf." + back + ".rp_filter=0"},
        {"ip", "route", "add", "default", "dev", tun, "table", t},
        {"ip", "rule", "add", "iif", from, "lookup", t, "pref", std::to_string(table * 10)},
        {"ip", "rule", "add", "iif", back, "to", backNet + "/24", "lookup", t, "pref",
         std::to_string(table * 10 + 1)},
    };
    for (const auto& step : steps) {
        std::string out;
        // Stops at the first failure; the steps already done stay in place.
        if (TestNet::exec(ns, step, &out) != 0) {
            if (error != nullptr) {
                *error = step[0] + " " + step[1] + " " + step[2] + ": " + out;
            }
            return false;
        }
    }
    return true;
}

}  // namespace zvtest
