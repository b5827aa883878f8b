/*
 * Translates the options of a tunnel session into calls on a TunBuilderBase. apply_options runs
 * the steps in order: the ifconfig step comes first because its result, a mask of address
 * families, decides which routes, redirection and DNS fallback apply. Errors fall into two groups:
 * a bad address, layer, MTU or dns directive throws and ends the run, while a bad route,
 * route-metric or dhcp-option is logged and skipped. Calls made before a throw are not undone, so
 * the builder may be left partly filled. The optional State receives the addresses and the pushed
 * MTU.
 */
#include "daemon/tun/client/tunProp.h"

#include <algorithm>
#include <cctype>

#include "daemon/tun/tunLog.h"

namespace zvproxy {

namespace {
// Shared by the log and error messages that print a whole option, so that option text is shortened
// and bracketed in the same way in all of them.
constexpr unsigned RENDER_LOG = Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET;
}

// ---- redirect flags

GatewayRedirectFlags::GatewayRedirectFlags(const OptionList& opt) {
    // All occurrences of the directive are read, and their words add up in one set of flags.
    if (const auto* rg = opt.lookup("redirect-gateway")) {
        flags_ |= REDIRECT_ON | REDIRECT_DEFAULT_ROUTE;
        for (auto i : *rg)
            add_flags(opt[i]);
    }
    // Handled after redirect-gateway on purpose: when both are present, this block clears the
    // default route bit that the first one set. add_flags never touches that bit, so no word can
    // bring it back.
    if (const auto* rp = opt.lookup("redirect-private")) {
        flags_ &= ~REDIRECT_DEFAULT_ROUTE;
        flags_ |= REDIRECT_ON;
        for (auto i : *rp)
            add_flags(opt[i]);
    }
}

void GatewayRedirectFlags::add_flags(const Option& o) {
    // Starts at 1 because index 0 holds the directive name. Words take effect from left to right,
    // so "ipv4 !ipv4" ends with the bit clear and "!ipv4 ipv4" with it set. Unknown words are
    // ignored.
    for (size_t j = 1; j < o.size(); ++j) {
        const std::string& w = o.arg(j, 64);
        if (w == "local") {
            flags_ |= REDIRECT_LOCAL;
        } else if (w == "autolocal") {
            flags_ |= REDIRECT_AUTO_LOCAL;
        } else if (w == "def1") {
            flags_ |= REDIRECT_DEF1;
        } else if (w == "bypass-dhcp") {
            flags_ |= REDIRECT_BYPASS_DHCP;
        } else if (w == "bypass-dns") {
            flags_ |= REDIRECT_BYPASS_DNS;
        } else if (w == "block-local") {
            flags_ |= REDIRECT_BLOCK_LOCAL;
        } else if (w == "ipv4") {
            flags_ |= REDIRECT_IPV4;
        } else if (w == "!ipv4") {
            flags_ &= ~REDIRECT_IPV4;
        } else if (w == "ipv6") {
            flags_ |= REDIRECT_IPV6;
        } else if (w == "!ipv6") {
            flags_ &= ~REDIRECT_IPV6;
        }
    }
}

// ---- interface description

void TunProp::apply_options(TunBuilderBase& tb, State* state, SessionStats* stats,
                            const IP::Addr& server_addr, const Settings& config, const OptionList& opt,
                            bool quiet) {
    // Must run before the route, redirect and DNS steps, which all read this mask.
    unsigned int ip_ver_flags = apply_ifconfig(tb, state, opt);
    // A layer 2 tunnel may come without any ifconfig, so both families are switched on here.
    // Without this it would fail the check below, and its routes would be ignored.
    if (config.layer == Layer(Layer::OSI_LAYER_2))
        ip_ver_flags |= IPv4 | IPv6;
    if (!ip_ver_flags)
        throw tun_prop_error("one of ifconfig or ifconfig-ipv6 must be specified");

    const GatewayRedirectFlags rg(opt);
    apply_route_metric(tb, opt, quiet);

    // Runs only when a host list exists, the bypass is enabled and the server address is known,
    // since that address has to be left out of the exclusions.
    if (config.remote_hosts && config.bypass_remote_hosts && server_addr.defined()) {
        exclude_remote_hosts(tb, *config.remote_hosts, server_addr, quiet);
    }

    if (!config.local_lan_access) {
        apply_routes(tb, opt, ip_ver_flags, quiet);
    } else {
        // The local networks are added to a copy, so the caller's option list stays as it was.
        // They are written as ordinary net_gateway routes, which lets apply_routes turn them into
        // exclusions with no special case.
        OptionList extended = opt;
        // The third item only fills the netmask position, so that net_gateway lands at index 3,
        // where the IPv4 branch of apply_routes looks for the target. The IPv6 form has no
        // netmask, so its target sits at index 2.
        for (const auto& net : tb.tun_builder_local_networks(false))
            extended.append(Option{"route", net, "", "net_gateway"});
        for (const auto& net : tb.tun_builder_local_networks(true))
            extended.append(Option{"route-ipv6", net, "net_gateway"});
        apply_routes(tb, extended, ip_ver_flags, quiet);
    }

    // Called even when nothing is redirected; both booleans are then false. A family is redirected
    // only if it also has an address: with just ifconfig-ipv6 on a layer 3 tunnel, the IPv4
    // argument is false whatever the flags say.
    if (!tb.tun_builder_reroute_gw(rg.redirect_ipv4() && (ip_ver_flags & IPv4),
                                   rg.redirect_ipv6() && (ip_ver_flags & IPv6), rg())) {
        throw tun_prop_route_error("tun_builder_reroute_gw for redirect-gateway failed");
    }

    const unsigned int dhcp = apply_dhcp_options(tb, opt, quiet);
    // Bit 1 of dhcp says that at least one DNS server was accepted. If IPv4 traffic is redirected
    // without one, name lookups could stop working, so either the fallback servers are added or
    // the condition is counted in the statistics.
    if ((ip_ver_flags & IPv4) && rg.redirect_ipv4() && !(dhcp & 1)) {
        if (config.fallback_dns) {
            if (!quiet)
                TUN_LOG_INFO("Google DNS fallback enabled");
            // Not guarded by a try block: if the builder refuses a fallback server, the whole
            // setup fails.
            add_fallback_dns(tb);
        } else if (stats && !(config.layer == Layer(Layer::OSI_LAYER_2))) {
            stats->error(SessionStats::REROUTE_GW_NO_DNS);
        }
    }

    if (server_addr.defined()) {
        if (!tb.tun_builder_set_remote_address(server_addr.to_string(), server_addr.is_ipv6())) {
            throw tun_prop_error("tun_builder_set_remote_address failed");
        }
    }
    if (!tb.tun_builder_set_layer(config.layer.to_value()))
        throw tun_prop_error("tun_builder_set_layer failed");
    apply_mtu(tb, state, opt, config.mtu, config.max_mtu);
    // An empty name is left out and is not an error.
    if (!config.session_name.empty() && !tb.tun_builder_set_session_name(config.session_name)) {
        throw tun_prop_error("tun_builder_set_session_name failed");
    }
}

// A missing route-gateway is allowed and gives a default-constructed address, which the subnet
// branch of apply_ifconfig passes on. A gateway that is present but not IPv4 throws.
IP::Addr TunProp::read_route_gateway(const OptionList& opt) {
    const Option* o = opt.get_last("route-gateway");
    if (!o)
        return IP::Addr();
    IP::Addr gw = IP::Addr::parse(o->arg(1, 256), "route-gateway");
    if (gw.version() != IP::Addr::V4) {
        throw tun_prop_error(
            "route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)");
    }
    return gw;
}

// Sends the tunnel addresses to the builder and returns the families that got one: IPv4, IPv6,
// both, or 0 if neither directive is present. When a directive is repeated, the last one counts.
unsigned int TunProp::apply_ifconfig(TunBuilderBase& tb, State* state, const OptionList& opt) {
    // net30 applies when no topology is given. The choice changes the meaning of the second
    // ifconfig argument: a netmask for subnet, the peer address for net30.
    enum { NET30, SUBNET } top = NET30;
    if (const Option* t = opt.get_last("topology")) {
        const std::string& word = t->arg(1, 16);
        if (word == "subnet") {
            top = SUBNET;
        } else if (word != "net30") {
            throw option_error("only topology 'subnet' and 'net30' supported");
        }
    }

    unsigned int mask = 0;
    if (const Option* o = opt.get_last("ifconfig")) {
        if (top == SUBNET) {
            const auto pair =
                IP::AddrMaskPair::parse_pair(o->arg(1, 256), o->arg_optional(2, 256), "ifconfig");
            const IP::Addr gw = read_route_gateway(opt);
            if (pair.version() != IP::Addr::V4)
                throw tun_prop_error("ifconfig address is not IPv4 (topology subnet)");
            if (!tb.tun_builder_add_address(pair.addr.to_string(),
                                            static_cast<int>(pair.netmask.prefix_len()), gw.to_string(),
                                            false, false)) {
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology subnet)");
            }
            // State is written after the builder has accepted the address, so a refusal leaves
            // these two fields unchanged.
            if (state) {
                state->vpn_ipv4 = pair.addr;
                state->vpn_gateway_ipv4 = gw;
            }
        } else {
            const IP::Addr remote = IP::Addr::parse(o->arg(2, 256));
            const IP::Addr local = IP::Addr::parse(o->arg(1, 256));
            const IP::Addr netmask = IP::Addr::parse("255.255.255.252");
            if (local.version() != IP::Addr::V4 || remote.version() != IP::Addr::V4) {
                throw tun_prop_error("ifconfig address is not IPv4 (topology net30)");
            }
            if (!(IP::Addr::bitwise_and(local, netmask) == IP::Addr::bitwise_and(remote, netmask))) {
                throw tun_prop_error("ifconfig addresses are not in the same /30 subnet (topology net30)");
            }
            if (!tb.tun_builder_add_address(local.to_string(), 30, remote.to_string(), false, true)) {
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology net30)");
            }
            if (state) {
                state->vpn_ipv4 = local;
                state->vpn_gateway_ipv4 = remote;
            }
        }
        mask |= IPv4;
    }

    if (const Option* o = opt.get_last("ifconfig-ipv6")) {
        const auto pair = IP::AddrMaskPair::parse(o->arg(1, 256), "ifconfig-ipv6");
        if (pair.version() != IP::Addr::V6)
            throw tun_prop_error("ifconfig-ipv6 address is not IPv6");
        std::string gw_text;
        // The size counts the directive name, so 3 means that a gateway follows the address.
        // Without one, the builder gets an empty gateway text.
        if (o->size() >= 3) {
            const IP::Addr gw = IP::Addr::parse(o->arg(2, 256), "ifconfig-ipv6");
            if (gw.version() != IP::Addr::V6)
                throw tun_prop_error("ifconfig-ipv6 gateway is not IPv6");
            if (state)
                state->vpn_gateway_ipv6 = gw;
            gw_text = gw.to_string();
        }
        if (!tb.tun_builder_add_address(pair.addr.to_string(), static_cast<int>(pair.netmask.prefix_len()),
                                        gw_text, true, false)) {
            throw tun_prop_error("tun_builder_add_address IPv6 failed");
        }
        if (state)
            state->vpn_ipv6 = pair.addr;
        mask |= IPv6;
    }
    return mask;
}

