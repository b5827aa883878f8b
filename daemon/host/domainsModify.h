#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/host/domainQueryMatcher.h"

namespace zvproxy {

// The local host table: domains of the divert document's dnsCache list are
// resolved in the background, and a flow aimed at one of their local
// addresses can be sent to the domain's current (tunnel) address instead.
class DomainsModifyBase {
  public:
    virtual ~DomainsModifyBase() = default;
    virtual std::string getTunnelIp(const std::string& localIp) = 0;
    virtual std::string getDomain(const std::string& tunnelIp) = 0;
    virtual void start(const std::shared_ptr<DomainQueryMatcher>& dnsManager, const std::string& text) = 0;
    virtual void stop() = 0;
};

// Reports changes of host names to addresses; this one never reports any.
class HostMonitorBase {
  public:
    virtual ~HostMonitorBase() = default;
    virtual bool start(std::function<void(const std::map<std::string, std::string>&)> callback);
    virtual void stop();
};

using HostResolver = std::function<std::vector<std::string>(const std::string&)>;

class DomainsModify : public DomainsModifyBase {
  public:
    static constexpr size_t kPendingCapacity = 100;
    // Most tunnel addresses remembered for getDomain; the oldest go first.
    static constexpr size_t kTunnelIpCapacity = 4096;

    // resolver defaults to the system resolver; pollInterval is the pause
    // between two passes over the pending domains.
    explicit DomainsModify(HostResolver resolver = {},
                           std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1000));
    ~DomainsModify() override;

    std::string getTunnelIp(const std::string& localIp) override;
    std::string getDomain(const std::string& tunnelIp) override;
    void start(const std::shared_ptr<DomainQueryMatcher>& dnsManager, const std::string& text) override;
    // Does not wait for a resolution in progress: a thread blocked in the
    // resolver is left to finish on its own and then ends.
    void stop() override;

    void onHostsChanged(const std::map<std::string, std::string>& hosts);

  private:
    // Shared with the monitor thread, which may outlive stop() while the
    // resolver is blocked.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool finished = false;
        std::map<std::string, std::set<std::string>> localIpsByDomain;
        std::map<std::string, std::string> tunnelIpByLocalIp;
        std::map<std::string, std::string> hostIpByDomain;
        std::map<std::string, std::string> domainByTunnelIp;
        std::vector<std::string> tunnelIpOrder;
        std::vector<std::string> pending;
        std::shared_ptr<DomainQueryMatcher> dnsManager;
    };
    static void monitorThread(std::shared_ptr<State> state, HostResolver resolver,
                              std::chrono::milliseconds pollInterval);
    static void resolveDomainName(State& state, const HostResolver& resolver, const std::string& domain);
    void loadDnsCache(const std::string& text);
    bool pushPending(const std::string& domain);
    void startHostMonitor();

    HostResolver m_resolver;
    std::chrono::milliseconds m_pollInterval;
    std::shared_ptr<State> m_state;
    std::shared_ptr<HostMonitorBase> m_hostMonitor;
    std::thread m_thread;
};

}  // namespace zvproxy
