/*
 * Chooses an outTag, the text naming where traffic goes, for DNS datagrams and for flows, and
 * fills the rule tables behind that choice. loadDivertConfig reads a document into three managers:
 * names, addresses and five-tuples. DNS answers then link them: filterDnsPacket matches the
 * answered name and teaches its addresses to the address and tuple managers, so a later
 * routeForFlow, which sees only addresses, can follow a rule written for a name. Hooks set by
 * setRouteCallBack take the place of the tables. Tags that come out empty are replaced by a
 * fallback before they are returned.
 */
#include "daemon/divert/packetFilter.h"

#include <arpa/inet.h>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/divert/divertText.h"
#include "daemon/divert/dnsManager.h"
#include "daemon/divert/domainsHttpIntercept.h"
#include "daemon/divert/quintupleRouteManager.h"
#include "daemon/divert/routeManager.h"
#include "daemon/host/domainsModify.h"

namespace zvproxy {

namespace {

ClientConfigure* settings() {
    return Singleton<ClientConfigure>::instance();
}

// The byte-ordered set of the string entries of an array.
std::set<std::string> stringSet(const rapidjson::Value& array) {
    std::set<std::string> out;
    for (const auto& entry : array.GetArray()) {
        // Entries of other types are passed over, and equal strings collapse into one. The
        // argument must be an array, since GetArray needs one; callers pass what jsonArray found
        // after testing it for null.
        if (entry.IsString()) {
            out.insert(jsonText(entry));
        }
    }
    return out;
}

}  // namespace

// The three managers exist from here to the destructor, so the other methods use them without a
// null test. m_domainsModify and m_httpIntercept start null and are made later, if at all, which
// is why each use of them is tested.
PacketFilter::PacketFilter(boost::shared_ptr<boost::asio::io_context> io)
    : m_routeManager(std::make_shared<RouteManager>()),
      m_dnsManager(std::make_shared<DnsManager>()),
      m_quintupleRouteManager(std::make_shared<QuintupleRouteManager>()),
      m_ioContext(std::move(io)) {}

// The managers can outlive this object, because the accessors hand out shared pointers to them.
// They are therefore emptied by hand instead of relying on the members going away.
PacketFilter::~PacketFilter() {
    m_dnsManager->clear();
    m_routeManager->clear();
    m_quintupleRouteManager->clear();
    if (m_domainsModify) {
        m_domainsModify->stop();
        m_domainsModify.reset();
    }
    if (m_httpIntercept) {
        m_httpIntercept->clear();
        m_httpIntercept.reset();
    }
}

std::string PacketFilter::filterDnsPacket(uint8_t* data, uint32_t length, uint16_t port,
                                          const std::shared_ptr<EndPointAdapter>& endpoint) {
    (void)port;
    // A null pointer with a nonzero length would give a span over memory that is not there, so the
    // length is dropped and the span overload sees an empty datagram.
    if (data == nullptr) {
        length = 0;
    }
    return filterDnsPacket(std::span<uint8_t>(data, length), endpoint);
}

std::string PacketFilter::filterDnsPacket(std::span<uint8_t> datagram,
                                          const std::shared_ptr<EndPointAdapter>& endpoint) {
    // A read-only window on the same bytes for checking and parsing; only replaceAddresses below
    // gets the writable span.
    std::span<const uint8_t> view(datagram.data(), datagram.size());
    // A datagram that fails the header check is sent "local" at once. Nothing is learned from it,
    // and the fallback at the end, which may be "tunnel", does not apply.
    if (!m_dnsParser.checkHeader(view)) {
        PLOG_DEBUG("illegal DNS packet.");
        return "local";
    }
    DnsMessage message = m_dnsParser.parse(view);
    // Names are matched in lower case whatever the application asked for.
    std::string name = lowerAscii(message.name);
    std::string outTag;
    bool usedDefault = false;
    // A message without a name skips matching and learning, keeps an empty tag and takes the
    // fallback at the end.
    if (!name.empty()) {
        if (endpoint) {
            endpoint->setDnsName(name);
        }
        // A query only needs a tag. An answer also carries addresses, so it is the branch that
        // feeds the route tables.
        if (message.isQuery) {
            outTag = matchDomain(name, true, usedDefault);
            PLOG_DEBUG("%s request to %s", name.c_str(), outTag.c_str());
        } else {
            std::vector<uint32_t> addresses = std::move(message.addresses);
            // A pinned name has its answer rewritten in the buffer, and the list to learn becomes
            // that one address. With three addresses in the answer, only the pinned one is
            // learned, so the tables agree with what the application is told to connect to.
            auto pinned = m_dnsHosts.find(name);
            if (pinned != m_dnsHosts.end()) {
                m_dnsParser.replaceAddresses(datagram, pinned->second);
                addresses.assign(1, pinned->second);
            }
            if (m_httpIntercept) {
                m_httpIntercept->addDomainIps(name, addresses);
            }
            // The name is matched again with isQuery false, so the tag for the answered addresses
            // is chosen apart from the tag that its query got.
            outTag = matchDomain(name, false, usedDefault);
            for (uint32_t address : addresses) {
                uint32_t host = ntohl(address);
                if (outTag != "local") {
                    m_routeAdapter.addRoute(1, address);
                }
                PLOG_DEBUG("%s response %s to %s", name.c_str(), ipToDottedString(host).c_str(),
                           outTag.c_str());
                // Both managers are told: the tuple manager turns waiting domain rules into
                // address rules, and the address manager ties the host to the tag just matched.
                m_quintupleRouteManager->onDnsResolved(host, name);
                m_routeManager->learnHost(host, outTag);
            }
        }
    }
    // Nothing above chose a tag, either for want of a name or because the match gave an empty one.
    // In mode 10 the result is "local", in the others "tunnel".
    if (outTag.empty()) {
        outTag = settings()->mode == 10 ? "local" : "tunnel";
    }
    return outTag;
}

// Used for log text only. The destination must not be null, which routeForFlow checks before its
// first call.
std::string PacketFilter::flowText(const std::shared_ptr<EndPointAdapter>& destination) const {
    return ipToDottedString(destination->getIpv4HostOrder()) + ":" + std::to_string(destination->getPort());
}

std::string PacketFilter::routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                                       const std::shared_ptr<EndPointAdapter>& destination, bool flag) {
    (void)flag;
    // With no destination there is nothing to look up and no object to carry the type text, so the
    // default is returned directly.
    if (!destination) {
        return "tunnel";
    }
    std::string outTag;
    // An installed hook replaces both lookups. If it returns an empty tag, the tables are not
    // asked; the flow ends up with "tunnel" below.
    if (m_routeCallBack) {
        FlowTuple tuple;
        // A missing source is passed as address 0 and port 0.
        tuple.srcIp = source ? source->getIpv4HostOrder() : 0;
        tuple.srcPort = source ? source->getPort() : 0;
        tuple.destIp = destination->getIpv4HostOrder();
        tuple.destPort = destination->getPort();
        tuple.protocol = destination->getTransportProtocol();
        outTag = m_routeCallBack(tuple, true);
        PLOG_DEBUG("routeCallBack lookUpDnsRoute ip %s to %s", flowText(destination).c_str(), outTag.c_str());
    } else {
        // Five-tuple rules come before address rules because they are narrower. A match returns
        // from here, so the two adjustments further down apply only to tags from the hook or the
        // address table.
        outTag = m_quintupleRouteManager->lookUp(source, destination);
        if (!outTag.empty()) {
            PLOG_DEBUG("tuple lookUpRoute ip %s to %s", flowText(destination).c_str(), outTag.c_str());
            destination->setType(outTag);
            return outTag;
        }
        outTag = m_routeManager->lookUpRoute(destination->getIpv4HostOrder());
    }
    // This tag holds only while cn2DownloadActive is set. The setting is read for each flow, so
    // new flows move to "local" when it goes off and back when it returns, with no change to the
    // rules.
    if (outTag == "cn2_download" && !settings()->cn2DownloadActive) {
        outTag = "local";
        PLOG_DEBUG("cn2 download is down, ip %s to local", flowText(destination).c_str());
    }
    if (outTag.empty()) {
        outTag = "tunnel";
    }
    destination->setType(outTag);
    return outTag;
}

