/*
 * Resolves domains in a background thread and keeps the tables that lead from a local address to a
 * tunnel address, and from a tunnel address back to its domain. Domains enter a bounded queue from
 * the dnsCache list given to start() or from onHostsChanged(); monitorThread drains the queue and
 * resolveDomainName writes the results that getTunnelIp and getDomain read. Everything shared sits
 * in one State under one mutex, which is released around resolver and matcher calls. The thread
 * holds its own reference to State, so it can end after the object is gone.
 */
#include "daemon/host/domainsModify.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/socketHelpers.h"

namespace zvproxy {

// Drops the callback and reports success, so a monitor of this base type starts normally but leads
// to no call of onHostsChanged.
bool HostMonitorBase::start(std::function<void(const std::map<std::string, std::string>&)> callback) {
    (void)callback;
    return true;
}

void HostMonitorBase::stop() {}

// An empty resolver is replaced here because calling an empty std::function would throw on every
// domain.
DomainsModify::DomainsModify(HostResolver resolver, std::chrono::milliseconds pollInterval)
    : m_resolver(resolver ? std::move(resolver) : HostResolver(getHostsByName)),
      m_pollInterval(pollInterval),
      m_state(std::make_shared<State>()) {}

DomainsModify::~DomainsModify() {
    stop();
}

std::string DomainsModify::getTunnelIp(const std::string& localIp) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto it = m_state->tunnelIpByLocalIp.find(localIp);
    return it == m_state->tunnelIpByLocalIp.end() ? std::string() : it->second;
}

std::string DomainsModify::getDomain(const std::string& tunnelIp) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto it = m_state->domainByTunnelIp.find(tunnelIp);
    return it == m_state->domainByTunnelIp.end() ? std::string() : it->second;
}

// Takes the mutex itself, so a caller must not hold it: std::mutex is not recursive. With 100
// domains waiting the next is refused, and the caller decides what to log. Duplicates are not
// looked for, and the thread is not woken; it finds the domain on its next pass.
bool DomainsModify::pushPending(const std::string& domain) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->pending.size() >= kPendingCapacity) {
        return false;
    }
    m_state->pending.push_back(domain);
    return true;
}

void DomainsModify::loadDnsCache(const std::string& text) {
    std::string_view view(text);
    // A UTF-8 byte order mark is not part of the JSON text, so its three bytes are skipped before
    // parsing.
    if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
        view.remove_prefix(3);
    }
    rapidjson::Document doc;
    doc.Parse(view.data(), view.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        return;
    }
    auto cache = doc.FindMember("dnsCache");
    if (cache == doc.MemberEnd() || !cache->value.IsArray() || cache->value.Empty()) {
        return;
    }
    // A malformed element is skipped alone; the ones after it are still loaded.
    for (const auto& element : cache->value.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        auto name = element.FindMember("domainName");
        auto ips = element.FindMember("localIp");
        if (name == element.MemberEnd() || !name->value.IsString() || ips == element.MemberEnd() ||
            !ips->value.IsArray()) {
            continue;
        }
        std::string domain(name->value.GetString(), name->value.GetStringLength());
        // The set drops repeated addresses. It may stay empty: the domain is still queued, and
        // getDomain can then answer for it although no local address leads to it.
        std::set<std::string> localIps;
        for (const auto& ip : ips->value.GetArray()) {
            if (ip.IsString()) {
                localIps.emplace(ip.GetString(), ip.GetStringLength());
            }
        }
        {
            // The addresses must be in the table before the domain is queued, or the thread could
            // resolve it and find nothing to map. The block ends the lock before pushPending takes
            // the same mutex. A domain loaded again gets its address set replaced, not merged.
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->localIpsByDomain[domain] = std::move(localIps);
        }
        PLOG_DEBUG("domain modify:%s", domain.c_str());
        if (!pushPending(domain)) {
            PLOG_WARN("domainModify dns out of size.");
        }
    }
}

void DomainsModify::startHostMonitor() {
    if (m_hostMonitor) {
        PLOG_ERROR("host monitor has already started.");
        return;
    }
    m_hostMonitor = std::make_shared<HostMonitorBase>();
    // The callback holds a plain pointer to this object, so the monitor has to be stopped before
    // the object goes; the destructor does that through stop().
    m_hostMonitor->start([this](const std::map<std::string, std::string>& hosts) { onHostsChanged(hosts); });
}

void DomainsModify::start(const std::shared_ptr<DomainQueryMatcher>& dnsManager, const std::string& text) {
    {
        // Set before the monitor starts, because onHostsChanged ignores a report while there is no
        // matcher.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->dnsManager = dnsManager;
    }
    if (Singleton<ClientConfigure>::instance()->enableHostMonitor) {
        startHostMonitor();
    }
    loadDnsCache(text);
    // A further start() while the thread runs only adds domains to its queue. The thread function
    // is static and gets copies of the resolver and the State pointer, so it needs nothing from
    // this object.
    if (!m_thread.joinable()) {
        m_thread = std::thread(monitorThread, m_state, m_resolver, m_pollInterval);
    }
}

