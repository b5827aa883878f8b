/*
 * Declares how a parsed option list is turned into settings on a TunBuilderBase. apply_options
 * takes the whole list with the server address and a Settings, and the other static functions take
 * one part of the work each. TunProp has no data members: input arrives as arguments, and results
 * leave through the builder, the State pointer or the return value. GatewayRedirectFlags and
 * DnsOptionSet are built from an option list too and keep what they read from it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/rc.h"
#include "daemon/tun/client/sessionStats.h"
#include "daemon/tun/client/tunBuilderCapture.h"
#include "daemon/tun/ipAddr.h"
#include "daemon/tun/options.h"

namespace zvproxy {

// Bits of the redirect word built from "redirect-gateway" / "redirect-private".
enum RedirectGatewayFlags : unsigned int {
    REDIRECT_ON = 0x1,
    REDIRECT_DEFAULT_ROUTE = 0x2,
    REDIRECT_LOCAL = 0x4,
    REDIRECT_AUTO_LOCAL = 0x8,
    REDIRECT_DEF1 = 0x10,
    REDIRECT_BYPASS_DHCP = 0x20,
    REDIRECT_BYPASS_DNS = 0x40,
    REDIRECT_BLOCK_LOCAL = 0x80,
    REDIRECT_IPV4 = 0x100,
    REDIRECT_IPV6 = 0x200,
};

// The word starts as REDIRECT_IPV4, so IPv4 is selected from the outset while the IPv6 bit has to
// be added.
class GatewayRedirectFlags {
  public:
    explicit GatewayRedirectFlags(const OptionList& opt);
    unsigned int operator()() const { return flags_; }
    // 0x103 is REDIRECT_ON, REDIRECT_DEFAULT_ROUTE and REDIRECT_IPV4 together, and all three must
    // be set: 0x113 answers true, 0x101 false. The mask is written as a number, so it must follow
    // any change to the enum values.
    bool redirect_ipv4() const { return (flags_ & 0x103) == 0x103; }
    // The same test with the IPv6 bit: 0x303 satisfies both functions, 0x203 this one alone.
    bool redirect_ipv6() const { return (flags_ & 0x203) == 0x203; }

  private:
    void add_flags(const Option& o);
    unsigned int flags_ = REDIRECT_IPV4;
};

class TunProp {
  public:
    ZV_EXCEPTION_TYPE(tun_prop_error, Exception);
    ZV_EXCEPTION_TYPE(tun_prop_route_error, Exception);
    ZV_EXCEPTION_TYPE(tun_prop_dhcp_option_error, Exception);

    struct RemoteHost {
        std::string host;
        IP::AddrList cached_addresses;
    };

    struct Settings {
        std::string session_name;
        int mtu = 0;
        int max_mtu = 0;
        bool fallback_dns = false;
        bool local_lan_access = false;
        Layer layer{Layer::OSI_LAYER_3};
        // Null until set, so test it before reading. Copies of a Settings share one list, which is
        // const through this pointer.
        std::shared_ptr<const std::vector<RemoteHost>> remote_hosts;
        bool bypass_remote_hosts = false;
    };

    // The reference count is the thread-unsafe kind, so keep all pointers to one State on one
    // thread.
    struct State : public RC<thread_unsafe_refcount> {
        using Ptr = RCPtr<State>;
        std::string iface_name;
        IP::Addr vpn_ipv4;
        IP::Addr vpn_ipv6;
        IP::Addr vpn_gateway_ipv4;
        IP::Addr vpn_gateway_ipv6;
        int mtu = 0;
        bool tun_prefix = false;
        bool vnet_header = false;
    };

    // The values are separate bits, so an unsigned int can hold both as 3.
    enum IPVersionMask : unsigned int { IPv4 = 1, IPv6 = 2 };

    static void apply_options(TunBuilderBase& tb, State* state, SessionStats* stats,
                              const IP::Addr& server_addr, const Settings& config, const OptionList& opt,
                              bool quiet);

    // DNS, search domains, proxies and WINS; answers 1 when a DNS server was added.
    static unsigned int apply_dhcp_options(TunBuilderBase& tb, const OptionList& opt, bool quiet);
    static void add_fallback_dns(TunBuilderBase& tb);

    static unsigned int apply_ifconfig(TunBuilderBase& tb, State* state, const OptionList& opt);
    static IP::Addr read_route_gateway(const OptionList& opt);
    static void apply_route_metric(TunBuilderBase& tb, const OptionList& opt, bool quiet);
    static void apply_routes(TunBuilderBase& tb, const OptionList& opt, unsigned int ip_ver_flags,
                             bool quiet);
    static bool route_target_is_vpn(const Option& o, size_t target_index);
    static void send_route(TunBuilderBase& tb, bool add, const IP::Addr& addr, int prefix_length, int metric,
                           bool ipv6);
    static void exclude_remote_hosts(TunBuilderBase& tb, const std::vector<RemoteHost>& hosts,
                                     const IP::Addr& server_addr, bool quiet);
    static void apply_mtu(TunBuilderBase& tb, State* state, const OptionList& opt, int default_mtu,
                          int max_mtu);
};

// The parsed "dns" options: search domains and servers by priority.
struct DnsServerSetting {
    uint32_t ipv4 = 0;
    IPv6::Addr ipv6;
    unsigned int ipv4_port = 0;
    unsigned int ipv6_port = 0;
    std::vector<std::string> domains;
    int domain_mode = 0;  // 1 resolve, 2 exclude
    int dnssec = 0;       // 1 no, 2 yes, 3 optional
    int transport = 0;    // 1 plain, 2 DoH, 3 DoT
    std::string sni;
};

struct DnsOptionSet {
    explicit DnsOptionSet(const OptionList& opt);
    std::vector<std::string> search_domains;
    // The map holds one entry per priority number, and negative numbers sort ahead of 0.
    std::map<int, DnsServerSetting> servers;  // ascending priority
};

int parse_dns_priority(const std::string& text);
std::vector<std::string> split_words(const std::string& text);

}  // namespace zvproxy