// Both hooks are replaced together. Passing an empty function puts the matching table lookup back
// in use, as the callers test each hook before calling it.
void PacketFilter::setRouteCallBack(RouteCallBack routeCallBack, DomainCallBack domainCallBack) {
    m_routeCallBack = std::move(routeCallBack);
    m_domainCallBack = std::move(domainCallBack);
}

// The table path leaves usedDefault as the caller set it; only the domain hook is given the chance
// to write it. Callers must therefore initialise it.
std::string PacketFilter::matchDomain(const std::string& domain, bool isQuery, bool& usedDefault) {
    if (m_domainCallBack) {
        return m_domainCallBack(domain, isQuery, usedDefault);
    }
    return m_dnsManager->matchDomain(domain, isQuery);
}

// The result is empty until createDomainsModify has made the object, and it stays empty in mode
// 10, where none is made.
std::string PacketFilter::getDnsCacheIp(const std::string& address) {
    return m_domainsModify ? m_domainsModify->getTunnelIp(address) : std::string();
}

std::string PacketFilter::getDnatAddress(const std::string& address) {
    return m_domainsModify ? m_domainsModify->getDomain(address) : std::string();
}

bool PacketFilter::isHttpIntercept(const std::shared_ptr<EndPointAdapter>& endpoint) {
    return m_httpIntercept ? m_httpIntercept->isIntercept(endpoint) : false;
}

