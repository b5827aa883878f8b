/*
 * Judges request documents given as JSON text, testing that the needed keys exist, have the right
 * kind and, for ports, addresses and interface names, hold usable values. The checks change
 * nothing: they answer true or false and log a fixed line for what is wrong. Those that take a
 * text parse it themselves, so each can be called alone, while those that take a Value work on a
 * document their caller has parsed. When an inner check fails, its specific line comes first and
 * the caller may add a general one. Failures end a check at once, except that the start document's
 * multi-tunnel result is kept until the end.
 */
#include "daemon/client/configCheck.h"

#include "daemon/client/configDocument.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

using config::isArray;
using config::isBool;
using config::isInt;
using config::isObject;
using config::isPort;
using config::isText;
using config::isTrue;
using config::isUint;
using config::member;
using config::present;
using rapidjson::Value;

namespace {

// Logging and returning false in one call lets a check end in a single return. The line goes
// through "%s", so a percent sign in it stays plain text.
bool fail(const char* line) {
    PLOG_ERROR("%s", line);
    return false;
}

bool nonEmptyText(const Value* v) {
    return isText(v) && v->GetStringLength() >= 1;
}

// A number that a 16-bit port field would have to truncate. 0 passes: for
// these optional values it means "not set".
bool numberOutsidePortRange(const Value* v) {
    // 70000, -1 and 80.5 are outside, while 0 and 443 are not. A missing value or a text is not a
    // number and gives false, so it passes here.
    return v != nullptr && v->IsNumber() && !(v->IsUint() && v->GetUint() <= 65535);
}

// An optional port given as an unsigned integer must be 1..65535.
bool uintPortOutOfRange(const Value* v) {
    // Stricter on zero than numberOutsidePortRange: 0 and 65536 both count as out of range. A
    // missing value gives false, which is what makes the port optional.
    return isUint(v) && !isPort(v);
}

bool allPorts(const Value& array) {
    // An empty array passes; a caller that needs at least one port has to test for that itself.
    for (const auto& e : array.GetArray()) {
        if (!isPort(&e)) {
            return false;
        }
    }
    return true;
}

bool checkTunValues(const Value* client) {
    // These become the device name, option text fields and command arguments
    // of the TUN set-up; an empty text means "not set" there.
    const Value* tunId = member(client, "tunId");
    // The same pattern holds for all four values: only a non-empty text is judged, and a missing
    // key or a value of another kind passes this check.
    if (nonEmptyText(tunId) && !config::isSafeInterfaceName(config::textOf(tunId))) {
        return fail("vpn config tunId is illegal");
    }
    const Value* tunName = member(client, "tunName");
    if (nonEmptyText(tunName) && !config::isSafeInterfaceName(config::textOf(tunName))) {
        return fail("vpn config tunName is illegal");
    }
    const Value* tunMask = member(client, "tunMask");
    if (nonEmptyText(tunMask) && !config::isIpv4Text(config::textOf(tunMask))) {
        return fail("vpn config tunMask is illegal");
    }
    const Value* tunIp = member(client, "tunIp");
    if (nonEmptyText(tunIp) && !config::isIpv4Text(config::textOf(tunIp))) {
        return fail("vpn config tunIp is illegal");
    }
    return true;
}

bool checkOptionalPorts(const Value& root) {
    const Value* windows = member(&root, "multiWindows");
    // The list is optional, so anything but an array is skipped. Either spelling of the key,
    // "port" or "ports", is tested in each entry.
    if (isArray(windows)) {
        for (const auto& w : windows->GetArray()) {
            if (uintPortOutOfRange(member(&w, "port")) || uintPortOutOfRange(member(&w, "ports"))) {
                return fail("multi windows config port is illegal");
            }
        }
    }
    const Value* superProxy = config::path(&root, {"custom_profile", "zvproxy_game_config", "superProxy"});
    // Here 0 passes as "not set", whereas a 0 in multiWindows is refused. The section may be
    // absent altogether, in which case member() has to cope with an absent parent.
    if (numberOutsidePortRange(member(superProxy, "servicePort")) ||
        numberOutsidePortRange(member(superProxy, "rpcPort"))) {
        return fail("super proxy config port is illegal");
    }
    return true;
}

// The custom profile may name the rpc listener too (any of its sections'
// `address` and `port`); it must be held to the same rule as the root `rpc`.
bool checkProfileRpc(const Value& root) {
    const Value* profile = member(&root, "custom_profile");
    if (!isObject(profile)) {
        return true;
    }
    // Every section is looked at, so a good address in one does not excuse a bad one in another.
    for (const char* section : {"zvproxy_global_config", "zvproxy_game_config", "zvproxy_config", "rpc"}) {
        const Value* s = member(profile, section);
        if (!isObject(s)) {
            continue;
        }
        const Value* address = member(s, "address");
        // Address and port are judged separately: a section that has only a port still gets its
        // port tested.
        if (isText(address) && !config::isLoopbackAddress(config::textOf(address))) {
            return fail("custom profile rpc address is not a loopback address");
        }
        if (numberOutsidePortRange(member(s, "port"))) {
            return fail("custom profile rpc port is illegal");
        }
    }
    return true;
}

// The two lines let each caller name its own array in the log. For a bad entry, checkOutTagLists
// first logs which list is missing and entryLine follows. An empty array passes.
bool checkRuleArray(const Value* array, const char* missingLine, const char* entryLine) {
    if (!isArray(array)) {
        return fail(missingLine);
    }
    for (const auto& entry : array->GetArray()) {
        if (!checkOutTagLists(entry)) {
            return fail(entryLine);
        }
    }
    return true;
}

// The five-key part shared by the add and delete requests.
bool checkProcessDivertKeys(const Value& root) {
    const Value* divert = member(&root, "divert");
    if (!isObject(divert)) {
        return fail("vpn divert config don't have divert object");
    }
    // Limited to the divert object, unlike the start check, which searches the whole document.
    if (config::anyTextHasNul(divert)) {
        return fail("divert config holds a text with a NUL character");
    }
    // The three address lists must be present as arrays but may be empty; their entries are not
    // looked at here.
    if (!isArray(member(divert, "server_ip"))) {
        return fail("process divert config don't have server ip");
    }
    if (!isArray(member(divert, "cn2_ip"))) {
        return fail("process divert config don't have cn2 ip");
    }
    if (!isArray(member(divert, "cn2_download_ip"))) {
        return fail("process divert config don't have cn2 download ip");
    }
    // Needed for a delete as well as an add, since both requests go through this function.
    if (!isUint(member(divert, "game_id"))) {
        return fail("process divert config don't have game id");
    }
    return true;
}

}  // namespace

