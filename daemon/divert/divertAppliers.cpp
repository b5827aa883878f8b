/*
 * Reads engine-wide settings out of divert JSON text and stores them in the ClientConfigure
 * singleton, the state these functions share. The appliers parse the text anew and pull values
 * through null-tolerant json helpers, so they keep no document between calls. Order matters in one
 * place: getHaProxyInfo picks its address list by the isExclusiveNode flag that getExclusiveInfo
 * stores, so the flag must be set first. getDnsCacheInfo instead rewrites the text itself and must
 * run before any reader that should see the merged DNS lists. setConfigProcessing walks the
 * runtime operations and passes the text on to the matching handler.
 */
#include "daemon/divert/divertAppliers.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <set>
#include <unordered_map>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/divert/divertText.h"
#include "daemon/parse/processingHandlerManager.h"

namespace zvproxy {

namespace {

ClientConfigure* settings() {
    return Singleton<ClientConfigure>::instance();
}

// Turns a missing member into an empty string, so callers can pass a json lookup straight in
// without a null check.
std::string textOrEmpty(const rapidjson::Value* value) {
    return value != nullptr ? jsonText(*value) : std::string();
}

// Reads an address list of the cn2 block; the first non-empty text fills
// address while it is still empty.
void readAddressSet(const rapidjson::Value* server, const char* name, std::string& address,
                    std::set<std::string>& field, const char* sizeLog, const char* invalidLog) {
    const rapidjson::Value* list = jsonArray(server, name);
    // A missing list keeps the field's earlier content, whereas an empty array gets past this
    // check and replaces the field with an empty set.
    if (list == nullptr) {
        PLOG_WARN("%s", invalidLog);
        return;
    }
    std::set<std::string> collected;
    for (const auto& element : list->GetArray()) {
        if (!element.IsString()) {
            continue;
        }
        std::string text = jsonText(element);
        // The copy into address has to happen before the move below empties text. An empty string
        // is still collected but leaves address open for the next element: for ["", "a", "b"]
        // address becomes "a".
        if (address.empty()) {
            address = text;
        }
        collected.insert(std::move(text));
    }
    // sizeLog is used as the format itself, so it must hold exactly one %d. The number is the size
    // after duplicates have collapsed in the set.
    PLOG_DEBUG(sizeLog, static_cast<int>(collected.size()));
    field = std::move(collected);
}

}  // namespace

namespace divertAppliers {

// Stores the address and port only after both have been found valid, so a half-filled divertRpc
// object leaves the earlier pair unchanged instead of mixing old and new values.
void getDivertRpcInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* rpc = jsonObject(&doc, "divertRpc");
    if (rpc == nullptr) {
        PLOG_DEBUG("divert config not have the divert rpc object");
        return;
    }
    const rapidjson::Value* address = jsonString(rpc, "address");
    if (address == nullptr) {
        PLOG_WARN("divertRpc config not have the address object");
        return;
    }
    uint32_t port = 0;
    if (!jsonUnsigned(jsonMember(rpc, "port"), port)) {
        PLOG_WARN("divertRpc config not have the port object");
        return;
    }
    settings()->divertRpcAddress = jsonText(*address);
    settings()->divertRpcPort = port;
}

// Overwrites mmdbPath only when the document has it as a string; otherwise the earlier path stays
// in force.
void getGeoDataPaths(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    if (const rapidjson::Value* path = jsonString(&doc, "mmdbPath")) {
        settings()->mmdbPath = jsonText(*path);
    }
}

// Works out two addresses, each from an explicit member if its check value is non-zero and
// otherwise from the address lists. readAddressSet takes the addresses by reference and fills them
// while they are empty, so the final store must come after the three list reads.
void getCn2Info(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    // The json helpers accept null, so when "cn2" or "server" is missing, server is null and every
    // lookup below simply finds nothing.
    const rapidjson::Value* server = jsonObject(jsonObject(&doc, "cn2"), "server");
    std::string serverAddress;
    std::string downloadAddress;
    uint32_t check = 0;
    if (jsonUnsigned(jsonMember(server, "cn2Check"), check) && check != 0) {
        serverAddress = textOrEmpty(jsonString(server, "server_addr"));
    } else {
        PLOG_INFO("cn2Check is %u, do not start cn2 divert", 0u);
    }
    check = 0;
    if (jsonUnsigned(jsonMember(server, "cn2DnCheck"), check) && check != 0) {
        downloadAddress = textOrEmpty(jsonString(server, "download_server_addr"));
    } else {
        PLOG_INFO("cn2DnCheck is %u, do not start cn2 down load divert", 0u);
    }
    ClientConfigure* config = settings();
    // The call order sets the preference for serverAddress: server_addr first, then the first
    // non-empty entry of cn2Addrs, and bgpAddrs only if both gave nothing.
    readAddressSet(server, "cn2Addrs", serverAddress, config->cn2Addrs, "get cn2 addrs info, addrs size:%d",
                   "cn2 config cn2Addrs is invalied");
    readAddressSet(server, "cn2DownloadAddrs", downloadAddress, config->cn2DownloadAddrs,
                   "get cn2 download addrs info, addrs size:%d", "cn2 config cn2DownloadAddrs is invalied");
    readAddressSet(server, "bgpAddrs", serverAddress, config->bgpAddrs, "get bgp addrs info, addrs size:%d",
                   "cn2 config bgpAddrs is invalied");
    // Stored even when empty, so a document without any cn2 address clears the values of an
    // earlier one.
    config->cn2ServerAddress = serverAddress;
    config->cn2DownloadServerAddress = downloadAddress;
}

// Unlike the appliers that keep old values, this one resets the flag to false when the member is
// missing or not a boolean. An earlier true therefore does not survive a document that omits it.
void getExclusiveInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* flag = jsonMember(&doc, "isExclusiveNode");
    if (flag != nullptr && flag->IsBool()) {
        settings()->isExclusiveNode = flag->GetBool();
        PLOG_DEBUG("getExclusiveInfo:%d", flag->GetBool() ? 1 : 0);
    } else {
        settings()->isExclusiveNode = false;
    }
}