// filterDnsPacket gives addDomainIps addresses in network byte order, so callers here must use the
// same order. Without an interceptor the call does nothing.
void PacketFilter::addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses) {
    if (addresses.empty() || !m_httpIntercept) {
        return;
    }
    m_httpIntercept->addDomainIps(domain, addresses);
}

// Needs superProxyRpcAddress to be set and does its work once; later calls return early. Names
// answered before the interceptor exists are not recorded in it, because filterDnsPacket skips it
// while it is null.
void PacketFilter::createHttpIntercept() {
    if (settings()->superProxyRpcAddress.empty() || m_httpIntercept) {
        return;
    }
    m_httpIntercept = std::make_shared<DomainsHttpIntercept>();
    m_httpIntercept->init(m_dnsManager);
}

// Rules are applied in the byte order of the set. One that throws ends the batch: if the second of
// three fails, the first stays set and the third is not tried.
void PacketFilter::setIpVector(const std::string& outTag, const std::set<std::string>& rules) {
    for (const std::string& rule : rules) {
        try {
            m_routeManager->setIpRules(rule, outTag);
        } catch (const std::exception& e) {
            PLOG_DEBUG("set ip vector failed, ec:%s", e.what());
            return;
        }
    }
}

// toDnsTable picks the table: true for the one that chooses how a name is resolved, false for the
// route domain table. A throwing entry ends the batch, as in setIpVector.
void PacketFilter::setDnsVector(const std::string& outTag, const std::set<std::string>& domains,
                                bool toDnsTable) {
    for (const std::string& domain : domains) {
        try {
            m_dnsManager->addDomainRule(domain, outTag, toDnsTable);
        } catch (const std::exception& e) {
            PLOG_DEBUG("set dns vector failed, ec:%s", e.what());
            return;
        }
    }
}

namespace {

// The first element with a string "default" wins and later ones are ignored:
// [{"local":["a"]},{"default":"local"}] gives "local". A null array, or one without such an
// element, gives "tunnel".
std::string firstDefault(const rapidjson::Value* array) {
    if (array != nullptr) {
        for (const auto& element : array->GetArray()) {
            if (const rapidjson::Value* value = jsonString(&element, "default")) {
                return jsonText(*value);
            }
        }
    }
    return "tunnel";
}

}  // namespace

// Reads the older layout, where the default sits among the rule lists. If a level of the path is
// missing, the null that results is turned into "tunnel" by firstDefault.
std::string PacketFilter::parseDnsDefaultAction(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    return firstDefault(
        jsonArray(jsonObject(jsonObject(&doc, "divert"), "domain_name"), "domain_name_parse"));
}