// ---- start document ----

bool checkStartConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value& root = doc;
    // Stays true unless the multi-tunnel section fails, and becomes the final answer once all
    // other tests have passed.
    bool pending = true;

    // Readers keep whole strings; a NUL inside one would be cut silently
    // further down (C texts, log lines), so such a document is refused here.
    if (config::anyTextHasNul(&root)) {
        return fail("vpn config holds a text with a NUL character");
    }

    const Value* server = member(&root, "server");
    // Presence is enough at this point: a server of the wrong kind is caught by the address test
    // that follows.
    if (!present(server)) {
        return fail("vpn config don't have server");
    }
    if (!isText(member(server, "address"))) {
        return fail("config server object does not have legal address");
    }
    const Value* port = member(server, "port");
    // Both tests have to hold, so a missing port, a text such as "443" and the number 0 are all
    // refused.
    if (!isInt(port) || !isPort(port)) {
        return fail("config server object does not have legal port");
    }
    // Optional, yet a 0 written out here is refused rather than taken as "not set".
    if (uintPortOutOfRange(member(server, "LBPort"))) {
        return fail("config server object does not have legal LB port");
    }

    // Hands over the text, not the parsed root, so the document is parsed a second time. A failure
    // leaves two log lines, the exact reason and then this one.
    if (!checkMultiLinkConfig(text)) {
        return fail("config multi link is wrong");
    }

    const Value* client = member(&root, "client");
    if (!present(client)) {
        return fail("json handle don't have client object");
    }
    if (!isText(member(client, "username"))) {
        return fail("vpn config don't have username");
    }
    if (!isText(member(client, "password"))) {
        return fail("vpn config don't have password");
    }
    if (!isText(member(client, "sn"))) {
        return fail("vpn config don't have sn");
    }
    // This and the next two must be unsigned integers, so a number given as text is refused. Their
    // values are not compared with any list.
    if (!isUint(member(client, "eventId"))) {
        return fail("vpn config don't have eventId");
    }
    if (!isUint(member(client, "mode"))) {
        return fail("vpn config don't have mode");
    }
    if (!isUint(member(client, "client_type"))) {
        return fail("vpn config don't have clientType");
    }

    // The multiNetLink section is demanded only when this flag is true; otherwise it is not looked
    // at.
    if (isTrue(member(client, "isUseMultiTunnel"))) {
        // Not a stop: the remaining keys are still tested and logged.
        pending = checkMultiNetLinkConfig(root);
    }

    const Value* productLine = member(client, "product_line");
    if (!present(productLine)) {
        return fail("proxy config don't have product line object");
    }
    // Type and version must hold at least one character, while username, password and sn above may
    // be empty texts.
    if (!nonEmptyText(member(productLine, "type"))) {
        return fail("product line object don't have legal type");
    }
    if (!nonEmptyText(member(productLine, "version"))) {
        return fail("product line object don't have legal version");
    }

    // For this key and the next only presence counts; the kind of value is left open.
    if (!present(member(client, "serverid"))) {
        return fail("vpn config don't have server id object");
    }
    if (!present(member(client, "select_zone_flag"))) {
        return fail("vpn config don't have selecte zone flag object");
    }

    if (!isUint(config::path(&root, {"gameinfo", "game_id"}))) {
        return fail("vpn config don't have gameid");
    }

    // No further line is added here, because both helpers have already logged the exact reason.
    if (!checkTunValues(client) || !checkOptionalPorts(root)) {
        return false;
    }

    // A bad address or port in the custom profile ends here too, since checkRpcConfig tests the
    // profile first.
    if (!checkRpcConfig(text)) {
        return fail("vpn config don't have socket proxy config");
    }
    if (!checkRedirectConfig(text)) {
        return fail("vpn config don't have legal redirect config");
    }
    // A document whose only flaw is multiNetLink.enable being false comes all the way down here
    // and is then refused.
    return pending;
}