// Sets the metric for routes that carry none of their own. Errors, including the two thrown here,
// end in the catch block: a bad value costs only the default metric and never the whole setup.
void TunProp::apply_route_metric(TunBuilderBase& tb, const OptionList& opt, bool quiet) {
    try {
        if (const Option* o = opt.get_last("route-metric")) {
            const int metric = o->arg_int(1);
            // Both ends are allowed: 0 and 1000000 pass, -1 and 1000001 do not.
            if (metric < 0 || metric > 1000000)
                throw tun_prop_error("route-metric is out of range");
            if (!tb.tun_builder_set_route_metric_default(metric)) {
                throw tun_prop_error("tun_builder_set_route_metric_default failed");
            }
        }
    } catch (const std::exception& e) {
        if (!quiet)
            TUN_LOG_ERROR("exception processing route-metric: " << e.what());
    }
}

// Decides between adding a route (true) and excluding it (false). A route with no target goes into
// the tunnel. Any other word throws, and apply_routes then drops that single route.
bool TunProp::route_target_is_vpn(const Option& o, size_t target_index) {
    if (o.size() <= target_index)
        return true;
    const std::string& target = o.term(target_index);
    if (target == "vpn_gateway")
        return true;
    if (target == "net_gateway")
        return false;
    throw tun_prop_route_error("route destinations other than vpn_gateway or net_gateway are not supported");
}