std::string PacketFilter::parseRouteDefaultAction(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    return firstDefault(jsonArray(jsonObject(&doc, "divert"), "route"));
}

// An empty path means that no database is configured. That counts as success, so loadDivertConfig
// does not report the document as incomplete for it.
bool PacketFilter::loadMmdb() {
    const std::string& path = settings()->mmdbPath;
    if (path.empty()) {
        return true;
    }
    return m_routeManager->openMmdb(path);
}

// Works in two stages. Reading the rules is undone if it throws, and the result is then false. The
// stage after it starts services and opens files, where a failure is logged and makes the result
// false but leaves the rules in place. Parsing comes before the snapshots and outside the try, so
// an exception from it goes to the caller with the tables untouched.
bool PacketFilter::loadDivertConfig(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);

    // The rules of a document land whole or not at all.
    DnsManager::Snapshot dnsBefore = m_dnsManager->snapshot();
    std::shared_ptr<RouteManager::Snapshot> routeBefore = m_routeManager->snapshot();
    QuintupleRouteManager::Snapshot tupleBefore = m_quintupleRouteManager->snapshot();
    std::map<std::string, uint32_t> hostsBefore = m_dnsHosts;
    try {
        // The newer layout keeps its rules under "dns", "routing" and "tuple", the older one under
        // "domain_name" and "route". Each branch reads the same three things: lists, five-tuples
        // and defaults.
        if (isNewerDivertLayout(doc)) {
            parseDnsRules(doc);
            parseTupleRules(doc);
            parseDefaultOutTags(doc);
        } else {
            parseDomainNameRules(doc);
            parseRouteTupleRules(doc);
            parseDefaultMembers(text);
        }
        // These two sections are read for both layouts.
        parseClientDivert(doc);
        parseDnsHosts(doc);
    } catch (const std::exception& e) {
        // Puts back the state from before this document, which may hold rules from earlier ones;
        // clearing the tables instead would lose those.
        m_dnsManager->restore(dnsBefore);
        m_routeManager->restore(*routeBefore);
        m_quintupleRouteManager->restore(tupleBefore);
        m_dnsHosts = std::move(hostsBefore);
        PLOG_ERROR("divert document not loaded (%s); the filter keeps its previous rules", e.what());
        return false;
    }

    // A database or category file that cannot be used empties only its own
    // matching: every other rule of the document stays in force.
    bool complete = true;
    // From here on the rules have been accepted, so a refused document starts no command socket
    // and opens no database.
    try {
        m_routeManager->startDivertRpc(m_ioContext);
    } catch (const std::exception& e) {
        PLOG_ERROR("divert command socket not started: %s", e.what());
        complete = false;
    }
    if (!loadMmdb()) {
        PLOG_ERROR("location database %s could not be opened; location rules match nothing",
                   settings()->mmdbPath.c_str());
        complete = false;
    }
    // The path is a member of the document root, not of "divert". An absent or empty one is
    // skipped and does not make the load incomplete.
    if (const rapidjson::Value* geosite = jsonString(&doc, "geositePath")) {
        std::string path = jsonText(*geosite);
        if (!path.empty() && !m_dnsManager->buildMatcher(path)) {
            PLOG_ERROR("category file %s could not be used; category rules match nothing", path.c_str());
            complete = false;
        }
    }
    // Comes last so that the object starts with a DNS manager that already holds the rules of this
    // document.
    createDomainsModify(text);
    return complete;
}

// Reads more than names: parseDnsRules also takes the address and location lists of the routing
// rules, and parseDomainNameRules also takes the "route" lists. Tuples, defaults and pinned
// answers are not touched. No snapshot is taken, so if a reader throws, what it has set so far
// stays.
void PacketFilter::updateDomainRules(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    if (isNewerDivertLayout(doc)) {
        parseDnsRules(doc);
    } else {
        parseDomainNameRules(doc);
    }
}

