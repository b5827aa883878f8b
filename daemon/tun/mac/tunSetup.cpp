/*
 * Turns a captured tunnel configuration into `ip` commands plus DNS and proxy actions, runs them
 * and keeps the matching undo actions. Setup::open_free_utun opens a free unit, reads the default
 * gateways from the store and has build_actions fill two lists: one is executed at once, the other
 * stays in revert_list_ until destroy() or the destructor runs it. The gateways have to be read
 * before the tunnel routes go in, because excluded networks and the VPN server are routed through
 * them. A failed step undoes the set-up and ends in an exception, so a returned descriptor belongs
 * to a configured device.
 */
#include "daemon/tun/mac/tunSetup.h"

#include <sstream>
#include <system_error>

#include "daemon/common/plumoLog.h"
#include "daemon/netconf/dsDict.h"
#include "daemon/netconf/macDns.h"
#include "daemon/netconf/proxySettings.h"
#include "platform/protect/socketProtect.h"
#include "platform/tundev/tunDevice.h"

namespace zvproxy {

// ---- gateways

MacGWInfo::MacGWInfo(DynamicStore& store) : ipv4(read(store, 1)), ipv6(read(store, 2)) {}

// Version 1 selects the IPv4 entry and address form, any other value IPv6. Variant::defined()
// needs both interface and router, so an entry where either is empty counts as no gateway in
// build_actions.
MacGWInfo::Variant MacGWInfo::read(DynamicStore& store, int version) {
    const DSDictionary d =
        read_store_dict(store, version == 1 ? "State:/Network/Global/IPv4" : "State:/Network/Global/IPv6");
    Variant v;
    v.iface = DSDict::dict_get_text(&d, "PrimaryInterface");
    const std::string router = DSDict::dict_get_text(&d, "Router");
    if (!router.empty()) {
        v.router = IP::Addr::parse(router, "MacGWInfo::Variant", version == 1 ? IP::Addr::V4 : IP::Addr::V6);
    }
    return v;
}

namespace TunMac {

// One instance serves the process and is handed out by reference. ip_command reads the path at
// each call, so a change reaches commands built afterwards, not those already in a list.
SetupSettings& setup_settings() {
    static SetupSettings s;
    return s;
}

// A negative result lets the search in open_free_utun go on to the next unit, whereas a
// system_error, rethrown as utun_error with its text, ends that search.
int UTun::open_unit(std::string& name, unsigned unit) {
    try {
        return tun_device().open_unit(unit, name);
    } catch (const std::system_error& e) {
        throw utun_error(e.what());
    }
}

namespace {

Command::Ptr ip_command(std::vector<std::string> args) {
    args.insert(args.begin(), setup_settings().ip);
    return Command::Ptr(new Command(std::move(args)));
}

}  // namespace

std::pair<Command::Ptr, Command::Ptr> Setup::route_command(const std::string& address, int prefix_length,
                                                           const std::string& gateway,
                                                           const std::string& iface, unsigned int flags) {
    // A negative length must not wrap into a large one that looks valid.
    const uint32_t plen = prefix_length < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(prefix_length);
    std::vector<std::string> args;
    if (flags & ROUTE_IPV6) {
        const IPv6::Addr a = IPv6::Addr::parse(address);
        const IPv6::Addr net = a & IPv6::Addr::netmask_from_prefix_len(plen);
        IPv6::Addr bare = net;
        // A route prefix takes no zone, so the scope is cleared before the text is made.
        bare.set_scope_id(0);
        args = {"-6", "route", "add"};
        if (flags & ROUTE_REJECT)
            args.push_back("unreachable");
        args.push_back(bare.to_string() + "/" + std::to_string(plen));
        // ROUTE_IFACE leaves out the gateway even when one is passed, and ROUTE_REJECT leaves out
        // both gateway and device, giving for example `-6 route add unreachable 2000::/4`.
        if (!(flags & ROUTE_IFACE) && !gateway.empty() && !(flags & ROUTE_REJECT)) {
            args.push_back("via");
            args.push_back(gateway);
        }
        if (!iface.empty() && !(flags & ROUTE_REJECT)) {
            args.push_back("dev");
            args.push_back(iface);
        }
    } else {
        const uint32_t a = IPv4::Addr::parse(address);
        const uint32_t net = a & IPv4::Addr::netmask_from_prefix_len(plen);
        args = {"route", "add", IPv4::Addr::from_uint32(net).to_string() + "/" + std::to_string(plen)};
        if (!gateway.empty()) {
            args.push_back("via");
            args.push_back(gateway);
        }
        if (!iface.empty()) {
            args.push_back("dev");
            args.push_back(iface);
        }
    }
    Command::Ptr add = ip_command(args);
    Command::Ptr del = add->copy();
    // Only the first "add" is the verb. Stopping there keeps a later argument with the same text,
    // such as a device name, unchanged.
    for (auto& w : del->argv) {
        if (w == "add") {
            w = "del";
            break;
        }
    }
    return {add, del};
}

void Setup::add_route_pair(const std::string& address, int prefix_length, const std::string& gateway,
                           const std::string& iface, unsigned int flags, ActionList& create,
                           ActionList& destroy) {
    auto [add, del] = route_command(address, prefix_length, gateway, iface, flags);
    create.add(add);
    destroy.add(del);
}

// Only fills the two lists; nothing runs here. A route that lacks its gateway is noted on `os` and
// skipped, while a malformed address or length throws and abandons the whole build.
void Setup::build_actions(const std::string& iface, const TunBuilderCapture& pull, const MacGWInfo& gw,
                          ActionList& create, ActionList& destroy, std::ostream& os) {
    const auto note = [&](const char* text) { os << text << std::endl; };
    const TunBuilderCapture::RouteEntry* local4 = pull.vpn_ipv4();
    const TunBuilderCapture::RouteEntry* local6 = pull.vpn_ipv6();

    // The same command object goes into both lists: the link is down while addresses are assigned,
    // and the undo takes it down again.
    Command::Ptr down = ip_command({"link", "set", "dev", iface, "down"});
    create.add(down);

    // The kernel installs the connected route of an address itself, so the
    // subnet routes of the addresses are not added (adding them again fails).
    if (local4) {
        // A negative length becomes 33, one past the longest IPv4 prefix, so that the netmask call
        // below refuses it.
        const uint32_t plen = local4->prefix_length < 0 ? 33 : static_cast<uint32_t>(local4->prefix_length);
        (void)IPv4::Addr::netmask_from_prefix_len(plen);  // a length above 32 is refused here
        std::vector<std::string> a = {"addr", "add", local4->address + "/" + std::to_string(plen)};
        a.insert(a.end(), {"dev", iface});
        create.add(ip_command(a));
    }
    if (local6 && !pull.block_ipv6) {
        create.add(ip_command({"-6", "addr", "add",
                               local6->address + "/" + std::to_string(local6->prefix_length), "dev", iface}));
    }
    // The link comes up after its addresses and before the routes, since the kernel rejects routes
    // through a device that is down. Without a usable address it stays down; an MTU of zero or
    // less keeps the device's own value.
    if (local4 || (local6 && !pull.block_ipv6)) {
        std::vector<std::string> up = {"link", "set", "dev", iface};
        if (pull.mtu > 0)
            up.insert(up.end(), {"mtu", std::to_string(pull.mtu)});
        up.push_back("up");
        create.add(ip_command(up));
    }

    for (const auto& r : pull.add_routes) {
        if (r.ipv6) {
            if (!pull.block_ipv6) {
                add_route_pair(r.address, r.prefix_length, local6 ? local6->gateway : "", iface,
                               ROUTE_IPV6 | ROUTE_IFACE, create, destroy);
            }
        } else if (local4 && !local4->gateway.empty() && local4->gateway != "UNSPEC") {
            // The gateway must be reachable on the tunnel link when this runs, which the connected
            // route of the address added above provides. "UNSPEC" is treated like an empty
            // gateway.
            add_route_pair(r.address, r.prefix_length, local4->gateway, iface, 0, create, destroy);
        } else {
            note("ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway");
        }
    }

    for (const auto& r : pull.exclude_routes) {
        if (r.ipv6) {
            if (pull.block_ipv6)
                continue;
            // Excluded networks leave through the gateway and interface that were in use before
            // the tunnel, so they bypass it.
            if (gw.ipv6.defined()) {
                add_route_pair(r.address, r.prefix_length, gw.ipv6.router.to_platform().to_string(),
                               gw.ipv6.iface, ROUTE_IPV6 | ROUTE_SCOPED_GATEWAY, create, destroy);
            } else {
                note("NOTE: cannot determine gateway for exclude IPv6 routes");
            }
        } else if (gw.ipv4.defined()) {
            add_route_pair(r.address, r.prefix_length, gw.ipv4.router.to_platform().to_string(),
                           gw.ipv4.iface, 0, create, destroy);
        } else {
            note("NOTE: cannot determine gateway for exclude IPv4 routes");
        }
    }

    if (pull.reroute_gw.ipv4) {
        if (gw.ipv4.defined()) {
            // A host route keeps traffic to the VPN server on the old gateway. Without it the
            // halves added below would send the tunnel's own packets back into the tunnel. Bit 0x4
            // of the flags suppresses this route.
            if (!pull.remote_address.ipv6 && !pull.remote_address.address.empty() &&
                !(pull.reroute_gw.flags & 0x4)) {
                auto [add, del] = route_command(pull.remote_address.address, 32,
                                                gw.ipv4.router.to_platform().to_string(), gw.ipv4.iface, 0);
                create.add(add);
                destroy.add(del);
            }
        } else {
            note("ERROR: cannot detect IPv4 default gateway");
        }
        if (local4 && !local4->gateway.empty() && local4->gateway != "UNSPEC") {
            // Two /1 routes cover the whole IPv4 space and win over the /0 default route by
            // longest prefix. The original default route is never touched, so the undo only has to
            // delete these two.
            add_route_pair("0.0.0.0", 1, local4->gateway, iface, 0, create, destroy);
            add_route_pair("128.0.0.0", 1, local4->gateway, iface, 0, create, destroy);
        } else {
            note("ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway");
        }
    }

    if (pull.reroute_gw.ipv6 && !pull.block_ipv6) {
        if (gw.ipv6.defined()) {
            if (pull.remote_address.ipv6 && !(pull.reroute_gw.flags & 0x4)) {
                auto [add, del] =
                    route_command(pull.remote_address.address, 128, gw.ipv6.router.to_platform().to_string(),
                                  gw.ipv6.iface, ROUTE_IPV6 | ROUTE_SCOPED_GATEWAY);
                create.add(add);
                destroy.add(del);
            }
        } else {
            note("ERROR: cannot detect IPv6 default gateway");
        }
        // The same halving for IPv6, bound to the device instead of a gateway. It is added even
        // when no IPv6 default gateway was found.
        add_route_pair("::", 1, local6 ? local6->gateway : "", iface, ROUTE_IPV6 | ROUTE_IFACE, create,
                       destroy);
        add_route_pair("8000::", 1, local6 ? local6->gateway : "", iface, ROUTE_IPV6 | ROUTE_IFACE, create,
                       destroy);
    }

    if (pull.block_ipv6) {
        const unsigned int f = ROUTE_IPV6 | ROUTE_SCOPED_GATEWAY | ROUTE_REJECT;
        // The two /4 prefixes together make up 2000::/3, the global unicast range, and fc00::/7
        // holds the unique local addresses. As reject routes they make such traffic fail at once
        // instead of leaving outside the tunnel.
        add_route_pair("2000::", 4, "::1", "lo", f, create, destroy);
        add_route_pair("3000::", 4, "::1", "lo", f, create, destroy);
        add_route_pair("fc00::", 7, "::1", "lo", f, create, destroy);
    }

    destroy.add(down);
    add_dns_actions(pull, iface, MacDNSWatchdog::DNS_PURGE, create, destroy);
    if (!pull.proxy_auto_config_url.empty())
        add_proxy_actions(pull, create, destroy);
}

Setup::~Setup() {
    std::ostringstream discard;
    destroy(discard);
}

void Setup::destroy(std::ostream& os) {
    // Dropping the list after use makes a second call harmless, which matters because the
    // destructor calls this again after an explicit destroy().
    if (revert_list_) {
        revert_list_->destroy(os);
        revert_list_.reset();
    }
}

int Setup::open_free_utun(const TunBuilderCapture& pull, TunBuilderSetup::Config* config, void* stop,
                          std::ostream& os) {
    // A null pointer and a config of another type both end here, before an earlier set-up is
    // touched.
    auto* conf = dynamic_cast<Config*>(config);
    if (!conf)
        throw tun_mac_setup("missing config");

    // One Setup holds one undo list, so a previous set-up has to be reverted before the list is
    // replaced below.
    destroy(os);
    // What a run that died without reverting left in the store comes back first.
    {
        MacDNS leftover("proxyConnect");
        if (leftover.restore_after_crash())
            os << "restored DNS settings saved by an earlier run" << std::endl;
    }
    conf->tun_prefix = false;
    conf->vnet_header = false;

    ScopedFD fd;
    try {
        // Tries units 0 to 255 in order and keeps the first that opens. Any failure in this block
        // leaves as an ErrorCode carrying ERROR_WORD.
        for (unsigned unit = 0; unit < 256; ++unit) {
            const int r = UTun::open_unit(conf->iface_name, unit);
            if (r >= 0) {
                fd.reset(r);
                break;
            }
            PLOG_ERROR("error msg:%s", std::strerror(EBUSY));
        }
        if (!fd.defined())
            throw UTun::utun_error("cannot open available utun device");
    } catch (const std::exception& e) {
        throw ErrorCode(ERROR_WORD, e.what());
    }
    conf->tun_prefix = tun_device().carries_prefix();
    conf->vnet_header = tun_device().vnet_header();

    ActionList::Ptr create(new ActionList());
    revert_list_.reset(new ActionList());

    // Building the lists may throw (a bad address, an unreadable gateway): the
    // descriptor is still owned by `fd` then and closes on the way out.
    const MacGWInfo gw(dynamic_store());
    build_actions(conf->iface_name, pull, gw, *create, *revert_list_, os);
    // This uses the interface read before the tunnel existed, and has to come before the execution
    // below changes the routes.
    if (gw.ipv4.iface.size())
        socket_protector().set_interface(gw.ipv4.iface);

    size_t failed = 0;
    try {
        // Failing steps are counted rather than thrown, so a non-zero result means that other
        // steps may have been applied and need undoing.
        failed = create->execute(os);
    } catch (...) {
        // Whatever was thrown, what has been applied so far is undone.
        revert_list_->enable_destroy = true;
        destroy(os);
        throw;
    }
    // Armed even when steps failed, because destroy() below must revert the ones that succeeded.
    revert_list_->enable_destroy = true;
    if (failed) {
        // DNS settings that could not be made, or not be recorded for their
        // undo, are named with their reason: that is what the user can mend.
        std::string dns_failure;
        // The cast picks out DNS failures among the other actions; with several of them the last
        // text is reported.
        for (const auto& f : create->failures()) {
            if (dynamic_cast<const MacDNSWatchdog::DNSAction*>(f.action.get()) != nullptr)
                dns_failure = f.text;
        }
        // Reverting comes before the throw, while `fd` still holds the device open, so the undo
        // commands can still name the interface.
        destroy(os);
        os << "open " << conf->iface_name << " FAILED" << std::endl;
        if (!dns_failure.empty())
            throw ErrorCode(ERROR_WORD, "tun_mac_setup: the DNS settings of " + conf->iface_name +
                                            " were not changed (" + dns_failure +
                                            "); every change was reverted");
        throw ErrorCode(ERROR_WORD, "tun_mac_setup: " + std::to_string(failed) + " set-up step(s) of " +
                                        conf->iface_name + " failed; every change was reverted");
    }
    os << "open " << conf->iface_name << " SUCCEEDED" << std::endl;
    // Ownership of the descriptor passes to the caller; until this point each exit closes it
    // through `fd`.
    return fd.release();
}

}  // namespace TunMac

// Both actions share one watchdog, so the undo works on the object that made the change. A null
// config marks the undo action.
void add_dns_actions(const TunBuilderCapture& capture, const std::string& iface, unsigned int flags,
                     ActionList& create, ActionList& destroy) {
    MacDNSWatchdog::Ptr watchdog(new MacDNSWatchdog());
    MacDNS::Config::Ptr config(new MacDNS::Config(capture));
    config->interface_name = iface;
    create.add(Action::Ptr(new MacDNSWatchdog::DNSAction(watchdog, config, flags)));
    destroy.add(Action::Ptr(new MacDNSWatchdog::DNSAction(watchdog, MacDNS::Config::Ptr(), flags)));
}

// Both actions share one settings object; the flag is false for applying and true for reverting.
void add_proxy_actions(const TunBuilderCapture& capture, ActionList& create, ActionList& destroy) {
    ProxySettings::Ptr ps(new MacProxySettings(capture.proxy_auto_config_url));
    create.add(Action::Ptr(new ProxySettings::ProxyAction(ps, false)));
    destroy.add(Action::Ptr(new ProxySettings::ProxyAction(ps, true)));
}

}  // namespace zvproxy