// Single exit for added and excluded routes, turning a false result into an exception. Both
// callers catch it for each route, so one refusal does not stop the routes that follow.
void TunProp::send_route(TunBuilderBase& tb, bool add, const IP::Addr& addr, int prefix_length, int metric,
                         bool ipv6) {
    const std::string text = addr.to_string();
    if (add) {
        if (!tb.tun_builder_add_route(text, prefix_length, metric, ipv6)) {
            throw tun_prop_route_error("tun_builder_add_route failed");
        }
    } else if (!tb.tun_builder_exclude_route(text, prefix_length, metric, ipv6)) {
        throw tun_prop_route_error("tun_builder_exclude_route failed");
    }
}

// Reads the routes of the enabled families only; those of a family without a tunnel address are
// passed over without a message.
void TunProp::apply_routes(TunBuilderBase& tb, const OptionList& opt, unsigned int ip_ver_flags, bool quiet) {
    if (ip_ver_flags & IPv4) {
        if (const auto* il = opt.lookup("route")) {
            for (auto i : *il) {
                const Option& o = opt[i];
                // The try block sits inside the loop so that a faulty route is skipped alone. With
                // quiet set it is still skipped, just not logged.
                try {
                    const auto pair =
                        IP::AddrMaskPair::parse_pair(o.arg(1, 256), o.arg_optional(2, 256), "route");
                    int metric = -1;
                    // The layout is name, address, netmask, target, metric, so a metric exists
                    // only from size 5 on. An explicit -1 is accepted and means the same as
                    // leaving it out.
                    if (o.size() >= 5) {
                        metric = o.arg_int(4);
                        if (metric != -1 && (metric < 0 || metric > 1000000))
                            o.throw_range_error(4, 0, 1000000);
                    }
                    if (!(IP::Addr::bitwise_and(pair.addr, pair.netmask) == pair.addr)) {
                        throw tun_prop_error("route is not canonical");
                    }
                    if (pair.version() != IP::Addr::V4)
                        throw tun_prop_error("route is not IPv4");
                    const bool add = route_target_is_vpn(o, 3);
                    send_route(tb, add, pair.addr, static_cast<int>(pair.netmask.prefix_len()), metric,
                               false);
                } catch (const std::exception& e) {
                    if (!quiet)
                        TUN_LOG_ERROR("exception parsing IPv4 route: " << o.render(RENDER_LOG) << " : "
                                                                       << e.what());
                }
            }
        }
    }
    if (ip_ver_flags & IPv6) {
        if (const auto* il = opt.lookup("route-ipv6")) {
            for (auto i : *il) {
                const Option& o = opt[i];
                try {
                    const auto pair = IP::AddrMaskPair::parse(o.arg(1, 256), "route-ipv6");
                    int metric = -1;
                    // The prefix length is part of the address here, so target and metric sit one
                    // place earlier than in an IPv4 route: index 2 and index 3.
                    if (o.size() >= 4) {
                        metric = o.arg_int(3);
                        if (metric != -1 && (metric < 0 || metric > 1000000))
                            o.throw_range_error(3, 0, 1000000);
                    }
                    if (!(IP::Addr::bitwise_and(pair.addr, pair.netmask) == pair.addr)) {
                        throw tun_prop_error("route is not canonical");
                    }
                    if (pair.version() != IP::Addr::V6)
                        throw tun_prop_error("route is not IPv6");
                    const bool add = route_target_is_vpn(o, 2);
                    send_route(tb, add, pair.addr, static_cast<int>(pair.netmask.prefix_len()), metric, true);
                } catch (const std::exception& e) {
                    if (!quiet)
                        TUN_LOG_ERROR("exception parsing IPv6 route: " << o.render(RENDER_LOG) << " : "
                                                                       << e.what());
                }
            }
        }
    }
}