// Entries of "servers" fill the DNS table and entries of "rules" the route tables. A server
// {"outTag":"tunnel","domains":["a.example"]} becomes setDnsVector("tunnel", {"a.example"}, true);
// the same tag and name in a rule's "domain" list would pass false. Either array may be absent
// without affecting the other.
void PacketFilter::parseDnsRules(const rapidjson::Value& root) {
    const rapidjson::Value* divert = jsonObject(&root, "divert");
    const rapidjson::Value* servers = jsonArray(jsonObject(divert, "dns"), "servers");
    const rapidjson::Value* rules = jsonArray(jsonObject(divert, "routing"), "rules");
    if (servers != nullptr) {
        for (const auto& server : servers->GetArray()) {
            const rapidjson::Value* tag = jsonString(&server, "outTag");
            // Without a tag the lists have nowhere to point, so the whole entry is skipped.
            if (tag == nullptr) {
                continue;
            }
            std::string outTag = jsonText(*tag);
            if (const rapidjson::Value* domains = jsonArray(&server, "domains")) {
                setDnsVector(outTag, stringSet(*domains), true);
            }
            if (const rapidjson::Value* geosite = jsonArray(&server, "geosite")) {
                for (const auto& entry : geosite->GetArray()) {
                    if (entry.IsString()) {
                        m_dnsManager->setDnsGeositeAction(jsonText(entry), outTag);
                    }
                }
            }
        }
    }
    if (rules != nullptr) {
        for (const auto& rule : rules->GetArray()) {
            const rapidjson::Value* tag = jsonString(&rule, "outTag");
            if (tag == nullptr) {
                continue;
            }
            std::string outTag = jsonText(*tag);
            if (const rapidjson::Value* domains = jsonArray(&rule, "domain")) {
                setDnsVector(outTag, stringSet(*domains), false);
            }
            if (const rapidjson::Value* ips = jsonArray(&rule, "ip")) {
                for (const auto& entry : ips->GetArray()) {
                    // Addresses bound for anything but "local" are also given to the route
                    // adapter, as filterDnsPacket does for answered ones. The address manager
                    // below gets the whole list, "local" included, since a flow lookup needs those
                    // entries too.
                    if (entry.IsString() && outTag != "local") {
                        m_routeAdapter.addRouteText(1, jsonText(entry));
                    }
                }
                setIpVector(outTag, stringSet(*ips));
            }
            // Location and category rules are only recorded here. In loadDivertConfig the database
            // and the category file that they are matched against are opened after the rules have
            // been read.
            if (const rapidjson::Value* geoip = jsonArray(&rule, "geoip")) {
                for (const auto& entry : geoip->GetArray()) {
                    if (entry.IsString()) {
                        m_routeManager->setGeoipAction(jsonText(entry), outTag);
                    }
                }
            }
            if (const rapidjson::Value* geosite = jsonArray(&rule, "geosite")) {
                for (const auto& entry : geosite->GetArray()) {
                    if (entry.IsString()) {
                        m_dnsManager->setRouteGeositeAction(jsonText(entry), outTag);
                    }
                }
            }
        }
    }
}