bool checkMultiLinkConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* multiLink = member(&doc, "multiLink");
    // Multi link is optional: a missing, empty or differently typed value counts as "not used" and
    // passes.
    if (!isArray(multiLink) || multiLink->Empty()) {
        return true;
    }
    for (const auto& candidate : multiLink->GetArray()) {
        if (!isText(member(&candidate, "server"))) {
            return fail("multi link info don't have server");
        }
        const Value* path = member(&candidate, "path");
        // A candidate may consist of its server alone; the path entries are tested only when there
        // are some.
        if (!isArray(path) || path->Empty()) {
            continue;
        }
        for (const auto& entry : path->GetArray()) {
            if (!isText(member(&entry, "ip"))) {
                return fail("multi link info don't have path ip");
            }
            const Value* tcpPort = member(&entry, "tcp_port");
            // The TCP list is required in each path entry, the UDP list further down is not. One
            // bad port spoils the whole document: [443, 0] is refused because of the 0.
            if (!isArray(tcpPort)) {
                return fail("multi link info don't have path tcp_port");
            }
            // These become the 16-bit ports tried for the control connection.
            if (!allPorts(*tcpPort)) {
                return fail("multi link info path tcp_port is illegal");
            }
            const Value* udpPort = member(&entry, "udp_port");
            // Without an array there is nothing to test, and the entry passes.
            if (isArray(udpPort) && !allPorts(*udpPort)) {
                return fail("multi link info path udp_port is illegal");
            }
            const Value* proc = member(&entry, "proc");
            // Called only for its log line: an unknown protocol name is reported but does not
            // refuse the document.
            if (isText(proc)) {
                (void)parseProtocolType(config::textOf(proc));
            }
        }
    }
    return true;
}

bool checkRpcConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    // Comes before the root rpc object is looked up, so the profile is tested even in a document
    // without that object.
    if (!checkProfileRpc(doc)) {
        return false;
    }
    const Value* rpc = member(&doc, "rpc");
    // The listener is optional as a whole. Once the object is there, address and port are both
    // required.
    if (!isObject(rpc)) {
        PLOG_DEBUG("proxy client start config don't have rpc object");
        return true;
    }
    const Value* address = member(rpc, "address");
    if (!isText(address)) {
        return fail("proxy client start config don't have rpc address string");
    }
    if (!isPort(member(rpc, "port"))) {
        return fail("proxy client start config don't have rpc port uint16");
    }
    // The rpc input accepts divert traffic from local processes only; any
    // other address (a wildcard above all) would open a relay entry point.
    if (!config::isLoopbackAddress(config::textOf(address))) {
        return fail("proxy client start config rpc address is not a loopback address");
    }
    return true;
}

