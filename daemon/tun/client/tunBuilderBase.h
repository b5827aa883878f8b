/*
 * Defines the calls that describe a virtual interface piece by piece, each with a default body
 * that ignores its arguments. An implementation overrides the calls it supports and inherits a
 * fixed answer for the others. The class holds no data, so whatever has to be remembered between
 * calls belongs to the implementation.
 */
#pragma once

#include <string>
#include <vector>

namespace zvproxy {

// What the option translation states about the virtual interface, one item per
// call. A false answer means the item was not taken.
class TunBuilderBase {
  public:
    // Virtual so that deleting an implementation through a base pointer runs its own destructor.
    virtual ~TunBuilderBase() = default;

    virtual bool tun_builder_begin() { return false; }
    virtual bool tun_builder_set_layer(int layer) { return false; }
    virtual bool tun_builder_set_remote_address(const std::string& address, bool ipv6) { return false; }
    virtual bool tun_builder_add_address(const std::string& address, int prefix_length,
                                         const std::string& gateway, bool ipv6, bool net30) {
        return false;
    }
    virtual bool tun_builder_set_route_metric_default(int metric) { return false; }
    virtual bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) { return false; }
    virtual bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) {
        return false;
    }
    virtual bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric,
                                           bool ipv6) {
        return false;
    }
    virtual bool tun_builder_add_dns_server(const std::string& address, bool ipv6) { return false; }
    virtual bool tun_builder_add_search_domain(const std::string& domain) { return false; }
    virtual bool tun_builder_set_mtu(int mtu) { return false; }
    virtual bool tun_builder_set_session_name(const std::string& name) { return false; }
    virtual bool tun_builder_add_proxy_bypass(const std::string& bypass_host) { return false; }
    virtual bool tun_builder_set_proxy_auto_config_url(const std::string& url) { return false; }
    virtual bool tun_builder_set_proxy_http(const std::string& host, int port) { return false; }
    virtual bool tun_builder_set_proxy_https(const std::string& host, int port) { return false; }
    virtual bool tun_builder_add_wins_server(const std::string& address) { return false; }
    virtual bool tun_builder_set_block_ipv6(bool block_ipv6) { return false; }
    virtual bool tun_builder_set_adapter_domain_suffix(const std::string& name) { return false; }
    // The answer is an int, so the refusing default is -1; false would convert to 0 here.
    virtual int tun_builder_establish() { return -1; }
    // Unlike the other bool calls this one defaults to true, so an implementation that leaves it
    // out does not report a failure.
    virtual bool tun_builder_persist() { return true; }
    // An empty list by default, so a caller that loops over it has nothing to do.
    virtual std::vector<std::string> tun_builder_local_networks(bool ipv6) { return {}; }
    virtual void tun_builder_teardown(bool disconnect) {}
};

}  // namespace zvproxy