bool PacketFilter::readTupleRule(const rapidjson::Value& object, bool debugLevel) {
    if (!object.IsObject()) {
        return false;
    }
    try {
        QuintupleRule rule;
        const rapidjson::Value* tag = jsonString(&object, "outTag");
        if (tag == nullptr) {
            return false;
        }
        rule.outTag = jsonText(*tag);
        uint32_t number = 0;
        if (!jsonUnsigned(jsonMember(&object, "protocol"), number)) {
            return false;
        }
        // Only the low 8 bits are kept, and the low 16 for ports below: protocol 262 (0x106)
        // becomes 6, and port 65979 (0x101BB) becomes 443. The specificity tests look at the value
        // after this cut.
        rule.protocol = static_cast<uint8_t>(number & 0xFF);
        if (const rapidjson::Value* src = jsonString(&object, "srcIp")) {
            rule.srcIp = parseIpv4(jsonText(*src));
            rule.specificity += rule.srcIp != 0;
        }
        if (jsonUnsigned(jsonMember(&object, "srcPort"), number)) {
            rule.srcPort = static_cast<uint16_t>(number & 0xFFFF);
            rule.specificity += rule.srcPort != 0;
        }
        if (const rapidjson::Value* dst = jsonString(&object, "destIp")) {
            rule.destIp = parseIpv4(jsonText(*dst));
            rule.specificity += rule.destIp != 0;
        }
        if (jsonUnsigned(jsonMember(&object, "destPort"), number)) {
            rule.destPort = static_cast<uint16_t>(number & 0xFFFF);
            rule.specificity += rule.destPort != 0;
        }
        if (jsonUnsigned(jsonMember(&object, "exclusiveAction"), number)) {
            rule.exclusiveAction = number;
        }
        // The address of a named destination is not known yet, so the rule waits in the manager
        // until an answer for that name arrives. The extra point stands for the address filled in
        // then, which ranks the learned rule like one written with a fixed destIp.
        if (const rapidjson::Value* domain = jsonString(&object, "destDomain")) {
            rule.specificity += 1;
            m_quintupleRouteManager->addDomainRule(rule, jsonText(*domain));
        } else {
            m_quintupleRouteManager->addRule(rule);
        }
        return true;
    } catch (const std::exception&) {
        // An exception while the fields are read, such as from an address that does not parse,
        // drops this rule before it reaches the manager. debugLevel only picks the log level.
        if (debugLevel) {
            PLOG_DEBUG("wrong tuple info");
        } else {
            PLOG_INFO("wrong tuple info");
        }
        return false;
    }
}

void PacketFilter::parseTupleRules(const rapidjson::Value& root) {
    const rapidjson::Value* tuple = jsonArray(jsonObject(&root, "divert"), "tuple");
    if (tuple == nullptr) {
        return;
    }
    // The result is ignored on purpose of going on: a rejected entry does not stop those after it.
    for (const auto& object : tuple->GetArray()) {
        readTupleRule(object, true);
    }
}

// In the older layout the five-tuples are nested in the elements of the "route" array, as in
// [{"tuple":[{...}]}], beside the address lists that parseDomainNameRules takes from the same
// array.
void PacketFilter::parseRouteTupleRules(const rapidjson::Value& root) {
    const rapidjson::Value* route = jsonArray(jsonObject(&root, "divert"), "route");
    if (route == nullptr) {
        return;
    }
    for (const auto& element : route->GetArray()) {
        const rapidjson::Value* tuple = jsonArray(&element, "tuple");
        if (tuple == nullptr) {
            continue;
        }
        for (const auto& object : tuple->GetArray()) {
            readTupleRule(object, false);
        }
    }
}

// Mode 10 overrides the DNS default with "local" whatever the document says; the route default is
// kept as given.
void PacketFilter::applyDefaults(std::string dnsAction, const std::string& routeAction) {
    if (settings()->mode == 10) {
        dnsAction = "local";
    }
    PLOG_DEBUG("dns action:%s, route action:%s", dnsAction.c_str(), routeAction.c_str());
    // The DNS default is stored as an ordinary entry of the DNS table under a reserved key, while
    // the address manager has a setter of its own for the route default.
    setDnsVector(dnsAction, {DnsManager::kDefaultKey}, true);
    m_routeManager->setDefaultAction(routeAction);
}

// A default that is absent here becomes an empty string, not the "tunnel" of the older layout. If
// a lookup then returns that empty tag, filterDnsPacket and routeForFlow apply their own
// fallbacks.
void PacketFilter::parseDefaultOutTags(const rapidjson::Value& root) {
    const rapidjson::Value* divert = jsonObject(&root, "divert");
    const rapidjson::Value* dns = jsonString(jsonObject(divert, "dns"), "defaultOutTag");
    const rapidjson::Value* route = jsonString(jsonObject(divert, "routing"), "defaultOutTag");
    applyDefaults(dns != nullptr ? jsonText(*dns) : std::string(),
                  route != nullptr ? jsonText(*route) : std::string());
}

// Takes the text instead of the parsed document because the two default readers are static and
// parse for themselves.
void PacketFilter::parseDefaultMembers(const std::string& text) {
    applyDefaults(parseDnsDefaultAction(text), parseRouteDefaultAction(text));
}