// Keeps the other known server addresses outside the tunnel. For example, cached addresses A, B
// and B, C with A as the current server lead to exclusions for B and C, one call each.
void TunProp::exclude_remote_hosts(TunBuilderBase& tb, const std::vector<RemoteHost>& hosts,
                                   const IP::Addr& server_addr, bool quiet) {
    IP::AddrList addrs;
    for (const auto& h : hosts) {
        for (const auto& a : h.cached_addresses) {
            // Different hosts can share an address; without this check the builder would get the
            // same exclusion twice. The search is linear, which suits short lists.
            bool seen = false;
            for (const auto& b : addrs)
                seen = seen || (a == b);
            if (!seen)
                addrs.push_back(a);
        }
    }
    for (const auto& a : addrs) {
        // The current server is skipped because apply_options hands it to the builder separately,
        // through tun_builder_set_remote_address.
        if (a == server_addr)
            continue;
        try {
            // A full-length prefix limits the exclusion to this single address: 32 bits for IPv4,
            // 128 for IPv6.
            send_route(tb, false, a, a.is_ipv6() ? 128 : 32, -1, a.is_ipv6());
        } catch (const std::exception& e) {
            if (!quiet)
                TUN_LOG_ERROR("exception adding remote bypass route: " << a.to_string() << " : " << e.what());
        }
    }
}

