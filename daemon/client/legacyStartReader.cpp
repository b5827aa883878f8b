/*
 * Copies selected values of a JSON start document into the shared ClientConfigure. Each public
 * reader parses the text into a Document of its own, walks it with the config helpers and stores
 * copies, so nothing refers to the Document after it is gone. A value of the wrong kind is passed
 * over and the setting keeps what it held. readVip4 is the common step of checkGameConfig and
 * parseVip4Address; buildClientInfo writes no setting and returns a joined text instead.
 */
#include "daemon/client/legacyStartReader.h"

#include "daemon/client/configDocument.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

using config::isArray;
using config::isText;
using config::isUint;
using config::member;
using config::present;
using rapidjson::Value;

namespace {

// No check runs before these readers, so they take only values of the
// expected kind: a text without NUL, a number that fits its field.
bool cleanText(const Value* v) {
    // The kind test has to come first, since hasNul takes a reference and so the pointer is
    // dereferenced.
    return isText(v) && !config::hasNul(*v);
}
bool port16(const Value* v) {
    // 65535 passes and 65536 does not; the callers cast to uint16_t, where 65536 would become 0.
    return isUint(v) && v->GetUint() <= 65535;
}

// vip4Address.vip4 and vip4Gw become the TUN addresses, so both must be
// dotted IPv4 texts; otherwise neither is taken.
void readVip4(const Value& root) {
    const Value* vip = member(&root, "vip4Address");
    const Value* vip4 = member(vip, "vip4");
    const Value* vip4Gw = member(vip, "vip4Gw");
    if (!present(vip4) || !present(vip4Gw)) {
        return;
    }
    if (!cleanText(vip4) || !cleanText(vip4Gw) || !config::isIpv4Text(config::textOf(vip4)) ||
        !config::isIpv4Text(config::textOf(vip4Gw))) {
        return;
    }
    // Reached only with both texts valid, so the pair is replaced together or not at all.
    ClientConfigure* cfg = Singleton<ClientConfigure>::instance();
    cfg->vip4 = config::textOf(vip4);
    cfg->vip4Gw = config::textOf(vip4Gw);
}

}  // namespace

bool checkGameConfig(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* superProxy = config::path(&doc, {"customProfile", "zvproxy_game_config", "superProxy"});
    const Value* domains = member(superProxy, "domains");
    // The domains array decides the result: without it nothing is written, not even the addresses
    // from readVip4.
    if (!isArray(domains)) {
        return false;
    }
    PLOG_DEBUG("get super_proxy config ");
    ClientConfigure* cfg = Singleton<ClientConfigure>::instance();
    for (const auto& d : domains->GetArray()) {
        if (!cleanText(&d)) {
            continue;
        }
        std::string domain = config::textOf(&d);
        PLOG_DEBUG("set http domain intercept:%s", domain.c_str());
        // The domains are added to those already held, and a repeated one changes nothing.
        cfg->httpInterceptDomains.insert(std::move(domain));
    }
    readVip4(doc);
    if (const Value* v = member(superProxy, "serviceAddress"); cleanText(v)) {
        cfg->superProxyServiceAddress = config::textOf(v);
    }
    if (const Value* v = member(superProxy, "servicePort"); port16(v)) {
        cfg->superProxyServicePort = static_cast<uint16_t>(v->GetUint());
    }
    if (const Value* v = member(superProxy, "rpcAddress"); cleanText(v)) {
        cfg->superProxyRpcAddress = config::textOf(v);
    }
    if (const Value* v = member(superProxy, "rpcPort"); port16(v)) {
        cfg->superProxyRpcPort = static_cast<uint16_t>(v->GetUint());
    }
    return true;
}

bool parseProductLine(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* productLine = member(&doc, "product_line");
    const Value* type = member(productLine, "type");
    const Value* version = member(productLine, "version");
    // An empty version is accepted, an empty type is not.
    if (!present(type) || !present(version) || !cleanText(type) || type->GetStringLength() == 0 ||
        !cleanText(version)) {
        return false;
    }
    ClientConfigure* cfg = Singleton<ClientConfigure>::instance();
    // These two stay written even when the serverid test below makes the result false.
    cfg->productType = config::textOf(type);
    cfg->productVersion = config::textOf(version);

    const Value* serverId = member(&doc, "serverid");
    const Value* zoneFlag = member(&doc, "select_zone_flag");
    if (!isUint(serverId) || !cleanText(zoneFlag)) {
        return false;
    }
    cfg->selectZoneFlag = config::textOf(zoneFlag);
    cfg->serverId = serverId->GetUint();
    return true;
}

void socks5Client::parseVip4Address(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    readVip4(doc);
}

// The order is fixed: username "u", type 2, game 17 and sn "s1" give "u&2&17&s1". A number that is
// missing or not unsigned is written as 0.
std::string socks5Client::buildClientInfo(const std::string& text) {
    rapidjson::Document doc;
    config::parseDocument(doc, text);
    const Value* client = member(&doc, "client");
    const Value* clientType = member(client, "client_type");
    const Value* gameId = config::path(&doc, {"gameinfo", "game_id"});
    return config::textOf(member(client, "username")) + "&" +
           std::to_string(isUint(clientType) ? clientType->GetUint() : 0) + "&" +
           std::to_string(isUint(gameId) ? gameId->GetUint() : 0) + "&" +
           config::textOf(member(client, "sn"));
}

}  // namespace zvproxy