void DomainsModify::stop() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Set under the mutex so that the thread cannot miss it between testing its predicate and
        // going to sleep.
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    if (m_thread.joinable()) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        // The wait releases the mutex, which the thread needs to set finished. Once that is seen
        // the thread has only its last notification left, so the join is short; otherwise stop()
        // gives up after 100 ms.
        bool finished = m_state->wake.wait_for(lock, std::chrono::milliseconds(100),
                                               [this] { return m_state->finished; });
        lock.unlock();
        if (finished) {
            m_thread.join();
        } else {
            // Blocked in the resolver; it finds the stop flag when it returns.
            m_thread.detach();
        }
    }
    if (m_hostMonitor) {
        m_hostMonitor->stop();
        m_hostMonitor.reset();
    }
    // A detached thread may still return from the resolver later. It then sees the stop flag under
    // this mutex and writes nothing, so the tables cleared here are not filled again by it.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->dnsManager.reset();
    m_state->localIpsByDomain.clear();
    m_state->tunnelIpByLocalIp.clear();
    m_state->hostIpByDomain.clear();
    m_state->pending.clear();
}

void DomainsModify::monitorThread(std::shared_ptr<State> state, HostResolver resolver,
                                  std::chrono::milliseconds pollInterval) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stop) {
        // Only stop ends this wait early, so a newly queued domain can wait a whole interval, and
        // the first pass also comes one interval after the start.
        state->wake.wait_for(lock, pollInterval, [&state] { return state->stop; });
        while (!state->stop && !state->pending.empty()) {
            std::string domain = state->pending.front();
            state->pending.erase(state->pending.begin());
            // A lookup can block for long; without the unlock getTunnelIp, getDomain and stop()
            // would wait for it. The domain is copied and removed first, since the queue may
            // change meanwhile.
            lock.unlock();
            resolveDomainName(*state, resolver, domain);
            lock.lock();
        }
    }
    state->finished = true;
    lock.unlock();
    state->wake.notify_all();
}

void DomainsModify::resolveDomainName(State& state, const HostResolver& resolver, const std::string& domain) {
    // An exception leaving the thread function would end the process, so a failed lookup is logged
    // and costs only this domain.
    try {
        std::vector<std::string> addresses = resolver(domain);
        PLOG_DEBUG("getHostsByName dns:%s, size:%d", domain.c_str(), static_cast<int>(addresses.size()));
        if (addresses.empty()) {
            PLOG_ERROR("resolve domain name failed, without resolved ip,dns:%s", domain.c_str());
            return;
        }
        // Of several addresses the last one counts as the tunnel address.
        const std::string tunnelIp = addresses.back();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stop) {
            return;
        }
        // An address enters the order list only when it is new to the map, so the two stay the
        // same size. The 4097th distinct address pushes out the one first seen longest ago; seeing
        // an address again does not renew its place.
        if (state.domainByTunnelIp.find(tunnelIp) == state.domainByTunnelIp.end()) {
            state.tunnelIpOrder.push_back(tunnelIp);
            if (state.tunnelIpOrder.size() > kTunnelIpCapacity) {
                state.domainByTunnelIp.erase(state.tunnelIpOrder.front());
                state.tunnelIpOrder.erase(state.tunnelIpOrder.begin());
            }
        }
        // When two domains share an address, the one resolved last is the answer of getDomain.
        state.domainByTunnelIp[tunnelIp] = domain;
        auto local = state.localIpsByDomain.find(domain);
        if (local != state.localIpsByDomain.end()) {
            for (const std::string& localIp : local->second) {
                if (localIp.empty()) {
                    continue;
                }
                state.tunnelIpByLocalIp[localIp] = tunnelIp;
                PLOG_DEBUG("local ip:%s to tunnel:%s", localIp.c_str(), tunnelIp.c_str());
            }
        }
        auto host = state.hostIpByDomain.find(domain);
        // The address reported by the host monitor is redirected too, unless it already is the
        // tunnel address and would map to itself.
        if (host != state.hostIpByDomain.end() && host->second != tunnelIp && !host->second.empty()) {
            state.tunnelIpByLocalIp[host->second] = tunnelIp;
            PLOG_DEBUG("host local ip:%s to tunnel:%s", host->second.c_str(), tunnelIp.c_str());
        }
    } catch (const std::exception&) {
        PLOG_ERROR("resolve domain name failed, invailid ip");
    }
}

void DomainsModify::onHostsChanged(const std::map<std::string, std::string>& hosts) {
    std::shared_ptr<DomainQueryMatcher> matcher;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // The copy keeps the matcher alive if stop() drops it meanwhile, and lets matchDomain run
        // without the mutex held.
        matcher = m_state->dnsManager;
    }
    if (!matcher || hosts.empty()) {
        return;
    }
    for (const auto& [domain, hostIp] : hosts) {
        std::string action = matcher->matchDomain(domain, true);
        if (action == "local") {
            PLOG_DEBUG("local resolveDomainName:%s hostip:%s action:%s", domain.c_str(), hostIp.c_str(),
                       action.c_str());
            continue;
        }
        bool queue = false;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            auto it = m_state->hostIpByDomain.find(domain);
            if (it == m_state->hostIpByDomain.end()) {
                m_state->hostIpByDomain[domain] = hostIp;
                // A known domain moved from address A to B: if A led to tunnel address T, B now
                // leads to T as well, without a new lookup. If A has no tunnel address yet, A
                // stays recorded, so a later report of B is compared and tried again.
                queue = true;
            } else if (it->second != hostIp) {
                auto tunnel = m_state->tunnelIpByLocalIp.find(it->second);
                if (tunnel != m_state->tunnelIpByLocalIp.end()) {
                    std::string tunnelIp = tunnel->second;
                    m_state->tunnelIpByLocalIp[hostIp] = tunnelIp;
                    it->second = hostIp;
                }
            }
        }
        // Done after the block above because pushPending locks the same mutex.
        if (queue && !pushPending(domain)) {
            PLOG_WARN("host dns out of size.");
        }
    }
}

}  // namespace zvproxy
