/*
 * Records the description of a virtual interface instead of applying it. Each tun_builder call
 * stores its arguments in fields of its own and answers true, so different kinds of items may
 * arrive in any order; single values are overwritten and lists grow in call order. Readers then
 * use the vpn accessors for the current tunnel addresses or describe for a text of the whole
 * state.
 */
#include "daemon/tun/client/tunBuilderCapture.h"

#include <sstream>

namespace zvproxy {

// Takes 0, 2 and 3, the same numbers to_value gives back; anything else, such as 1, throws.
Layer Layer::from_value(int value) {
    switch (value) {
        case 0:
            return Layer(UNDEF_LAYER);
        case 2:
            return Layer(OSI_LAYER_2);
        case 3:
            return Layer(OSI_LAYER_3);
        default:
            throw Exception("Layer: unrecognized layer value");
    }
}

int Layer::to_value() const {
    switch (type_) {
        case UNDEF_LAYER:
            return 0;
        case OSI_LAYER_2:
            return 2;
        case OSI_LAYER_3:
            return 3;
    }
    // Reached only if type_ holds none of the enumerators; throwing avoids running off the end
    // without a return value.
    throw Exception("Layer: unrecognized layer type");
}

const char* Layer::to_text() const {
    switch (type_) {
        case UNDEF_LAYER:
            return "UNDEF_LAYER";
        case OSI_LAYER_2:
            return "OSI_LAYER_2";
        case OSI_LAYER_3:
            return "OSI_LAYER_3";
    }
    throw Exception("Layer: unrecognized layer type");
}

// Optional parts appear only when set: prefix 24, gateway G and metric 5 on address A give "A/24
// -> G [METRIC=5]".
std::string TunBuilderCapture::RouteEntry::to_string() const {
    std::string s = address + "/" + std::to_string(prefix_length);
    if (!gateway.empty())
        s += " -> " + gateway;
    // A negative metric means none was given, while 0 is a real metric and is printed.
    if (metric >= 0)
        s += " [METRIC=" + std::to_string(metric) + "]";
    if (ipv6)
        s += " [IPv6]";
    if (net30)
        s += " [net30]";
    return s;
}

std::string TunBuilderCapture::RerouteGateway::to_string() const {
    // The flag word is written in hex after the label so that a change of the
    // redirect flags alone shows in the description.
    std::ostringstream os;
    // std::hex stays in force for later integers on the stream, so the flags come last. Flags of
    // 26 print as 0x1a.
    os << "IPv4=" << ipv4 << " IPv6=" << ipv6 << " flags=0x" << std::hex << flags;
    return os.str();
}

std::string TunBuilderCapture::DnsServerEntry::to_string() const {
    return address + (ipv6 ? " [IPv6]" : "");
}

bool TunBuilderCapture::tun_builder_set_remote_address(const std::string& address, bool ipv6) {
    remote_address.address = address;
    remote_address.ipv6 = ipv6;
    return true;
}

bool TunBuilderCapture::tun_builder_add_address(const std::string& address, int prefix_length,
                                                const std::string& gateway, bool ipv6, bool net30) {
    RouteEntry r;
    r.address = address;
    r.prefix_length = prefix_length;
    r.gateway = gateway;
    r.ipv6 = ipv6;
    r.net30 = net30;
    (ipv6 ? tunnel_address_index_ipv6 : tunnel_address_index_ipv4) =
        static_cast<int>(tunnel_addresses.size());
    // The index was taken from the size before this push, so it names the new entry. After an
    // IPv4, an IPv6 and another IPv4 address the indexes are 2 for IPv4 and 1 for IPv6: the latest
    // of each family counts, though all three stay in the list.
    tunnel_addresses.push_back(std::move(r));
    return true;
}

bool TunBuilderCapture::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) {
    reroute_gw = RerouteGateway{ipv4, ipv6, flags};
    return true;
}

bool TunBuilderCapture::tun_builder_set_route_metric_default(int metric) {
    route_metric_default = metric;
    return true;
}

bool TunBuilderCapture::tun_builder_add_route(const std::string& address, int prefix_length, int metric,
                                              bool ipv6) {
    // The empty gateway and false net30 make to_string leave both parts out.
    add_routes.push_back(RouteEntry{address, prefix_length, metric, "", ipv6, false});
    return true;
}

bool TunBuilderCapture::tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                                  bool ipv6) {
    exclude_routes.push_back(RouteEntry{address, prefix_length, metric, "", ipv6, false});
    return true;
}

bool TunBuilderCapture::tun_builder_add_dns_server(const std::string& address, bool ipv6) {
    dns_servers.push_back(DnsServerEntry{address, ipv6});
    return true;
}

bool TunBuilderCapture::tun_builder_add_search_domain(const std::string& domain) {
    search_domains.push_back(domain);
    return true;
}

