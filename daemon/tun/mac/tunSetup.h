#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "daemon/common/rc.h"
#include "daemon/tun/action.h"
#include "daemon/tun/client/tunBuilderCapture.h"
#include "daemon/tun/command.h"
#include "daemon/tun/exception.h"
#include "daemon/tun/ipAddr.h"
#include "platform/dynstore/dynamicStore.h"

namespace zvproxy {

// An error with a code word and its text (code 18 with the flag bit for a
// device that cannot be set up).
class ErrorCode : public ExceptionCode {
  public:
    ErrorCode(uint32_t word, std::string text) : ExceptionCode(word), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

// The default gateways as the store reads them before the tunnel exists.
struct MacGWInfo {
    struct Variant {
        std::string iface;
        IP::Addr router;
        bool defined() const { return !iface.empty() && router.defined(); }
    };
    explicit MacGWInfo(DynamicStore& store);
    static Variant read(DynamicStore& store, int version);
    Variant ipv4;
    Variant ipv6;
};

namespace TunBuilderSetup {
struct Config {
    virtual ~Config() = default;
};

class Base : public DestructorBase {
  public:
    using Ptr = RCPtr<Base>;
    virtual int open_free_utun(const TunBuilderCapture& capture, Config* config, void* stop,
                               std::ostream& os) = 0;
};
}  // namespace TunBuilderSetup

namespace TunMac {

namespace UTun {
ZV_EXCEPTION_TYPE(utun_error, Exception);
// Opens "utun<unit>" on the Linux device layer; -1 when the unit is taken.
int open_unit(std::string& name, unsigned unit);
}  // namespace UTun

// System programs of the set-up (the `ip` tool of iproute2).
struct SetupSettings {
    std::string ip = "/sbin/ip";
};
SetupSettings& setup_settings();

class Setup : public TunBuilderSetup::Base {
  public:
    using Ptr = RCPtr<Setup>;
    ZV_EXCEPTION_TYPE(tun_mac_setup, Exception);

    enum RouteFlags : unsigned int {
        ROUTE_IPV6 = 1,
        ROUTE_IFACE = 2,
        ROUTE_SCOPED_GATEWAY = 4,
        ROUTE_REJECT = 16
    };
    static constexpr uint32_t ERROR_WORD = 0x80000012;

    struct Config : public TunBuilderSetup::Config {
        std::string iface_name;
        Layer layer;
        bool tun_prefix = false;
        // out: every packet on the device carries the virtio-net header (the device's offload framing).
        bool vnet_header = false;
    };

    ~Setup() override;

    int open_free_utun(const TunBuilderCapture& capture, TunBuilderSetup::Config* config, void* stop,
                       std::ostream& os) override;
    void destroy(std::ostream& os) override;

    static void build_actions(const std::string& iface, const TunBuilderCapture& pull, const MacGWInfo& gw,
                              ActionList& create, ActionList& destroy, std::ostream& os);
    static std::pair<Command::Ptr, Command::Ptr> route_command(const std::string& address, int prefix_length,
                                                               const std::string& gateway,
                                                               const std::string& iface, unsigned int flags);
    static void add_route_pair(const std::string& address, int prefix_length, const std::string& gateway,
                               const std::string& iface, unsigned int flags, ActionList& create,
                               ActionList& destroy);

    const ActionList::Ptr& revert_list() const { return revert_list_; }

  private:
    ActionList::Ptr revert_list_;
};

}  // namespace TunMac

// `iface` names the tunnel device the DNS settings belong to.
void add_dns_actions(const TunBuilderCapture& capture, const std::string& iface, unsigned int flags,
                     ActionList& create, ActionList& destroy);
void add_proxy_actions(const TunBuilderCapture& capture, ActionList& create, ActionList& destroy);

}  // namespace zvproxy