// Builds a single node from the haProxy object and swaps it in for the whole node list. Without
// the object or the chosen address array it returns early and the earlier nodes stay.
void getHaProxyInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* hap = jsonObject(&doc, "haProxy");
    if (hap == nullptr) {
        return;
    }
    // Reads the flag left by getExclusiveInfo; if that has not run yet for this document, the
    // choice of list follows an older value.
    bool exclusive = settings()->isExclusiveNode;
    const rapidjson::Value* addresses = jsonArray(hap, exclusive ? "exclusiveHapAddress" : "hapAddress");
    if (addresses == nullptr) {
        PLOG_DEBUG(exclusive ? "No exclusive hap node" : "No hap node");
        return;
    }
    HaProxyNode node;
    for (const auto& element : addresses->GetArray()) {
        if (!element.IsString()) {
            continue;
        }
        node.addresses.push_back(jsonText(element));
        PLOG_DEBUG(exclusive ? "exclusive hap node:%s" : "hap node:%s", node.addresses.back().c_str());
    }
    // The default port applies only when hapPort is absent or not an array. An array without a
    // usable number leaves the node with no ports at all.
    if (const rapidjson::Value* ports = jsonArray(hap, "hapPort")) {
        for (const auto& element : ports->GetArray()) {
            uint32_t port = 0;
            if (jsonUnsigned(&element, port)) {
                node.ports.push_back(static_cast<uint16_t>(port & 0xFFFF));
            }
        }
    } else {
        node.ports.push_back(2080);
    }
    const rapidjson::Value* tag = jsonString(hap, "outTag");
    node.outTag = tag != nullptr ? jsonText(*tag) : std::string("hap");
    // Assigning a one-element list drops all earlier nodes. The node is stored even if the address
    // array held no strings.
    settings()->haProxyNodes = {node};
}

// Collects the local address and DNS servers first and stores them at the end. The DNS list is
// replaced in every mode and becomes empty when the document has none, while the address depends
// on the mode.
void getLocalDivertInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* server = jsonObject(jsonObject(&doc, "local"), "server");
    std::string localAddress = textOrEmpty(jsonString(server, "localaddress"));
    std::vector<std::string> servers;
    if (const rapidjson::Value* list = jsonArray(server, "localdnsservers")) {
        for (const auto& element : list->GetArray()) {
            if (!element.IsString()) {
                continue;
            }
            std::string address = jsonText(element);
            // This one address is left out of the list, compared as exact text; all other strings
            // are kept in document order, duplicates included.
            if (address != "10.10.10.1") {
                servers.push_back(std::move(address));
            }
        }
    }
    PLOG_DEBUG("get local divert info, local address:%s, local dns server size:%d", localAddress.c_str(),
               static_cast<int>(servers.size()));
    uint32_t mode = settings()->mode;
    // In other modes the localAddress already stored stays as it was, even if the document carries
    // a new one.
    if (mode == 6 || mode == 8 || mode == 9 || mode == 10) {
        settings()->localAddress = localAddress;
    }
    settings()->localDnsServers = std::move(servers);
}

