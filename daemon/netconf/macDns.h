#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/common/rc.h"
#include "daemon/netconf/dsDict.h"
#include "daemon/tun/action.h"
#include "daemon/tun/client/tunBuilderCapture.h"

namespace zvproxy {

// Numbers of the kernel release (uname), -1 where unreadable.
class MacVersion {
  public:
    MacVersion();
    explicit MacVersion(const std::string& release);
    std::string to_string() const;
    int major = -1, minor = -1, build = -1;
};

// How the resolver cache is purged after a change; the default runs
// "resolvectl flush-caches" when that program exists, and nothing otherwise.
struct DnsPurgeSettings {
    std::vector<std::string> command = {"/usr/bin/resolvectl", "flush-caches"};
};
DnsPurgeSettings& dns_purge_settings();

class MacDNS : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<MacDNS>;
    ZV_EXCEPTION_TYPE(macdns_error, Exception);

    class Config : public RC<thread_safe_refcount> {
      public:
        using Ptr = RCPtr<Config>;
        Config() = default;
        explicit Config(const TunBuilderCapture& settings);
        std::string to_string() const;

        bool redirect_dns = false;
        int search_order = 5000;
        std::vector<std::string> dns_servers;
        std::vector<std::string> search_domains;
        std::string adapter_domain_suffix;
        // The tunnel device the settings belong to: where the system's
        // resolver takes DNS per device, redirect mode gives the servers to it.
        std::string interface_name;
    };

    // A fresh view of the store. `prefer_saved` names the primary service by
    // what the daemon saved when it applied, so that a revert acts on the
    // service that was changed even when the primary service moved since.
    class Info : public RC<thread_unsafe_refcount> {
      public:
        using Ptr = RCPtr<Info>;
        Info(DynamicStore& store, const std::string& client_name, bool prefer_saved = false);
        std::string to_string() const;
        DSDict global_ipv4;
        DSDict service_info;
        DSDict service_dns;
        std::optional<DSDict> primary_dns;

      private:
        static std::string primary_dns_key(const DSDict& global, const DSDict& info, bool prefer_saved);
    };

    explicit MacDNS(std::string client_name = "proxyConnect");

    bool setdns(const Config& config);
    bool resetdns();
    // After a crash the store still holds what the last apply saved: put it back.
    bool restore_after_crash();
    // Whether an apply left its restore marker (it is saved before the apply
    // changes anything and removed only once the revert has landed).
    bool crash_state_left();
    void purge_resolver_cache();
    bool signal_reconfiguration();
    // Why the last setdns or resetdns did not make every change it had to (a
    // refused write, a restore record that could not be saved), with the
    // system's reason; empty when it did.
    const std::string& last_error() const { return error_; }

    const std::string client_name;
    const MacVersion version;

  private:
    bool restore_primary_dns(Info* info);
    bool write_marker(Info& info);
    void cleanup_previous_service(Info& fresh);
    Info::Ptr previous_;
    std::string error_;
};

class MacDNSWatchdog : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<MacDNSWatchdog>;
    enum Flags : unsigned int { DNS_ENABLE = 1, DNS_SYNC = 2, DNS_PURGE = 4 };

    MacDNSWatchdog();
    // Applies (with a Config) or reverts (without). The watchdog thread that
    // keeps settings applied is not part of this system: DNS_ENABLE is logged
    // and handled as a one-time apply.
    bool setdns(const MacDNS::Config::Ptr& config, unsigned int flags);
    // Why the last setdns did not make every change it had to; empty when it did.
    const std::string& last_error() const { return macdns_->last_error(); }

    class DNSAction : public Action {
      public:
        DNSAction(const MacDNSWatchdog::Ptr& parent, const MacDNS::Config::Ptr& config, unsigned int flags)
            : parent_(parent), config_(config), flags_(flags) {}
        // A change that could not be made, or not be recorded for its undo,
        // fails the step with the reason, so that the set-up reverts and says so.
        void execute(std::ostream& os) override;
        std::string to_string() const override;

      private:
        MacDNSWatchdog::Ptr parent_;
        MacDNS::Config::Ptr config_;
        unsigned int flags_;
    };

  private:
    MacDNS::Config::Ptr config_;
    MacDNS::Ptr macdns_;
};

}  // namespace zvproxy