// In the older layout the member names are themselves the outTags, as in {"local":["a.example"]}.
// The same walk serves three arrays, and kind decides which table the collected strings go to.
void PacketFilter::parseDomainNameRules(const rapidjson::Value& root) {
    const rapidjson::Value* divert = jsonObject(&root, "divert");
    const rapidjson::Value* domainName = jsonObject(divert, "domain_name");
    struct List {
        const rapidjson::Value* array;
        int kind;  // 0 DNS table, 1 route domain table, 2 IPv4 rules
    };
    const List lists[] = {{jsonArray(domainName, "domain_name_parse"), 0},
                          {jsonArray(domainName, "domain_name_data"), 1},
                          {jsonArray(divert, "route"), 2}};
    for (const List& list : lists) {
        if (list.array == nullptr) {
            continue;
        }
        for (const auto& element : list.array->GetArray()) {
            // Only objects have members to walk; MemberBegin must not be called on another type.
            if (!element.IsObject()) {
                continue;
            }
            for (auto member = element.MemberBegin(); member != element.MemberEnd(); ++member) {
                std::string name = jsonText(member->name);
                std::set<std::string> collected;
                // Gathers the values of this tag from every element of the array, not just the
                // current one. For [{"local":["a"]},{"local":["b"]}] the visit to either element
                // collects {a, b}, so each call below passes the complete set for the tag.
                for (const auto& other : list.array->GetArray()) {
                    const rapidjson::Value* values = jsonArray(&other, name.c_str());
                    if (values == nullptr) {
                        continue;
                    }
                    for (const auto& entry : values->GetArray()) {
                        // The "route" array also holds "tuple" lists, whose entries are objects.
                        // They are dropped here and read by parseRouteTupleRules.
                        if (!entry.IsString()) {
                            continue;
                        }
                        std::string text = jsonText(entry);
                        if (list.kind == 2 && name != "local") {
                            m_routeAdapter.addRouteText(1, text);
                        }
                        collected.insert(std::move(text));
                    }
                }
                // Reached for members that gave no strings, such as "tuple" or "default", whose
                // names are not tags.
                if (collected.empty()) {
                    continue;
                }
                if (list.kind == 2) {
                    setIpVector(name, collected);
                } else {
                    setDnsVector(name, collected, list.kind == 0);
                }
            }
        }
    }
}

void PacketFilter::parseClientDivert(const rapidjson::Value& root) {
    const rapidjson::Value* groups = jsonArray(jsonObject(&root, "clientDivert"), "ip");
    if (groups == nullptr) {
        return;
    }
    for (const auto& group : groups->GetArray()) {
        const rapidjson::Value* tag = jsonString(&group, "outTag");
        const rapidjson::Value* ips = jsonArray(&group, "ip");
        if (tag == nullptr || ips == nullptr) {
            continue;
        }
        std::string outTag = jsonText(*tag);
        std::set<std::string> collected;
        for (const auto& entry : ips->GetArray()) {
            if (!entry.IsString()) {
                continue;
            }
            std::string text = jsonText(entry);
            PLOG_DEBUG("client divert:%s to %s", text.c_str(), outTag.c_str());
            collected.insert(std::move(text));
        }
        setIpVector(outTag, collected);
    }
}

void PacketFilter::parseDnsHosts(const rapidjson::Value& root) {
    // Shared by the two sections below, which have the same element form and differ only in
    // logging. inet_addr yields network byte order, the order in which filterDnsPacket passes a
    // pinned address on for rewriting.
    auto add = [this](const rapidjson::Value& list, bool log) {
        for (const auto& element : list.GetArray()) {
            const rapidjson::Value* domain = jsonString(&element, "domain");
            const rapidjson::Value* ip = jsonString(&element, "ip");
            if (domain == nullptr || ip == nullptr) {
                continue;
            }
            std::string name = jsonText(*domain);
            std::string address = jsonText(*ip);
            // Answers are matched by their lower-cased question name.
            m_dnsHosts.emplace(lowerAscii(name), inet_addr(address.c_str()));
            if (log) {
                PLOG_DEBUG("domain:%s to host:%s", name.c_str(), address.c_str());
            }
        }
    };
    // The order of the two sections matters because emplace keeps an existing entry. A name in
    // both takes its address from "hosts", and a name pinned by an earlier document keeps the
    // address it had.
    if (const rapidjson::Value* hosts = jsonArray(jsonObject(jsonObject(&root, "divert"), "dns"), "hosts")) {
        add(*hosts, true);
    }
    if (const rapidjson::Value* replace = jsonArray(&root, "dnsResponseReplace")) {
        add(*replace, false);
    }
}