// Replaces the area server list as a whole. A missing array keeps the earlier list, but an array
// whose entries are all incomplete ends in an empty one.
void getAreaServerInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* list = jsonArray(&doc, "areaServerAddress");
    if (list == nullptr) {
        PLOG_DEBUG("divert config not have the areaServerAddress object");
        return;
    }
    std::vector<AreaServer> servers;
    for (const auto& element : list->GetArray()) {
        const rapidjson::Value* address = jsonString(&element, "address");
        const rapidjson::Value* area = jsonString(&element, "area");
        uint32_t port = 0;
        // An entry counts only with a string address, a string area and an unsigned port. Elements
        // that are not objects fail the same test, because the lookups return null for them.
        if (address == nullptr || area == nullptr || !jsonUnsigned(jsonMember(&element, "port"), port)) {
            continue;
        }
        servers.push_back(
            AreaServer{jsonText(*address), jsonText(*area), static_cast<uint16_t>(port & 0xFFFF)});
    }
    settings()->areaServers = std::move(servers);
}

// Adds to the stored ports and never removes any, so ports from several calls or documents pile
// up. It has the plain function signature that readPorts expects for its add argument.
void addNatOpenDstPort(uint32_t port) {
    if (port == 0) {
        return;
    }
    settings()->natOpenConfigured = true;
    settings()->natOpenDstPorts.insert(port);
}

void addNatOpenSrcPort(uint32_t port) {
    if (port == 0) {
        return;
    }
    settings()->natOpenConfigured = true;
    // Source ports go to their own container but share the natOpenConfigured flag with the
    // destination ports.
    settings()->natOpenSrcPorts.insert(port);
}

namespace {

// Runs one port list; false when it is missing, which ends the applier.
bool readPorts(const rapidjson::Value* object, const char* name, const char* missingLog, const char* itemLog,
               void (*add)(uint32_t)) {
    const rapidjson::Value* list = jsonArray(object, name);
    if (list == nullptr) {
        PLOG_DEBUG("%s", missingLog);
        return false;
    }
    // An empty array still returns true, so only a missing or wrongly typed list stops the caller.
    // Elements that are not unsigned numbers are skipped, and zeros are logged but then ignored by
    // add.
    for (const auto& element : list->GetArray()) {
        uint32_t port = 0;
        if (!jsonUnsigned(&element, port)) {
            continue;
        }
        PLOG_DEBUG(itemLog, static_cast<int>(port));
        add(port);
    }
    return true;
}

}  // namespace

// Reads four port lists in a fixed order: plat dstPort, plat srcPort, game dstPort, game srcPort.
// The first missing list ends the work, but ports added before that point stay stored.
void getNatOpenPortInfo(const std::string& text) {
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* divert = jsonObject(&doc, "divert");
    if (divert == nullptr) {
        PLOG_ERROR("vpn divert config don't have divert object");
        return;
    }
    const rapidjson::Value* nat = jsonObject(divert, "natOpenPort");
    if (nat == nullptr) {
        PLOG_DEBUG("divert config not have the natOpenPort object");
        return;
    }
    const rapidjson::Value* plat = jsonObject(nat, "plat");
    if (plat == nullptr) {
        PLOG_WARN("divertNatOpenPort config not have the plat object");
        return;
    }
    // Fetched without a type check or an early return, so a document without "game" still gets its
    // plat ports; readPorts copes with null and reports the missing array.
    const rapidjson::Value* game = jsonMember(nat, "game");
    // The || chain stops at the first false. If plat has dstPort but no srcPort, the plat dstPort
    // entries are added and both game lists are left unread.
    if (!readPorts(plat, "dstPort", "plat config not have the dstPort array", "plat dstPort array:%d",
                   addNatOpenDstPort) ||
        !readPorts(plat, "srcPort", "plat config not have the srcPort array", "plat srcPort array:%d",
                   addNatOpenSrcPort) ||
        !readPorts(game, "dstPort", "game config not have the dstPort array", "game dstPort array:%d",
                   addNatOpenDstPort)) {
        return;
    }
    (void)readPorts(game, "srcPort", "game config not have the srcPort array", "game srcPort array:%d",
                    addNatOpenSrcPort);
}

