#pragma once

// systemd-resolved as the store meets it on the bus, for tests that must not
// depend on what runs on the machine: its answers and its errors are resolved's
// own (a device it does not know is NoSuchLink, a service that is not there is
// ServiceUnknown, a slow one NoReply), and any call can be made to fail.

#include <net/if.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolved/resolvedClient.h"

namespace zvtest {

class FakeResolved : public zvproxy::ResolvedClient {
  public:
    using BusError = zvproxy::BusError;
    using LinkDns = zvproxy::LinkDns;

    bool running = true;
    std::string mode = "stub";
    // Device settings by index; 0 holds the global ones.
    std::map<int, LinkDns> state;
    // The next call of this name ("SetLinkDNS", "RevertLink", ...) fails so.
    std::map<std::string, BusError> fail_next;
    std::vector<std::string> calls;

    Presence presence() override {
        Presence p;
        p.running = running;
        p.resolv_conf_mode = running ? mode : "";
        p.detail = running ? "" : std::string(kBusName) + " has no owner on the system bus";
        return p;
    }

    std::optional<BusError> set_link(int ifindex, const LinkDns& dns) override {
        for (const char* method : {"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}) {
            if (auto e = check(method, ifindex))
                return e;
            LinkDns& l = state[ifindex];
            if (std::string(method) == "SetLinkDNS")
                l.servers = dns.servers;
            else if (std::string(method) == "SetLinkDomains")
                l.domains = dns.domains;
            else
                l.default_route = dns.default_route;
        }
        return std::nullopt;
    }

    std::optional<BusError> revert_link(int ifindex) override {
        if (auto e = check("RevertLink", ifindex))
            return e;
        state.erase(ifindex);
        return std::nullopt;
    }

    std::optional<BusError> links(std::map<int, LinkDns>& out) override {
        if (auto e = check("Get", 0))
            return e;
        out = state;
        return std::nullopt;
    }

    std::optional<BusError> flush_caches() override { return check("FlushCaches", 0); }

  private:
    std::optional<BusError> check(const std::string& method, int ifindex) {
        calls.push_back(method + (ifindex ? " " + std::to_string(ifindex) : std::string()));
        if (!running)
            return BusError{kServiceUnknown,
                            "The name org.freedesktop.resolve1 was not provided by any .service files"};
        if (auto it = fail_next.find(method); it != fail_next.end()) {
            BusError e = it->second;
            fail_next.erase(it);
            return e;
        }
        char name[IF_NAMESIZE];
        if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr)
            return BusError{kNoSuchLink, "Link " + std::to_string(ifindex) + " not known"};
        return std::nullopt;
    }
};

}  // namespace zvtest