// Uses the pushed tun-mtu if there is one and the configured default otherwise. The upper limit
// and the copy into state apply to the pushed value only; the default is passed on as it is.
void TunProp::apply_mtu(TunBuilderBase& tb, State* state, const OptionList& opt, int default_mtu,
                        int max_mtu) {
    int mtu = default_mtu;
    if (const Option* o = opt.get_last("tun-mtu")) {
        const std::string& s = o->arg(1, 16);
        size_t k = (!s.empty() && s[0] == '-') ? 1 : 0;
        // Demands one to six digits after an optional minus sign. This refuses an empty text and a
        // lone "-", and keeps the number small enough that std::stol cannot overflow.
        bool ok = k < s.size() && s.size() - k <= 6;
        for (size_t j = k; ok && j < s.size(); ++j)
            ok = s[j] >= '0' && s[j] <= '9';
        const long v = ok ? std::stol(s) : 0;
        // A negative number passes the digit check but fails here, as does 67; 68 and 65535 are
        // the outermost accepted values. With a maximum of 1400, a pushed 1500 is accepted and
        // then lowered to 1400.
        if (!ok || v < 68 || v > 65535)
            throw option_error("tun-mtu parse/range issue");
        // A maximum of 0 means no maximum: capping by it would turn a pushed MTU into 0.
        mtu = static_cast<int>(v);
        if (max_mtu > 0 && mtu > max_mtu)
            mtu = max_mtu;
        if (state)
            state->mtu = mtu;
    }
    // A value of 0 or less means that no MTU is known, so the builder is not called.
    if (mtu > 0 && !tb.tun_builder_set_mtu(mtu))
        throw tun_prop_error("tun_builder_set_mtu failed");
}

// ---- DNS and DHCP options

int parse_dns_priority(const std::string& text) {
    // Four characters are enough for the longest valid value, "-128". The limit also keeps the sum
    // below from overflowing.
    bool ok = !text.empty() && text.size() <= 4;
    size_t k = ok && text[0] == '-' ? 1 : 0;
    for (size_t j = k; ok && j < text.size(); ++j)
        ok = text[j] >= '0' && text[j] <= '9';
    int v = 0;
    if (ok) {
        for (size_t j = k; j < text.size(); ++j)
            v = v * 10 + (text[j] - '0');
        if (k)
            v = -v;
        // The range is checked after the sign is applied, because the two ends differ: "-128" is
        // valid, while "128" throws.
        ok = v >= -128 && v <= 127;
    }
    if (!ok)
        throw option_error("dns server priority '" + text + "' invalid");
    return v;
}