// Merges by domain, with mobileCdn winning. A list missing from the divert text is copied whole;
// in an existing array, matching entries get the mobile addresses and unmatched mobile domains are
// appended. An existing member that is not an array is left alone. Domains are compared byte for
// byte, so upper and lower case differ.
void getDnsCacheInfo(std::string& text) {
    const std::string& mobileCdn = settings()->mobileCdn;
    if (mobileCdn.empty()) {
        return;
    }
    rapidjson::Document mobile;
    parseDivertDocument(mobileCdn, mobile);
    rapidjson::Document divert;
    {
        std::string_view view(text);
        if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") {
            view.remove_prefix(3);
        }
        divert.Parse(view.data(), view.size());
        // Broken text becomes JSON null and is written back as "null", which parseDivertDocument
        // later reads as an empty object.
        if (divert.HasParseError()) {
            divert.SetNull();
        }
    }
    // Everything put into divert has to be allocated here, since a RapidJSON value must live in
    // the memory of the document that holds it. The values from mobile are therefore deep-copied,
    // not moved.
    auto& alloc = divert.GetAllocator();
    auto textOf = [](const rapidjson::Value& element, const char* name) {
        return textOrEmpty(jsonString(&element, name));
    };
    if (divert.IsObject()) {
        // HasMember needs an object, which parseDivertDocument guarantees for mobile even when
        // mobileCdn is malformed.
        if (rapidjson::Value* replace =
                mobile.HasMember("dnsResponseReplace") ? &mobile["dnsResponseReplace"] : nullptr;
            replace != nullptr && replace->IsArray()) {
            auto existing = divert.FindMember("dnsResponseReplace");
            if (existing == divert.MemberEnd()) {
                divert.AddMember("dnsResponseReplace", rapidjson::Value(*replace, alloc), alloc);
            } else if (existing->value.IsArray()) {
                std::unordered_map<std::string, std::string> byDomain;
                // The map has no stable order, so the domains are also listed by first appearance
                // to keep appended entries in the order of the mobile list.
                std::vector<std::string> order;
                for (const auto& element : replace->GetArray()) {
                    std::string domain = textOf(element, "domain");
                    if (byDomain.find(domain) == byDomain.end()) {
                        order.push_back(domain);
                    }
                    // The last duplicate wins but keeps its first position: a=1, b=2, a=3 gives
                    // the order a, b with a mapped to 3.
                    byDomain[domain] = textOf(element, "ip");
                }
                for (auto& element : existing->value.GetArray()) {
                    if (!element.IsObject()) {
                        continue;
                    }
                    auto it = byDomain.find(textOf(element, "domain"));
                    if (it == byDomain.end()) {
                        continue;
                    }
                    // Only an existing "ip" member is overwritten. An entry without one stays as
                    // it is, yet its domain still counts as handled below.
                    auto ip = element.FindMember("ip");
                    if (ip != element.MemberEnd()) {
                        ip->value.SetString(it->second.c_str(),
                                            static_cast<rapidjson::SizeType>(it->second.size()), alloc);
                    }
                    // Erasing marks the domain as used: a second divert entry for the same domain
                    // keeps its own address, and what remains in the map afterwards is exactly
                    // what must be appended.
                    byDomain.erase(it);
                }
                for (const std::string& domain : order) {
                    auto it = byDomain.find(domain);
                    if (it == byDomain.end()) {
                        continue;
                    }
                    rapidjson::Value entry(rapidjson::kObjectType);
                    entry.AddMember("domain", rapidjson::Value(domain.c_str(), alloc), alloc);
                    entry.AddMember("ip", rapidjson::Value(it->second.c_str(), alloc), alloc);
                    existing->value.PushBack(entry, alloc);
                }
            }
        }
        // Same merge as above, keyed by "domainName" and carrying a list of addresses instead of
        // one string.
        if (rapidjson::Value* cache = mobile.HasMember("dnsCache") ? &mobile["dnsCache"] : nullptr;
            cache != nullptr && cache->IsArray()) {
            auto existing = divert.FindMember("dnsCache");
            if (existing == divert.MemberEnd()) {
                divert.AddMember("dnsCache", rapidjson::Value(*cache, alloc), alloc);
            } else if (existing->value.IsArray()) {
                std::unordered_map<std::string, std::vector<std::string>> byDomain;
                std::vector<std::string> order;
                for (const auto& element : cache->GetArray()) {
                    std::string domain = textOf(element, "domainName");
                    std::vector<std::string> ips;
                    if (const rapidjson::Value* list = jsonArray(&element, "localIp")) {
                        for (const auto& ip : list->GetArray()) {
                            if (ip.IsString() && ip.GetStringLength() > 0) {
                                ips.push_back(jsonText(ip));
                            }
                        }
                    }
                    if (byDomain.find(domain) == byDomain.end()) {
                        order.push_back(domain);
                    }
                    // A repeated domain replaces the earlier address list and does not extend it.
                    // An entry without usable addresses maps to an empty list.
                    byDomain[domain] = std::move(ips);
                }
                // Builds a fresh JSON array with copied strings, because the vectors behind it are
                // gone when the function returns while divert still has to be serialized.
                auto makeList = [&alloc](const std::vector<std::string>& ips) {
                    rapidjson::Value list(rapidjson::kArrayType);
                    for (const std::string& ip : ips) {
                        list.PushBack(rapidjson::Value(ip.c_str(), alloc), alloc);
                    }
                    return list;
                };
                for (auto& element : existing->value.GetArray()) {
                    if (!element.IsObject()) {
                        continue;
                    }
                    auto it = byDomain.find(textOf(element, "domainName"));
                    if (it == byDomain.end()) {
                        continue;
                    }
                    auto ips = element.FindMember("localIp");
                    if (ips != element.MemberEnd()) {
                        // The old array is replaced, not joined: divert [x, y] with mobile [z]
                        // ends as [z], and an empty mobile list clears it.
                        ips->value = makeList(it->second);
                    }
                    byDomain.erase(it);
                }
                // Only domains that matched no divert entry are still in the map and get a new
                // entry.
                for (const std::string& domain : order) {
                    auto it = byDomain.find(domain);
                    if (it == byDomain.end()) {
                        continue;
                    }
                    rapidjson::Value entry(rapidjson::kObjectType);
                    entry.AddMember("domainName", rapidjson::Value(domain.c_str(), alloc), alloc);
                    entry.AddMember("localIp", makeList(it->second), alloc);
                    existing->value.PushBack(entry, alloc);
                }
            }
        }
    }
    // The text is rewritten in compact form even if no entry changed, so a leading byte order mark
    // and the original spacing do not survive.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    divert.Accept(writer);
    text.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace divertAppliers