bool checkRedirectConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* redirect = member(&doc, "redirect");
    // Same scheme as rpc: no object means no redirect and passes, but an object has to be complete
    // and name a loopback address.
    if (!isObject(redirect)) {
        return true;
    }
    const Value* address = member(redirect, "address");
    if (!isText(address)) {
        return fail("proxy client start config don't have redirect address string");
    }
    if (!isPort(member(redirect, "port"))) {
        return fail("proxy client start config don't have redirect port uint16");
    }
    if (!config::isLoopbackAddress(config::textOf(address))) {
        return fail("proxy client start config redirect address is not a loopback address");
    }
    return true;
}

// Goes from the outer object inwards, testing each section's kind before its keys, so the log
// names the outermost thing that is missing. Each inner check looks its section up again from the
// root.
bool checkMultiNetLinkConfig(const Value& root) {
    const Value* multiNetLink = member(&root, "multiNetLink");
    if (!present(multiNetLink)) {
        return fail("json handle don't have multiNetLink object");
    }
    const Value* enable = member(multiNetLink, "enable");
    if (!isBool(enable)) {
        return fail("multiNetLink object does not have enable");
    }
    // The start check comes here only when the client asked for multi-tunnel, so a section that is
    // switched off contradicts the request and is refused.
    if (!enable->IsTrue()) {
        return fail("multiNetLinkEnable is false");
    }
    if (!isObject(member(multiNetLink, "networkSwitch"))) {
        return fail("multiNetLink object does not have networkSwitch");
    }
    if (!checkNetworkSwitchConfig(root)) {
        return false;
    }
    if (!isObject(member(multiNetLink, "networkCheck"))) {
        return fail("multiNetLink object does not have networkCheck");
    }
    return checkNetworkCheckConfig(root);
}

bool checkNetworkSwitchConfig(const Value& root) {
    const Value* sw = config::path(&root, {"multiNetLink", "networkSwitch"});
    const Value* enable = member(sw, "enable");
    if (!isBool(enable)) {
        return fail("networkSwitch object does not have enable");
    }
    // As with the outer switch, being a boolean is not enough: it has to be true.
    if (!enable->IsTrue()) {
        return fail("networkSwitchEnable is false");
    }
    if (!isUint(member(sw, "compareTimes"))) {
        return fail("networkSwitch object does not have compareTimes");
    }
    if (!isUint(member(sw, "compareInterval"))) {
        return fail("networkSwitch object does not have compareInterval");
    }
    // This and the next value need only be texts; what they say is not interpreted here.
    if (!isText(member(sw, "packetLossVSdelay"))) {
        return fail("networkSwitch object does not have packetLossVSdelay");
    }
    if (!isText(member(sw, "wifiVS4G"))) {
        return fail("networkSwitch object does not have wifiVS4G");
    }
    return true;
}

// Requires all three check points, gateway, public and node, and reports the first one that is
// incomplete.
bool checkNetworkCheckConfig(const Value& root) {
    const Value* check = config::path(&root, {"multiNetLink", "networkCheck"});

    const Value* gateway = member(check, "gatewayCheckPoint");
    if (!isObject(gateway)) {
        return fail("networkCheck object does not have gatewayCheckPoint");
    }
    // Unlike the enable of networkSwitch, this one may be false. The other keys of the check point
    // are still required then.
    if (!isBool(member(gateway, "enable"))) {
        return fail("gatewayCheckPoint object does not have enable");
    }
    if (!isText(member(gateway, "method"))) {
        return fail("gatewayCheckPoint object does not have method");
    }
    if (!isUint(member(gateway, "port"))) {
        return fail("gatewayCheckPoint object does not have port");
    }

    const Value* pub = member(check, "publicCheckPoint");
    if (!isObject(pub)) {
        return fail("networkCheck object does not have publicCheckPoint");
    }
    if (!isBool(member(pub, "enable"))) {
        return fail("publicCheckPoint object does not have enable");
    }
    if (!isText(member(pub, "method"))) {
        return fail("publicCheckPoint object does not have method");
    }
    // The public check point needs a list of addresses where the gateway and node ones need a port
    // number.
    if (!isArray(member(pub, "address"))) {
        return fail("publicCheckPoint object does not have address");
    }

    const Value* node = member(check, "nodeCheckPoint");
    if (!isObject(node)) {
        return fail("networkCheck object does not have nodeCheckPoint");
    }
    if (!isBool(member(node, "enable"))) {
        return fail("nodeCheckPoint object does not have enable");
    }
    if (!isText(member(node, "method"))) {
        return fail("nodeCheckPoint object does not have method");
    }
    if (!isUint(member(node, "port"))) {
        return fail("nodeCheckPoint object does not have port");
    }
    return true;
}