// Splits text into words at whitespace, with double quotes holding a word together. The text a "b
// c" d gives three words: a, then b c, then d. The quote marks themselves are dropped, and a quote
// left open runs to the end of the text.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // started tells an empty word from no word at all: a pair of quotes with nothing between them
    // yields one empty string, while a run of spaces yields nothing.
    bool in_quote = false, escape = false, started = false;
    for (char ch : text) {
        // std::isspace is undefined for negative values, which a plain char can hold for bytes
        // above 127.
        const unsigned char c = static_cast<unsigned char>(ch);
        // After a backslash this block is skipped once, so a quote or another backslash is taken
        // literally. Whitespace outside quotes still ends the word, even after a backslash.
        if (!escape) {
            if (c == '\\') {
                escape = true;
                if (in_quote)
                    started = true;
                continue;
            }
            if (c == '"') {
                in_quote = !in_quote;
                if (in_quote)
                    started = true;
                continue;
            }
        }
        escape = false;
        if (c == 0xFF)
            continue;
        if (!std::isspace(c) || in_quote) {
            word += ch;
            started = true;
        } else if (started) {
            out.push_back(std::move(word));
            // A moved-from string has no guaranteed content, so it is cleared before the next word
            // is collected.
            word.clear();
            started = false;
        }
    }
    // The last word usually has no whitespace after it and would be lost without this step.
    if (started)
        out.push_back(std::move(word));
    return out;
}

// Collects the dns directives into search domains and a table of servers keyed by priority. Any
// malformed directive throws, and as apply_dhcp_options builds this object outside a try block,
// that ends the whole setup.
DnsOptionSet::DnsOptionSet(const OptionList& opt) {
    const auto* il = opt.lookup("dns");
    if (!il)
        return;
    for (auto idx : *il) {
        const Option& o = opt[idx];
        const size_t n = o.size();
        // The size is tested before the word is read, so a bare directive with no arguments goes
        // on to the error below and is not read past its end.
        if (n >= 3 && o.term(1) == "search-domains") {
            for (size_t j = 2; j < n; ++j)
                search_domains.push_back(o.term(j));
            continue;
        }
        if (n < 5 || o.term(1) != "server") {
            throw option_error("dns option unknown or invalid number of parameters " + o.render(RENDER_LOG));
        }
        const int prio = parse_dns_priority(o.term(2));
        // Creates the entry on first use and finds it again later, so several lines with the same
        // priority describe one server together.
        DnsServerSetting& s = servers[prio];
        const std::string p = std::to_string(prio);
        const std::string& what = o.term(3);
        // A size of at most 6 allows two addresses, at index 4 and 5. There is one slot per
        // family, so a second address of the same family replaces the first.
        if (what == "address" && n <= 6) {
            for (size_t j = 4; j < n; ++j) {
                const std::string& t = o.term(j);
                std::string host = t;
                unsigned int port = 0;
                const bool want_split =
                    (!t.empty() && t[0] == '[') || std::count(t.begin(), t.end(), ':') == 1;
                if (want_split && !HostPort::split(t, host, port)) {
                    throw option_error("dns server " + p + " invalid address: " + t);
                }
                IP::Addr a;
                // The parser's own error is replaced so that the message names the server priority
                // and the text as it was written.
                try {
                    a = IP::Addr::parse(host);
                } catch (const std::exception&) {
                    throw option_error("dns server " + p + " invalid address: " + t);
                }
                if (a.is_ipv6()) {
                    s.ipv6 = a.as_ipv6();
                    s.ipv6_port = port;
                } else {
                    s.ipv4 = a.as_ipv4().to_uint32();
                    s.ipv4_port = port;
                }
            }
        } else if (what == "resolve-domains") {
            // Mode 1 means resolve-domains and mode 2 exclude-domains. A server can use only one
            // of them, as both share the same domain list. Repeating the same kind adds to the
            // list.
            if (s.domain_mode == 2) {
                throw option_error("dns server " + p +
                                   " cannot use resolve-domains and exclude-domains together");
            }
            s.domain_mode = 1;
            for (size_t j = 4; j < n; ++j)
                s.domains.push_back(o.term(j));
        } else if (what == "exclude-domains") {
            if (s.domain_mode == 1) {
                throw option_error("dns server " + p +
                                   " cannot use exclude-domains and resolve-domains together");
            }
            s.domain_mode = 2;
            for (size_t j = 4; j < n; ++j)
                s.domains.push_back(o.term(j));
        } else if (what == "dnssec" && n == 5) {
            const std::string& w = o.term(4);
            if (w == "no") {
                s.dnssec = 1;
            } else if (w == "yes") {
                s.dnssec = 2;
            } else if (w == "optional") {
                s.dnssec = 3;
            } else {
                throw option_error("dns server " + p + " dnssec setting '" + w + "' invalid");
            }
        } else if (what == "transport" && n == 5) {
            const std::string& w = o.term(4);
            if (w == "plain") {
                s.transport = 1;
            } else if (w == "DoH") {
                s.transport = 2;
            } else if (w == "DoT") {
                s.transport = 3;
            } else {
                throw option_error("dns server " + p + " transport '" + w + "' invalid");
            }
        } else if (what == "sni" && n == 5) {
            s.sni = o.term(4);
        } else {
            // A known setting with too many values also lands here, since the size is part of the
            // conditions above: "dnssec yes no" has size 6 and matches none of them.
            throw option_error("dns server " + p + " option '" + what + "' unknown or too many parameters");
        }
    }
    for (const auto& [prio, s] : servers) {
        if (s.ipv4 == 0 && s.ipv6.all_zero()) {
            throw option_error("dns server " + std::to_string(prio) + " does not have an address assigned");
        }
    }
}

