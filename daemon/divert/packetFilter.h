#pragma once

#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/endPointAdapter.h"
#include "daemon/divert/divertRouteAdapter.h"
#include "daemon/divert/dnsParser.h"

namespace zvproxy {

class RouteManager;
class DnsManager;
class QuintupleRouteManager;
class DomainsModifyBase;
class DomainsHttpIntercept;

// The key handed to a route hook; addresses in host order.
struct FlowTuple {
    uint32_t srcIp = 0;
    uint16_t srcPort = 0;
    uint16_t zero1 = 0;
    uint32_t destIp = 0;
    uint16_t destPort = 0;
    uint8_t protocol = 0;
    uint8_t zero2 = 0;
};
static_assert(sizeof(FlowTuple) == 16);

using RouteCallBack = std::function<std::string(const FlowTuple&, bool)>;
using DomainCallBack = std::function<std::string(const std::string&, bool, bool&)>;

// Picks the outTag of every new flow and every DNS datagram of one data-plane
// input from the split-routing rules of a divert document.
class PacketFilter {
  public:
    explicit PacketFilter(boost::shared_ptr<boost::asio::io_context> io);
    ~PacketFilter();
    PacketFilter(const PacketFilter&) = delete;
    PacketFilter& operator=(const PacketFilter&) = delete;

    // The datagram may be rewritten in place (pinned answers). port is not read.
    std::string filterDnsPacket(uint8_t* data, uint32_t length, uint16_t port,
                                const std::shared_ptr<EndPointAdapter>& endpoint);
    std::string filterDnsPacket(std::span<uint8_t> datagram,
                                const std::shared_ptr<EndPointAdapter>& endpoint = {});
    // Also sets the destination's type text to the result.
    std::string routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                             const std::shared_ptr<EndPointAdapter>& destination, bool flag = false);
    void setRouteCallBack(RouteCallBack routeCallBack, DomainCallBack domainCallBack);
    std::string matchDomain(const std::string& domain, bool isQuery, bool& usedDefault);

    std::string getDnsCacheIp(const std::string& address);
    std::string getDnatAddress(const std::string& address);
    bool isHttpIntercept(const std::shared_ptr<EndPointAdapter>& endpoint);
    void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses);
    void createHttpIntercept();

    void setIpVector(const std::string& outTag, const std::set<std::string>& rules);
    void setDnsVector(const std::string& outTag, const std::set<std::string>& domains, bool toDnsTable);
    static std::string parseDnsDefaultAction(const std::string& text);
    static std::string parseRouteDefaultAction(const std::string& text);
    bool loadMmdb();

    // Loads a divert document into the tables (adding to what is there).
    // False when a part could not be applied: a location database or
    // category file that cannot be used leaves its own matching empty (with
    // an error logged) and every other rule in force; a document whose rules
    // could not be read leaves the tables as they were.
    bool loadDivertConfig(const std::string& text);
    void updateDomainRules(const std::string& text);
    // Runtime "divert" operations: add and delete five-tuple rules.
    void applyOperations(const std::string& text);

    // Readers of one parsed document.
    void parseDnsRules(const rapidjson::Value& root);
    void parseTupleRules(const rapidjson::Value& root);
    void parseRouteTupleRules(const rapidjson::Value& root);
    void parseDefaultOutTags(const rapidjson::Value& root);
    void parseDefaultMembers(const std::string& text);
    void parseDomainNameRules(const rapidjson::Value& root);
    void parseClientDivert(const rapidjson::Value& root);
    void parseDnsHosts(const rapidjson::Value& root);
    void createDomainsModify(const std::string& text);

    const std::shared_ptr<RouteManager>& routeManager() const { return m_routeManager; }
    const std::shared_ptr<DnsManager>& dnsManager() const { return m_dnsManager; }
    const std::shared_ptr<QuintupleRouteManager>& quintupleRouteManager() const {
        return m_quintupleRouteManager;
    }
    const std::shared_ptr<DomainsModifyBase>& domainsModify() const { return m_domainsModify; }
    // Pinned answers: name (lower case) to address in network byte order.
    const std::map<std::string, uint32_t>& dnsHosts() const { return m_dnsHosts; }

  private:
    void applyDefaults(std::string dnsAction, const std::string& routeAction);
    bool readTupleRule(const rapidjson::Value& object, bool debugLevel);
    std::string flowText(const std::shared_ptr<EndPointAdapter>& destination) const;

    std::shared_ptr<RouteManager> m_routeManager;
    std::shared_ptr<DnsManager> m_dnsManager;
    std::shared_ptr<QuintupleRouteManager> m_quintupleRouteManager;
    std::map<std::string, uint32_t> m_dnsHosts;
    DnsParser m_dnsParser;
    DivertRouteAdapter m_routeAdapter;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::shared_ptr<DomainsModifyBase> m_domainsModify;
    std::shared_ptr<DomainsHttpIntercept> m_httpIntercept;
    DomainCallBack m_domainCallBack;
    RouteCallBack m_routeCallBack;
};

}  // namespace zvproxy
