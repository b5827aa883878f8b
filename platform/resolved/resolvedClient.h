#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zvproxy {

// The DNS settings systemd-resolved keeps for one network device (or, under
// index 0, its global ones).
struct LinkDns {
    // Server addresses as text (IPv4 or IPv6).
    std::vector<std::string> servers;
    // (domain, routing only): a search domain qualifies short names and routes
    // the names below it; a routing domain only routes. "." routes every name.
    std::vector<std::pair<std::string, bool>> domains;
    // Whether names no routing domain claims go to this device's servers.
    bool default_route = false;

    bool operator==(const LinkDns&) const = default;
};

// A call that failed, as the bus names it
// ("org.freedesktop.resolve1.NoSuchLink", "org.freedesktop.DBus.Error.NoReply", ...).
struct BusError {
    std::string name;
    std::string message;
    std::string text() const { return message.empty() ? name : name + ": " + message; }
    bool is(const char* other) const { return name == other; }
};

// What the daemon asks of systemd-resolved on the system bus, the way network
// managers and VPN daemons hand it a device's DNS. No call starts the service
// (bus activation is off): where it does not run, calls fail with the bus's
// own error.
class ResolvedClient {
  public:
    static constexpr const char* kBusName = "org.freedesktop.resolve1";
    static constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
    static constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
    static constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
    static constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
    static constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

    struct Presence {
        // Its name has an owner on the system bus.
        bool running = false;
        // How it keeps /etc/resolv.conf: "stub", "uplink" or "static" (the file
        // is its own), "foreign" (another program's, which it only reads),
        // "missing"; empty when it did not say.
        std::string resolv_conf_mode;
        // Why it is not running, or what the question cost (a bus error).
        std::string detail;
    };

    virtual ~ResolvedClient() = default;
    virtual Presence presence() = 0;
    // SetLinkDNS, SetLinkDomains and SetLinkDefaultRoute for the device, in
    // that order; the first that fails is answered.
    virtual std::optional<BusError> set_link(int ifindex, const LinkDns& dns) = 0;
    // RevertLink: the device's settings back to the defaults.
    virtual std::optional<BusError> revert_link(int ifindex) = 0;
    // The servers and domains of every device that has some (index 0: the
    // global settings), from the service's DNS and Domains properties.
    virtual std::optional<BusError> links(std::map<int, LinkDns>& out) = 0;
    // FlushCaches.
    virtual std::optional<BusError> flush_caches() = 0;

    // Whether a failed call means the service, or the device, is not there, so
    // that nothing of the device's settings is left in it.
    static bool gone(const BusError& error) {
        return error.is(kNoSuchLink) || error.is(kServiceUnknown) || error.is(kNameHasNoOwner);
    }
};

// The client of the system bus (DBUS_SYSTEM_BUS_ADDRESS, or
// /run/dbus/system_bus_socket). Each call opens its own connection and waits
// at most `timeout_ms` for an answer.
class SystemBusResolved : public ResolvedClient {
  public:
    explicit SystemBusResolved(int timeout_ms = 3000) : timeout_ms_(timeout_ms) {}
    Presence presence() override;
    std::optional<BusError> set_link(int ifindex, const LinkDns& dns) override;
    std::optional<BusError> revert_link(int ifindex) override;
    std::optional<BusError> links(std::map<int, LinkDns>& out) override;
    std::optional<BusError> flush_caches() override;

  private:
    int timeout_ms_;
};

// The process-wide client: a SystemBusResolved unless replaced. The caller of
// set_resolved_client keeps ownership; nullptr restores the default.
ResolvedClient& resolved_client();
void set_resolved_client(ResolvedClient* client);

}  // namespace zvproxy