// Passes DNS, domain, proxy and WINS settings to the builder. The dns directives go first and
// their failures throw; dhcp-option entries follow, and their failures are only logged. Bit 1 of
// the result reports an accepted DNS server, which apply_options needs for its fallback decision.
unsigned int TunProp::apply_dhcp_options(TunBuilderBase& tb, const OptionList& opt, bool quiet) {
    const DnsOptionSet dns(opt);
    unsigned int flags = 0;
    for (const auto& d : dns.search_domains) {
        if (!tb.tun_builder_add_search_domain(d))
            throw tun_prop_dhcp_option_error("tun_builder_add_search_domain failed");
    }
    for (const auto& [prio, s] : dns.servers) {
        if (s.ipv4 != 0) {
            if (!tb.tun_builder_add_dns_server(IPv4::Addr::from_uint32(s.ipv4).to_string(), false)) {
                throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
            }
            flags |= 1;
        }
        if (!s.ipv6.all_zero()) {
            if (!tb.tun_builder_add_dns_server(s.ipv6.to_string(), true)) {
                throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
            }
            flags |= 1;
        }
    }

    // Proxy values are gathered first and applied after the loop, so a repeated option results in
    // one builder call with the last value.
    std::string http_host, https_host, pac_url;
    unsigned int http_port = 0, https_port = 0;
    if (const auto* il = opt.lookup("dhcp-option")) {
        for (auto idx : *il) {
            const Option& o = opt[idx];
            try {
                const std::string& type = o.arg(1, 64);
                // DNS entries count only if the dns directives named no server. Otherwise they
                // match no branch and reach the last one, which at most logs them. The domain
                // entries below follow the same rule, but look at the search domains.
                if ((type == "DNS" || type == "DNS6") && dns.servers.empty()) {
                    // The required size includes the directive name and the type, so 3 means
                    // exactly one value.
                    o.require_exactly(3);
                    const IP::Addr a = IP::Addr::parse(o.arg(2, 256), "dns-server-ip");
                    if (!tb.tun_builder_add_dns_server(a.to_string(), a.is_ipv6())) {
                        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
                    }
                    // Set after the builder has accepted the server, so a refused one does not
                    // prevent the fallback.
                    flags |= 1;
                } else if ((type == "DOMAIN" || type == "DOMAIN-SEARCH") && dns.search_domains.empty()) {
                    o.require_at_least(3);
                    for (size_t j = 2; j < o.size(); ++j) {
                        // One argument may hold several domains: "a.example b.example" as a single
                        // argument leads to two calls.
                        for (const auto& w : split_words(o.arg(j, 256))) {
                            if (!tb.tun_builder_add_search_domain(w)) {
                                throw tun_prop_dhcp_option_error("tun_builder_add_search_domain failed");
                            }
                        }
                    }
                } else if (type == "ADAPTER_DOMAIN_SUFFIX") {
                    o.require_exactly(3);
                    if (!tb.tun_builder_set_adapter_domain_suffix(o.arg(2, 256))) {
                        throw tun_prop_dhcp_option_error("tun_builder_set_adapter_domain_suffix");
                    }
                } else if (type == "PROXY_BYPASS") {
                    o.require_at_least(3);
                    for (size_t j = 2; j < o.size(); ++j) {
                        for (const auto& w : split_words(o.arg(j, 256))) {
                            if (!tb.tun_builder_add_proxy_bypass(w)) {
                                throw tun_prop_dhcp_option_error("tun_builder_add_proxy_bypass");
                            }
                        }
                    }
                } else if (type == "PROXY_AUTO_CONFIG_URL") {
                    o.require_exactly(3);
                    pac_url = o.arg(2, 256);
                } else if (type == "PROXY_HTTP" || type == "PROXY_HTTPS") {
                    o.require_exactly(4);
                    std::string& host = type == "PROXY_HTTP" ? http_host : https_host;
                    unsigned int& port = type == "PROXY_HTTP" ? http_port : https_port;
                    host = o.arg(2, 256);
                    HostPort::check_port(o.arg(3, 256), type, &port);
                } else if (type == "WINS") {
                    o.require_exactly(3);
                    const IP::Addr a = IP::Addr::parse(o.arg(2, 256), "wins-server-ip");
                    if (a.version() != IP::Addr::V4)
                        throw tun_prop_dhcp_option_error("WINS addresses must be IPv4");
                    if (!tb.tun_builder_add_wins_server(a.to_string())) {
                        throw tun_prop_dhcp_option_error("tun_builder_add_wins_server failed");
                    }
                } else if (!quiet) {
                    TUN_LOG_ERROR("Unknown pushed DHCP option: " << o.render(RENDER_LOG));
                }
            } catch (const std::exception& e) {
                if (!quiet)
                    TUN_LOG_ERROR("exception parsing dhcp-option: " << o.render(RENDER_LOG) << " : "
                                                                    << e.what());
            }
        }
    }

    // A proxy failure is only logged, but the three settings share one try block: if the HTTP
    // proxy is refused, the HTTPS proxy and the configuration URL are not attempted.
    try {
        if (!http_host.empty() && !tb.tun_builder_set_proxy_http(http_host, static_cast<int>(http_port))) {
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_http");
        }
        if (!https_host.empty() &&
            !tb.tun_builder_set_proxy_https(https_host, static_cast<int>(https_port))) {
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_https");
        }
        if (!pac_url.empty() && !tb.tun_builder_set_proxy_auto_config_url(pac_url)) {
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_auto_config_url");
        }
    } catch (const std::exception& e) {
        if (!quiet)
            TUN_LOG_ERROR("exception setting dhcp-option for proxy: " << e.what());
    }
    return flags;
}

void TunProp::add_fallback_dns(TunBuilderBase& tb) {
    // The second server is tried only if the first was accepted; a refusal of either one throws.
    if (!tb.tun_builder_add_dns_server("8.8.8.8", false) ||
        !tb.tun_builder_add_dns_server("8.8.4.4", false)) {
        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed for Google DNS");
    }
}

}  // namespace zvproxy
