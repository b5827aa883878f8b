/*
 * Keeps the description of a tunnel interface as plain data, so that it can be examined after it
 * has been built. A caller such as TunProp works against the TunBuilderBase interface and hands
 * over one item per call; the public fields are where the result is read. The calls report success
 * as a bool, and TunProp turns false into an exception. The fields have no lock, so filling and
 * reading them from different threads needs outside ordering.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/tun/client/tunBuilderBase.h"
#include "daemon/tun/exception.h"

namespace zvproxy {

class Layer {
  public:
    // These numbers are internal and differ from the option numbers: layer 3 is stored as 2.
    // Casting type() to int therefore gives the wrong number for tun_builder_set_layer, which is
    // why TunProp passes to_value().
    enum Type { UNDEF_LAYER = 0, OSI_LAYER_2 = 1, OSI_LAYER_3 = 2 };

    Layer() = default;
    Layer(Type t) : type_(t) {}  // NOLINT: a Layer is its type

    // 0, 2 and 3 as the option text writes them.
    static Layer from_value(int value);
    int to_value() const;
    const char* to_text() const;
    Type type() const { return type_; }
    bool operator==(const Layer& o) const { return type_ == o.type_; }

  private:
    Type type_ = UNDEF_LAYER;
};

// Records every item of the interface description in plain fields.
class TunBuilderCapture : public TunBuilderBase {
  public:
    using Ptr = std::shared_ptr<TunBuilderCapture>;

    struct RouteEntry {
        std::string address;
        int prefix_length = 0;
        // -1 stands for "no metric given", the same value TunProp passes for a route without one.
        // 0 is a real metric, so test for a negative value and not for zero.
        int metric = -1;
        std::string gateway;
        bool ipv6 = false;
        bool net30 = false;
        std::string to_string() const;
    };
    struct RerouteGateway {
        bool ipv4 = false;
        bool ipv6 = false;
        unsigned int flags = 0;
        std::string to_string() const;
    };
    struct DnsServerEntry {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const;
    };
    struct ProxyHostPort {
        std::string host;
        int port = 0;
        // The host alone decides; a host with port 0 still counts as defined.
        bool defined() const { return !host.empty(); }
        std::string to_string() const { return host + " " + std::to_string(port); }
    };
    struct RemoteAddress {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const { return address + (ipv6 ? " [IPv6]" : ""); }
    };

    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway,
                                 bool ipv6, bool net30) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_set_route_metric_default(int metric) override;
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                   bool ipv6) override;
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override;
    bool tun_builder_add_search_domain(const std::string& domain) override;
    bool tun_builder_set_layer(int layer) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& bypass_host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, int port) override;
    bool tun_builder_set_proxy_https(const std::string& host, int port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    bool tun_builder_set_block_ipv6(bool value) override;
    bool tun_builder_set_adapter_domain_suffix(const std::string& name) override;

    std::string describe() const;

    const RouteEntry* vpn_ipv4() const;
    const RouteEntry* vpn_ipv6() const;

    std::string session_name;
    // 0 means that no MTU was set: TunProp::apply_mtu makes no call for a value of 0 or less.
    int mtu = 0;
    Layer layer{Layer::OSI_LAYER_3};
    RemoteAddress remote_address;
    std::vector<RouteEntry> tunnel_addresses;
    // Positions in tunnel_addresses, one for each address family. The start value -1 is no valid
    // position, so check it before indexing.
    int tunnel_address_index_ipv4 = -1;
    int tunnel_address_index_ipv6 = -1;
    RerouteGateway reroute_gw;
    bool block_ipv6 = false;
    int route_metric_default = -1;
    std::vector<RouteEntry> add_routes;
    std::vector<RouteEntry> exclude_routes;
    std::vector<DnsServerEntry> dns_servers;
    std::vector<std::string> search_domains;
    std::string adapter_domain_suffix;
    std::vector<std::string> proxy_bypass;
    std::string proxy_auto_config_url;
    ProxyHostPort http_proxy;
    ProxyHostPort https_proxy;
    std::vector<std::string> wins_servers;
};

}  // namespace zvproxy