bool TunBuilderCapture::tun_builder_set_layer(int value) {
    // An unknown value throws out of from_value before the assignment, so the earlier layer stays
    // and the caller gets an exception, not a false answer.
    layer = Layer::from_value(value);
    return true;
}

bool TunBuilderCapture::tun_builder_set_mtu(int value) {
    mtu = value;
    return true;
}

bool TunBuilderCapture::tun_builder_set_session_name(const std::string& name) {
    session_name = name;
    return true;
}

bool TunBuilderCapture::tun_builder_add_proxy_bypass(const std::string& bypass_host) {
    proxy_bypass.push_back(bypass_host);
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_auto_config_url(const std::string& url) {
    proxy_auto_config_url = url;
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_http(const std::string& host, int port) {
    http_proxy = ProxyHostPort{host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_https(const std::string& host, int port) {
    https_proxy = ProxyHostPort{host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_add_wins_server(const std::string& address) {
    wins_servers.push_back(address);
    return true;
}

bool TunBuilderCapture::tun_builder_set_block_ipv6(bool value) {
    block_ipv6 = value;
    return true;
}

bool TunBuilderCapture::tun_builder_set_adapter_domain_suffix(const std::string& name) {
    adapter_domain_suffix = name;
    return true;
}

// Null while no index is set. The pointer aims into tunnel_addresses, so a later
// tun_builder_add_address may leave it dangling; fetch it again after adding.
const TunBuilderCapture::RouteEntry* TunBuilderCapture::vpn_ipv4() const {
    return tunnel_address_index_ipv4 >= 0 ? &tunnel_addresses[static_cast<size_t>(tunnel_address_index_ipv4)]
                                          : nullptr;
}

const TunBuilderCapture::RouteEntry* TunBuilderCapture::vpn_ipv6() const {
    return tunnel_address_index_ipv6 >= 0 ? &tunnel_addresses[static_cast<size_t>(tunnel_address_index_ipv6)]
                                          : nullptr;
}

namespace {
// The title is written even for an empty list, so callers that want no bare heading test for
// emptiness first. The callable turns one element into its text.
template <typename LIST, typename F>
void render_list(std::ostream& os, const char* title, const LIST& list, F text) {
    os << title << ":\n";
    for (const auto& e : list)
        os << "  " << text(e) << '\n';
}
}  // namespace

// Writes the fields in a fixed order, whatever the order of the calls, so two captures can be
// compared as text. Some items are left out when unset, others are always written.
std::string TunBuilderCapture::describe() const {
    std::ostringstream os;
    os << "Session Name: " << session_name << '\n';
    os << "Layer: " << layer.to_text() << '\n';
    // An MTU of 0 counts as not set and gets no line.
    if (mtu)
        os << "MTU: " << mtu << '\n';
    os << "Remote Address: " << remote_address.to_string() << '\n';
    render_list(os, "Tunnel Addresses", tunnel_addresses, [](const RouteEntry& e) { return e.to_string(); });
    os << "Reroute Gateway: " << reroute_gw.to_string() << '\n';
    os << "Block IPv6: " << (block_ipv6 ? "yes" : "no") << '\n';
    // Here the unset mark is a negative number, so a default metric of 0 is still written.
    if (route_metric_default >= 0)
        os << "Route Metric Default: " << route_metric_default << '\n';
    // Routes, DNS servers and search domains keep their headings when empty, which shows that none
    // were given.
    render_list(os, "Add Routes", add_routes, [](const RouteEntry& e) { return e.to_string(); });
    render_list(os, "Exclude Routes", exclude_routes, [](const RouteEntry& e) { return e.to_string(); });
    render_list(os, "DNS Servers", dns_servers, [](const DnsServerEntry& e) { return e.to_string(); });
    render_list(os, "Search Domains", search_domains, [](const std::string& e) { return e; });
    if (!adapter_domain_suffix.empty())
        os << "Adapter Domain Suffix: " << adapter_domain_suffix << '\n';
    // Tested first so that an unused proxy bypass list leaves no heading; the WINS list below is
    // treated the same way.
    if (!proxy_bypass.empty()) {
        render_list(os, "Proxy Bypass", proxy_bypass, [](const std::string& e) { return e; });
    }
    if (!proxy_auto_config_url.empty())
        os << "Proxy Auto Config URL: " << proxy_auto_config_url << '\n';
    if (http_proxy.defined())
        os << "HTTP Proxy: " << http_proxy.to_string() << '\n';
    if (https_proxy.defined())
        os << "HTTPS Proxy: " << https_proxy.to_string() << '\n';
    if (!wins_servers.empty()) {
        render_list(os, "WINS Servers", wins_servers, [](const std::string& e) { return e; });
    }
    return os.str();
}

}  // namespace zvproxy
