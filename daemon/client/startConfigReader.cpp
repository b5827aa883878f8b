/*
 * Turns the JSON start document into the process-wide ClientConfigure. The settings are reset
 * first, loadCustomProfile then reads the same text, and the document's own client, server, rpc
 * and redirect fields are written over the result. The helpers for the optional sections come next
 * and change a setting only when they find a usable value. Their order counts, because the process
 * limits depend on the window list. The server ports come last, from LBPort alone or from the
 * default list and the link parsers.
 */
#include <algorithm>
#include <string_view>

#include "daemon/client/configDocument.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

using config::isArray;
using config::isObject;
using config::isText;
using config::isTrue;
using config::isUint;
using config::member;
using config::present;
using rapidjson::Value;

namespace {

// A C text of the engine: up to the first NUL. The start check refuses such
// texts, so in practice this is the whole string.
std::string cText(const Value* v) {
    std::string s = config::textOf(v);
    // c_str() ends at the first NUL, so "ab", NUL, "cd" is cut to "ab".
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

// Whatever isUint rejects becomes 0, so a caller cannot tell such a value from a written 0.
uint32_t uintOr0(const Value* v) {
    return isUint(v) ? v->GetUint() : 0;
}

// Changes ASCII letters only and ignores the locale; the bytes of a multi-byte UTF-8 character
// fall outside A to Z and pass unchanged.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

// Walks down custom_profile, zvproxy_game_config and superProxy, and leaves quietly when a level
// is not there. Each field is checked by itself, so one bad value keeps its old setting without
// stopping the others.
void readSuperProxy(ClientConfigure& cfg, const Value& root) {
    const Value* profile = member(&root, "custom_profile");
    const Value* game = isObject(profile) ? member(profile, "zvproxy_game_config") : nullptr;
    const Value* superProxy = isObject(game) ? member(game, "superProxy") : nullptr;
    if (!present(superProxy)) {
        return;
    }
    PLOG_INFO("get super_proxy config ");
    if (const Value* v = member(superProxy, "serviceAddress"); isText(v)) {
        cfg.superProxyServiceAddress = cText(v);
    }
    // The range is checked before the narrowing cast: 65536 would turn into 0, so it is skipped
    // and the earlier port stays.
    if (const Value* v = member(superProxy, "servicePort"); isUint(v) && v->GetUint() <= 65535) {
        cfg.superProxyServicePort = static_cast<uint16_t>(v->GetUint());
    }
    if (const Value* v = member(superProxy, "rpcAddress"); isText(v)) {
        cfg.superProxyRpcAddress = cText(v);
    }
    if (const Value* v = member(superProxy, "rpcPort"); isUint(v) && v->GetUint() <= 65535) {
        cfg.superProxyRpcPort = static_cast<uint16_t>(v->GetUint());
    }
    if (const Value* domains = member(superProxy, "domains"); isArray(domains)) {
        for (const auto& d : domains->GetArray()) {
            if (!d.IsString()) {
                continue;
            }
            std::string domain = cText(&d);
            PLOG_DEBUG("set http domain intercept:%s", domain.c_str());
            // Domains are added to those the settings already hold; the set is not replaced.
            cfg.httpInterceptDomains.insert(std::move(domain));
        }
    }
}

void readMultiWindows(ClientConfigure& cfg, const Value& root) {
    const Value* windows = member(&root, "multiWindows");
    if (!isArray(windows) || windows->Empty()) {
        return;
    }
    // The list is built aside and moved in only if an entry survives the checks, so an array of
    // nothing but bad entries leaves the earlier windows in place.
    std::vector<MultiWindowEntry> list;
    for (const auto& w : windows->GetArray()) {
        const Value* address = member(&w, "address");
        const Value* port = member(&w, "port");
        if (!isText(address) || !config::isPort(port)) {
            continue;
        }
        MultiWindowEntry entry;
        entry.address = cText(address);
        entry.port = static_cast<uint16_t>(port->GetUint());
        // "ports" is read as a single number, so an entry gets at most one extra port. Without a
        // valid one the entry is still kept, with an empty list.
        if (const Value* ports = member(&w, "ports"); config::isPort(ports)) {
            entry.ports.push_back(static_cast<uint16_t>(ports->GetUint()));
        }
        list.push_back(std::move(entry));
    }
    if (!list.empty()) {
        cfg.multiWindows = std::move(list);
    }
}

// Has to run after readMultiWindows, since a limit of zero is treated differently once
// cfg.multiWindows has entries.
void readProcessLimits(ClientConfigure& cfg, const Value& root) {
    const Value* limits = member(&root, "accprocess_limit_info");
    if (!isArray(limits) || limits->Empty()) {
        return;
    }
    std::unordered_map<std::string, uint16_t> map;
    for (const auto& e : limits->GetArray()) {
        const Value* name = member(&e, "pro_name");
        const Value* limit = member(&e, "pro_limit");
        if (!isText(name) || !isUint(limit)) {
            continue;
        }
        // A limit beyond 16 bits means "as many as the field holds", not its
        // low bits (65536 would otherwise become 0).
        auto value = static_cast<uint16_t>(std::min<uint32_t>(limit->GetUint(), 65535));
        // With windows configured, a limit of 0 is raised to 1; without them it stays 0.
        if (value == 0 && !cfg.multiWindows.empty()) {
            value = 1;
        }
        // Names are stored in lower case, so a lookup must use lower case too. emplace keeps the
        // first entry of a name: "Foo" with 3 followed by "foo" with 5 leaves 3.
        map.emplace(lowered(config::textOf(name)), value);
    }
    if (!map.empty()) {
        cfg.accprocessLimitInfo = std::move(map);
    }
}

}  // namespace

// Clears the settings in two steps: the general reset, then a copy from a newly built object for
// the fields that the reset keeps. A further field kept by the reset needs a line here as well, or
// its old value leaks into the next run.
void socks5Client::startFromDefaults(ClientConfigure& cfg) {
    cfg.resetToDefaults();
    // What the reset keeps across a stop on purpose: a start must not inherit it.
    const ClientConfigure fresh;
    cfg.handshakeTunId = fresh.handshakeTunId;
    cfg.serverAddress = fresh.serverAddress;
    cfg.cn2ServerAddress = fresh.cn2ServerAddress;
    cfg.cn2DownloadServerAddress = fresh.cn2DownloadServerAddress;
    cfg.mode = fresh.mode;
    cfg.eventId = fresh.eventId;
    cfg.productType = fresh.productType;
    cfg.productVersion = fresh.productVersion;
    cfg.serverId = fresh.serverId;
    cfg.selectZoneFlag = fresh.selectZoneFlag;
    cfg.connectedServerPort = fresh.connectedServerPort;
    cfg.localDnsServers = fresh.localDnsServers;
    cfg.mobileCdn = fresh.mobileCdn;
}

// Both exits return true. A missing field ends up cleared or keeps its earlier value, depending on
// whether its assignment below is conditional.
bool socks5Client::parseStartConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value& root = doc;

