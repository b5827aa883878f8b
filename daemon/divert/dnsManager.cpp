/*
 * Decides which action tag a domain gets, for DNS queries and for routing. The rule setters fill
 * the tables first, then buildMatcher compiles the categories those tables name. matchDomain then
 * tries the name and its parent domains, next the category, and last the default action. Each pair
 * of tables has its own mutex and so has the matcher; no method here holds two of them at once, so
 * there is no lock order to keep. snapshot and restore copy the whole state out and back.
 */
#include "daemon/divert/dnsManager.h"

#include <unistd.h>

#include <vector>

#include "daemon/common/plumoLog.h"
#include "daemon/divert/divertFiles.h"
#include "daemon/divert/divertText.h"
#include "daemon/proto/routercommon.pb.h"
#include "daemon/router/geoSiteMatch.h"

namespace zvproxy {

DnsManager::~DnsManager() = default;

// A later rule for the same domain replaces the earlier one. The default action is also set here,
// by passing kDefaultKey with toDnsTable true; stored in the routing table it would have no effect
// on defaultAction.
void DnsManager::addDomainRule(const std::string& domain, const std::string& outTag, bool toDnsTable) {
    std::string key = domain == kDefaultKey ? domain : lowerAscii(domain);
    if (toDnsTable) {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        m_dnsDomainTable[key] = outTag;
    } else {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        m_routeDomainTable[key] = outTag;
    }
}

// Category names are stored as given, without lowercasing, and must equal what the matcher
// reports. Set them before buildMatcher, because a category added afterwards is not compiled into
// the current matcher.
void DnsManager::setDnsGeositeAction(const std::string& category, const std::string& outTag) {
    std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
    m_dnsGeositeTable[category] = outTag;
}

void DnsManager::setRouteGeositeAction(const std::string& category, const std::string& outTag) {
    std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
    m_routeGeositeTable[category] = outTag;
}

bool DnsManager::buildMatcher(const std::string& path) {
    ScopedFd fd(openStagedFile(path));
    if (fd.get() < 0) {
        dropMatcher();
        return false;
    }
    // Read it once here so that a file that cannot be read is reported
    // instead of silently giving a matcher without categories.
    {
        routercommon::GeoSiteList probe;
        if (!probe.ParseFromFileDescriptor(fd.get())) {
            PLOG_ERROR("category file %s could not be read", path.c_str());
            dropMatcher();
            return false;
        }
    }
    auto matcher = std::make_shared<Router::GeoSiteMatch>("mph", fd.procPath());
    // Only categories that have an action are compiled. One that is in both tables is listed
    // twice.
    std::vector<std::string> names;
    {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        for (const auto& entry : m_dnsGeositeTable) {
            names.push_back(entry.first);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        for (const auto& entry : m_routeGeositeTable) {
            names.push_back(entry.first);
        }
    }
    if (!names.empty()) {
        matcher->Add(names);
    }
    matcher->ReleaseGeoSite();
    {
        // Published only when complete, so lookups that run during the build keep using the
        // previous matcher.
        std::lock_guard<std::mutex> lock(m_matcherMutex);
        m_geositeMatcher = std::move(matcher);
    }
    // Deleted only now that it was read whole.
    (void)removeStagedFile(path);
    return true;
}

void DnsManager::dropMatcher() {
    // Categories of the unusable file match nothing; names fall to the
    // domain tables and the default action as before.
    std::lock_guard<std::mutex> lock(m_matcherMutex);
    m_geositeMatcher.reset();
}

std::shared_ptr<Router::GeoSiteMatch> DnsManager::currentMatcher() const {
    std::lock_guard<std::mutex> lock(m_matcherMutex);
    // The returned copy keeps the matcher alive for the caller after the lock is released, even if
    // clear or buildMatcher replaces the member meanwhile.
    return m_geositeMatcher;
}

bool DnsManager::hasMatcher() const {
    return currentMatcher() != nullptr;
}

std::string DnsManager::lookupDomain(std::map<std::string, std::string>& table, const std::string& domain) {
    std::string_view rest(domain);
    while (true) {
        auto it = table.find(std::string(rest));
        // An empty action counts as no rule, and the search goes on to the parent domain.
        if (it != table.end() && !it->second.empty()) {
            return it->second;
        }
        size_t dot = rest.find('.');
        // Ends at the last label. A name with a trailing dot ends here too, so no empty remainder
        // is looked up.
        if (dot == std::string_view::npos || dot + 1 >= rest.size()) {
            return {};
        }
        rest.remove_prefix(dot + 1);
    }
}

// The default is kept in the DNS table but serves both directions; it is empty when none was set.
std::string DnsManager::defaultAction() {
    std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
    auto it = m_dnsDomainTable.find(kDefaultKey);
    return it == m_dnsDomainTable.end() ? std::string() : it->second;
}

std::string DnsManager::matchDomain(const std::string& rawDomain, bool isQuery) {
    std::string domain = lowerAscii(rawDomain);
    std::string result;
    if (isQuery) {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        result = lookupDomain(m_dnsDomainTable, domain);
    } else {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        result = lookupDomain(m_routeDomainTable, domain);
    }
    // A domain rule, even one for a distant parent, takes precedence over any category.
    if (!result.empty()) {
        return result;
    }
    std::shared_ptr<Router::GeoSiteMatch> matcher = currentMatcher();
    if (!matcher) {
        return defaultAction();
    }
    PLOG_DEBUG("not found domain:%s from divert table, need to match from geosite.", domain.c_str());
    std::string category;
    bool matched = matcher->Match(domain, category);
    bool inDns = false;
    bool inRoute = false;
    std::string dnsTag;
    std::string routeTag;
    if (matched) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
            auto it = m_dnsGeositeTable.find(category);
            if (it != m_dnsGeositeTable.end()) {
                inDns = true;
                dnsTag = it->second;
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
            auto it = m_routeGeositeTable.find(category);
            if (it != m_routeGeositeTable.end()) {
                inRoute = true;
                routeTag = it->second;
            }
        }
    }
    // A category listed in either table counts as a hit. If only the other direction lists it, the
    // result is an empty tag and not the default action, for example for a query whose category
    // has a routing action only.
    if (matched && (inDns || inRoute)) {
        result = isQuery ? dnsTag : routeTag;
    } else {
        result = defaultAction();
        PLOG_DEBUG("not found domain:%s from geosite, to use default:%s, geosite result:%s.", domain.c_str(),
                   result.c_str(), matched ? category.c_str() : "");
    }
    PLOG_DEBUG("geosite match, domain:%s, finnally action:%s.", domain.c_str(), result.c_str());
    return result;
}

void DnsManager::clear() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        m_dnsDomainTable.clear();
        m_dnsGeositeTable.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        m_routeDomainTable.clear();
        m_routeGeositeTable.clear();
    }
    // Declared outside the locked block so that, if this is the last reference, the matcher is
    // destroyed after the mutex is released.
    std::shared_ptr<Router::GeoSiteMatch> matcher;
    {
        std::lock_guard<std::mutex> lock(m_matcherMutex);
        matcher.swap(m_geositeMatcher);
    }
    // Other holders keep using their own reference until they are done.
    (void)matcher;
}

DnsManager::Snapshot DnsManager::snapshot() const {
    Snapshot snap;
    {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        snap.dnsDomains = m_dnsDomainTable;
        snap.dnsGeosite = m_dnsGeositeTable;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        snap.routeDomains = m_routeDomainTable;
        snap.routeGeosite = m_routeGeositeTable;
    }
    // The compiled matcher is shared, not copied. It has to travel with the tables because
    // buildMatcher deletes the category file after success, so restore could not build it again.
    snap.matcher = currentMatcher();
    return snap;
}

// Replaces the state instead of merging, so rules added since the snapshot disappear. The two
// tables of a pair change under one lock, and the matcher follows last.
void DnsManager::restore(const Snapshot& snap) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_dnsMutex);
        m_dnsDomainTable = snap.dnsDomains;
        m_dnsGeositeTable = snap.dnsGeosite;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_routeMutex);
        m_routeDomainTable = snap.routeDomains;
        m_routeGeositeTable = snap.routeGeosite;
    }
    std::lock_guard<std::mutex> lock(m_matcherMutex);
    m_geositeMatcher = snap.matcher;
}

}  // namespace zvproxy
