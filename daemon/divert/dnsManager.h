#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/host/domainQueryMatcher.h"

namespace Router {
class GeoSiteMatch;
}

namespace zvproxy {

// Which outTag a domain gets: the DNS pair of tables decides queries, the
// routing pair decides the addresses that responses bring back. Each pair
// has a domain table (the name and its parent domains) and a category
// table matched through the category matcher. Domains are compared in lower
// case.
class DnsManager : public DomainQueryMatcher {
  public:
    // Reserved key of the DNS table under which the default action is kept.
    static constexpr const char* kDefaultKey = "new_default_dns_match_string";

    DnsManager() = default;
    ~DnsManager() override;

    void addDomainRule(const std::string& domain, const std::string& outTag, bool toDnsTable);
    void setDnsGeositeAction(const std::string& category, const std::string& outTag);
    void setRouteGeositeAction(const std::string& category, const std::string& outTag);
    // Compiles the named categories from the category file at path (inside
    // the staging directory), then deletes the file. False when the file
    // cannot be opened or read: the file is left alone and the matcher is
    // dropped, so that no category matches.
    bool buildMatcher(const std::string& path);
    std::string matchDomain(const std::string& domain, bool isQuery) override;
    std::string defaultAction();
    void clear();
    bool hasMatcher() const;

    struct Snapshot {
        std::map<std::string, std::string> dnsDomains, routeDomains, dnsGeosite, routeGeosite;
        std::shared_ptr<Router::GeoSiteMatch> matcher;
    };
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

  private:
    std::string lookupDomain(std::map<std::string, std::string>& table, const std::string& domain);
    std::shared_ptr<Router::GeoSiteMatch> currentMatcher() const;
    void dropMatcher();

    mutable std::recursive_mutex m_dnsMutex;
    std::map<std::string, std::string> m_dnsDomainTable;
    std::map<std::string, std::string> m_dnsGeositeTable;
    mutable std::recursive_mutex m_routeMutex;
    std::map<std::string, std::string> m_routeDomainTable;
    std::map<std::string, std::string> m_routeGeositeTable;
    mutable std::mutex m_matcherMutex;
    std::shared_ptr<Router::GeoSiteMatch> m_geositeMatcher;
};

}  // namespace zvproxy