// Only these four lower-case names are known. "TCP" would be logged as unknown and give
// CCTP_UNSPECIFIED, so callers have to be ready for that value.
ControlChannelProtocol::TransportProtocol parseProtocolType(const std::string& name) {
    if (name == "tcp") {
        return ControlChannelProtocol::CCTP_TCP;
    }
    if (name == "udp") {
        return ControlChannelProtocol::CCTP_UDP;
    }
    if (name == "tls") {
        return ControlChannelProtocol::CCTP_TLS;
    }
    if (name == "quic") {
        return ControlChannelProtocol::CCTP_QUIC;
    }
    PLOG_ERROR("unkonw protocol type:%s", name.c_str());
    return ControlChannelProtocol::CCTP_UNSPECIFIED;
}

// ---- divert document ----

bool checkVpnDivertConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* divert = member(&doc, "divert");
    if (!isObject(divert)) {
        return fail("vpn divert config don't have divert object");
    }
    // Done before the rules are tested, and only on the divert object; texts elsewhere in the
    // document are not searched.
    if (config::anyTextHasNul(divert)) {
        return fail("divert config holds a text with a NUL character");
    }
    if (!checkDivertRuleConfig(text)) {
        return fail("check divert config failed");
    }
    return true;
}

bool checkDivertRuleConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* divert = member(&doc, "divert");
    // The document can come in two forms. An object under domain_name selects the older-style rule
    // arrays, even if apiVersion is there as well; otherwise a text under apiVersion selects the
    // dns and routing form. With neither, the document is refused.
    if (isObject(member(divert, "domain_name"))) {
        return checkDomainNameConfig(doc);
    }
    if (isText(member(divert, "apiVersion"))) {
        return checkDnsRoutingConfig(doc);
    }
    return fail("divert config don't have dns object");
}

bool checkDomainNameConfig(const Value& root) {
    const Value* divert = member(&root, "divert");
    const Value* domainName = member(divert, "domain_name");
    // The three arrays hold entries of one form, so they share a helper. Two of them sit under
    // domain_name, while route lies directly under divert.
    if (!checkRuleArray(member(domainName, "domain_name_parse"),
                        "divert config don't have domain name parse object",
                        "divert config check domain name parse object failed")) {
        return false;
    }
    if (!checkRuleArray(member(domainName, "domain_name_data"),
                        "divert config don't have domain name data object",
                        "divert config check domain name data object failed")) {
        return false;
    }
    return checkRuleArray(member(divert, "route"), "divert config don't have route object",
                          "divert config check route object failed");
}

// All five lists have to be present in each entry, though each may be empty. An entry with only
// "tunnel" is refused for its missing "local" list; the sender must write the unused ones as [].
bool checkOutTagLists(const Value& entry) {
    if (!isArray(member(&entry, "local"))) {
        return fail("divert config don't have  local array");
    }
    if (!isArray(member(&entry, "tunnel"))) {
        return fail("divert config don't have  tunnel array");
    }
    if (!isArray(member(&entry, "cn2"))) {
        return fail("divert config don't have  cn2 array");
    }
    if (!isArray(member(&entry, "cn2_download"))) {
        return fail("divert config don't have cn2_download array");
    }
    if (!isArray(member(&entry, "block"))) {
        return fail("divert config don't have  block array");
    }
    return true;
}