// Goes through the operations in order. "divert" and a complete "startDetection" end the walk,
// while "dup", "closeSessions" and unknown types let it go on. For [dup, divert, closeSessions]
// the last one is therefore never reached. A null target is allowed and just skips the operations
// that need it.
void setConfigProcessing(const std::string& text, ProcessingOperationsTarget* target) {
    if (text.empty()) {
        return;
    }
    // The document may carry rules and signatures; only its shape is logged.
    PLOG_INFO("socks5Client setConfigProcessing:%s", describeDocument(text).c_str());
    rapidjson::Document doc;
    parseDivertDocument(text, doc);
    const rapidjson::Value* operations = jsonArray(&doc, "operations");
    if (operations == nullptr) {
        return;
    }
    for (const auto& element : operations->GetArray()) {
        const rapidjson::Value* type = jsonString(&element, "type");
        if (type == nullptr) {
            continue;
        }
        std::string kind = jsonText(*type);
        if (kind == "dup") {
            // The handler gets the whole document, not this element, so two "dup" entries hand
            // over the same text twice.
            Singleton<ProcessingHandlerManager>::instance()->applyOperations(text);
        } else if (kind == "divert") {
            if (target != nullptr) {
                (void)target->applyDivertOptions(text);
            }
            return;
        } else if (kind == "closeSessions") {
            if (target != nullptr) {
                target->closeRemotePorts(text);
            }
        } else if (kind == "startDetection") {
            const rapidjson::Value* value = jsonObject(&element, "value");
            const rapidjson::Value* start = jsonString(value, "gameStartMatchRule");
            const rapidjson::Value* game = jsonString(value, "isGameMatchRule");
            const rapidjson::Value* ports = jsonArray(value, "destPorts");
            // An incomplete entry is skipped before anything is stored, and a later complete one
            // can still take effect.
            if (start == nullptr || game == nullptr || ports == nullptr) {
                continue;
            }
            for (const auto& port : ports->GetArray()) {
                uint32_t number = 0;
                if (jsonUnsigned(&port, number)) {
                    // Ports are added to those already stored, while the two match rules below
                    // overwrite their earlier values.
                    settings()->gameStartPorts.insert(number);
                }
            }
            settings()->gameStartMatchRule = jsonText(*start);
            settings()->isGameMatchRule = jsonText(*game);
            return;
        }
    }
}

}  // namespace zvproxy