// Starts the object once, with the text of the first document that gets this far; later documents
// do not restart it. Mode 10 goes without it.
void PacketFilter::createDomainsModify(const std::string& text) {
    if (m_domainsModify || settings()->mode == 10) {
        return;
    }
    m_domainsModify = std::make_shared<DomainsModify>();
    m_domainsModify->start(m_dnsManager, text);
}

// Changes five-tuple rules at run time. An element
// {"type":"divert","value":{"option":"add","outTag":"tunnel","protocol":6,"destPort":443}} adds a
// rule of specificity 1. Elements are handled in order and on their own, so a skipped one does not
// hold up the next.
void PacketFilter::applyOperations(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* operations = jsonArray(&doc, "operations");
    if (operations == nullptr) {
        return;
    }
    for (const auto& element : operations->GetArray()) {
        const rapidjson::Value* type = jsonString(&element, "type");
        const rapidjson::Value* value = jsonObject(&element, "value");
        if (type == nullptr || value == nullptr || jsonText(*type) != "divert") {
            continue;
        }
        const rapidjson::Value* option = jsonString(value, "option");
        if (option == nullptr) {
            PLOG_ERROR("divert option do not have option:%s", describeDocument(text).c_str());
            continue;
        }
        QuintupleRule rule;
        const rapidjson::Value* tag = jsonString(value, "outTag");
        uint32_t number = 0;
        // Both members are needed for a delete too, although deleteRule does not compare the tag.
        if (tag == nullptr || !jsonUnsigned(jsonMember(value, "protocol"), number)) {
            continue;
        }
        rule.outTag = jsonText(*tag);
        rule.protocol = static_cast<uint8_t>(number & 0xFF);
        try {
            // An empty address string means "any" here and leaves the field at 0. It never reaches
            // parseIpv4, unlike in readTupleRule.
            if (const rapidjson::Value* src = jsonString(value, "srcIp");
                src != nullptr && src->GetStringLength() > 0) {
                rule.srcIp = parseIpv4(jsonText(*src));
                rule.specificity += rule.srcIp != 0;
            }
            if (const rapidjson::Value* dst = jsonString(value, "destIp");
                dst != nullptr && dst->GetStringLength() > 0) {
                rule.destIp = parseIpv4(jsonText(*dst));
                rule.specificity += rule.destIp != 0;
            }
        } catch (const std::exception& e) {
            // One bad operation is refused; the engine and the other operations go on.
            PLOG_ERROR("divert operation refused, %s", e.what());
            continue;
        }
        // number still holds the protocol at this point, so it may be used only when jsonUnsigned
        // reports that it stored a new value.
        if (jsonUnsigned(jsonMember(value, "srcPort"), number)) {
            rule.srcPort = static_cast<uint16_t>(number & 0xFFFF);
            rule.specificity += rule.srcPort != 0;
        }
        if (jsonUnsigned(jsonMember(value, "destPort"), number)) {
            rule.destPort = static_cast<uint16_t>(number & 0xFFFF);
            rule.specificity += rule.destPort != 0;
        }
        std::string word = jsonText(*option);
        // A delete must repeat the fields of the rule as it was added, because zero fields are
        // compared as values and not as wildcards.
        if (word == "add") {
            m_quintupleRouteManager->addRule(rule);
            PLOG_DEBUG("add port:%d outtag:%s", rule.destPort, rule.outTag.c_str());
        } else if (word == "delete") {
            m_quintupleRouteManager->deleteRule(rule);
            PLOG_DEBUG("delete port:%d outtag:%s", rule.destPort, rule.outTag.c_str());
        } else {
            PLOG_ERROR("unknow divert option:%s", word.c_str());
        }
    }
}

}  // namespace zvproxy