bool checkDnsRoutingConfig(const Value& root) {
    const Value* divert = member(&root, "divert");
    const Value* dns = member(divert, "dns");
    if (!isObject(dns)) {
        return fail("divert config don't have dns");
    }
    const Value* servers = member(dns, "servers");
    if (!isArray(servers)) {
        return fail("dns config don't have servers object");
    }
    // Required even when the servers array is empty, a case in which the loop below tests nothing.
    if (!isText(member(dns, "defaultOutTag"))) {
        return fail("dns config don't have default_out_tag object");
    }
    for (const auto& entry : servers->GetArray()) {
        if (!isText(member(&entry, "outTag"))) {
            return fail("dns config don't have out_tag");
        }
        const Value* domains = member(&entry, "domains");
        const Value* geosite = member(&entry, "geosite");
        // Either list will do, but not neither.
        if (!present(domains) && !present(geosite)) {
            return fail("dns config don't have domains or geosite");
        }
        // Whichever of the two is present must be an array, so a good domains list does not make
        // up for a geosite given as plain text.
        if ((present(domains) && !isArray(domains)) || (present(geosite) && !isArray(geosite))) {
            return fail("dns config domains or geosite are illegal");
        }
    }
    const Value* routing = member(divert, "routing");
    if (!isObject(routing)) {
        return fail("divert config don't have routing");
    }
    if (!isText(member(routing, "defaultOutTag"))) {
        return fail("routing config don't have default_out_tag object");
    }
    // Only the kind of the list is tested; the rules inside are not examined.
    if (!isArray(member(routing, "rules"))) {
        return fail("routing config don't have rules object");
    }
    return true;
}

bool checkLocalDivertConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* local = member(&doc, "local");
    if (!isObject(local)) {
        return fail("divert config not have the local object");
    }
    if (config::anyTextHasNul(local)) {
        return fail("divert config holds a text with a NUL character");
    }
    const Value* handle = member(local, "handle");
    // A handle takes the place of the server description: {"local":{"handle":3}} passes as it
    // stands. A handle of the wrong kind is refused at once, even if a complete server object is
    // there too.
    if (present(handle)) {
        return isUint(handle) ? true : fail("local divert config handle is invalied");
    }
    const Value* server = member(local, "server");
    if (!isObject(server)) {
        return fail("divert config not have the local  server object");
    }
    if (!isText(member(server, "localaddress"))) {
        return fail("local divert config is localaddress invalied");
    }
    // May be empty, as only the kind of value is tested.
    if (!isArray(member(server, "localdnsservers"))) {
        return fail("local divert config localdnsserver is invalied");
    }
    if (!isUint(member(server, "mark"))) {
        return fail("local divert config mark is invalied");
    }
    return true;
}

bool checkCn2DivertConfig(const std::string& text, bool skipProductLine) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* cn2 = member(&doc, "cn2");
    if (!isObject(cn2)) {
        return fail("divert config not have the cn2 object");
    }
    // The cn2 block carries the dedicated line's credentials.
    if (config::anyTextHasNul(cn2)) {
        return fail("divert config holds a text with a NUL character");
    }
    // Tested before the handle, so a block with nothing but a handle passes only when the caller
    // sets skipProductLine. Unlike in the start document, the type need only be present.
    if (!skipProductLine && !present(member(member(cn2, "product_line"), "type"))) {
        return fail("divert config not have the product object");
    }
    const Value* handle = member(cn2, "handle");
    // As in the local block, a number here makes the server object unnecessary, and any other kind
    // of value is refused.
    if (present(handle)) {
        return isUint(handle) ? true : fail("cn2 config handle is invalied");
    }
    const Value* server = member(cn2, "server");
    if (!isObject(server)) {
        return fail("divert config not have the cn2 server object");
    }
    // The failure lines name the key and not its value, so nothing from this block reaches the
    // log. Keep it that way when adding tests.
    if (!isText(member(server, "username"))) {
        return fail("cn2 config username is invalied");
    }
    if (!isText(member(server, "server_addr"))) {
        return fail("cn2 config server_addr is invalied");
    }
    if (!isText(member(server, "download_server_addr"))) {
        return fail("cn2 config download_server_addr is invalied");
    }
    // Its entries are not tested against the port range here.
    if (!isArray(member(server, "portList"))) {
        return fail("cn2 config portList is invalied");
    }
    return true;
}

bool checkAddProcessDivertConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    // The shared keys come first, so a request without a divert object is reported as such before
    // any rule is looked at.
    if (!checkProcessDivertKeys(doc)) {
        return false;
    }
    // Accepts the same two rule forms as the full divert document.
    if (!checkDivertRuleConfig(text)) {
        return fail("check divert config failed");
    }
    return true;
}

bool checkDelProcessDivertConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    // No rules are needed to delete; the address lists and the game id are enough.
    return checkProcessDivertKeys(doc);
}

}  // namespace zvproxy