    ClientConfigure* cfg = Singleton<ClientConfigure>::instance();
    startFromDefaults(*cfg);
    // Must come after the reset, which would wipe what the profile sets.
    cfg->loadCustomProfile(text);

    const Value* client = member(&root, "client");
    const Value* server = member(&root, "server");
    const Value* productLine = member(client, "product_line");

    cfg = Singleton<ClientConfigure>::instance();
    // The assignments from here to productVersion are unconditional: they replace what the profile
    // put into these fields even when the document lacks the member.
    cfg->username = cText(member(client, "username"));
    cfg->password = cText(member(client, "password"));
    cfg->serverAddress = cText(member(server, "address"));
    cfg->clientType = uintOr0(member(client, "client_type"));
    cfg->sn = cText(member(client, "sn"));
    cfg->mode = uintOr0(member(client, "mode"));
    cfg->eventId = static_cast<int32_t>(uintOr0(member(client, "eventId")));
    cfg->gameId = uintOr0(config::path(&root, {"gameinfo", "game_id"}));
    cfg->serverId = uintOr0(member(client, "serverid"));
    cfg->selectZoneFlag = cText(member(client, "select_zone_flag"));
    // These two are taken without the cut at the first NUL that cText makes.
    cfg->productType = config::textOf(member(productLine, "type"));
    cfg->productVersion = config::textOf(member(productLine, "version"));

    // Who may hand flows to the loopback listeners is not the document's to
    // say: the helper admits that user by its connection's credentials.
    if (const Value* rpc = member(&root, "rpc"); isObject(rpc)) {
        // A present rpc object replaces both fields, so one without a port sets the port to 0.
        // Without the object both keep their values; redirect works the same way.
        cfg->rpcAddress = cText(member(rpc, "address"));
        cfg->rpcPort = static_cast<uint16_t>(uintOr0(member(rpc, "port")));
    }
    if (const Value* redirect = member(&root, "redirect"); isObject(redirect)) {
        cfg->redirectAddress = cText(member(redirect, "address"));
        cfg->redirectPort = static_cast<uint16_t>(uintOr0(member(redirect, "port")));
    }
    if (const Value* v = member(client, "sessionSize"); isUint(v)) {
        cfg->sessionSize = v->GetUint();
    }
    if (const Value* v = member(client, "tunId"); isText(v)) {
        cfg->tunId = cText(v);
        // A second copy that outlives the reset at a stop, which is why startFromDefaults clears
        // it by hand.
        cfg->handshakeTunId = cfg->tunId;
    }
    if (const Value* v = member(client, "tunName"); isText(v)) {
        cfg->tunName = cText(v);
    }
    if (const Value* v = member(client, "tunMask"); isText(v)) {
        cfg->tunMask = cText(v);
    }
    if (const Value* v = member(client, "tunIp"); isText(v)) {
        cfg->tunIp = cText(v);
    }

    if (isTrue(member(client, "isUseMultiTunnel"))) {
        parseMultiNetLink(text);
    }

    readSuperProxy(*cfg, root);
    readMultiWindows(*cfg, root);
    readProcessLimits(*cfg, root);

    const Value* lbPort = member(server, "LBPort");
    if (isUint(lbPort)) {
        PLOG_INFO("set LB port:%u", lbPort->GetUint());
        // An LBPort becomes the only server port, and the early return skips the default list and
        // both link parsers.
        cfg->serverPorts = {static_cast<uint16_t>(lbPort->GetUint())};
        PLOG_DEBUG("set LB port:%u", lbPort->GetUint());
        return true;
    }
    setDefaultPortList();
    parseMultiLink(text);
    parseMultiAreaLinks(text);
    return true;
}

}  // namespace zvproxy
