/*
 * Reads the custom_profile object of the start document into ClientConfigure. loadCustomProfile
 * parses the text and hands four named sections, in a fixed order, to parseSection, which looks
 * for the same keys in each; for a plain value, a later section therefore overrides an earlier
 * one. A missing key or one of the wrong type leaves its setting as it was. Nested objects go to
 * helpers of their own, and the kcp dup rule list ends up in the shared ProcessingHandlerManager
 * instead of the settings.
 */
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <string>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/parse/processingHandlerManager.h"

namespace zvproxy {

namespace {

constexpr uint8_t kMaxFixedDup = 5;
// The smallest MTU kept as given; a lower one becomes kFloorMtu, so 901 stays 901 and 500 becomes
// 900.
constexpr uint16_t kMinMtu = 901;
constexpr uint16_t kFloorMtu = 900;

// Null means that the key is absent or that the value is not an object, so nested lookups need no
// type check first. The pointer refers into the parsed document and must not outlive it.
const rapidjson::Value* member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) {
        return nullptr;
    }
    auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Profile texts end at their first NUL, as the engine's C-string users would
// see them.
std::string text(const rapidjson::Value& value) {
    return std::string(value.GetString());
}

// Null is accepted, so the result of member() can be passed straight in. The form of the number
// counts too: 1400 passes, while 1400.0 is held as a double and does not.
bool isInteger(const rapidjson::Value* v) {
    return v != nullptr && v->IsInt();
}
bool isUnsigned(const rapidjson::Value* v) {
    return v != nullptr && v->IsUint();
}
bool isBool(const rapidjson::Value* v) {
    return v != nullptr && v->IsBool();
}
bool isText(const rapidjson::Value* v) {
    return v != nullptr && v->IsString();
}

// IsInt limits the value to 2147483647. Larger, negative or non-integer values leave the field
// unchanged, while 0 is stored like any other number.
void applyRateLimit(const rapidjson::Value* v, uint32_t& field) {
    if (isInteger(v) && v->GetInt() >= 0) {
        field = static_cast<uint32_t>(v->GetInt());
    }
}

// An element without a text outTag is dropped whole. In a kept element a missing haAddress or
// haPort gives an empty list, and entries of the wrong type are passed over, so positions in the
// two lists can shift against each other.
std::vector<HaProxyNode> readHaProxy(const rapidjson::Value& array) {
    std::vector<HaProxyNode> nodes;
    for (const rapidjson::Value& element : array.GetArray()) {
        const rapidjson::Value* outTag = member(element, "outTag");
        if (!isText(outTag)) {
            continue;
        }
        HaProxyNode node;
        if (const rapidjson::Value* addresses = member(element, "haAddress");
            addresses && addresses->IsArray()) {
            for (const rapidjson::Value& a : addresses->GetArray()) {
                if (a.IsString()) {
                    node.addresses.push_back(text(a));
                }
            }
        }
        if (const rapidjson::Value* ports = member(element, "haPort"); ports && ports->IsArray()) {
            for (const rapidjson::Value& p : ports->GetArray()) {
                if (p.IsUint()) {
                    node.ports.push_back(static_cast<uint16_t>(p.GetUint()));
                }
            }
        }
        node.outTag = text(*outTag);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// A non-zero fixedDup takes precedence: the rule list is then not looked at and no handler is
// registered.
void applyKcpDupRulers(ClientConfigure& settings, const rapidjson::Value& rulers) {
    if (const rapidjson::Value* fixed = member(rulers, "fixedDup");
        isUnsigned(fixed) && fixed->GetUint() != 0) {
        const auto low = static_cast<uint8_t>(fixed->GetUint());
        // Caps the count at 5: 3 stays 3, 7 becomes 5.
        settings.fixedDup = low >= kMaxFixedDup ? kMaxFixedDup : low;
        return;
    }
    const rapidjson::Value* list = member(rulers, "rulers");
    // Returning here leaves whatever is already registered under "dup" in place.
    if (list == nullptr || !list->IsArray() || list->Empty()) {
        return;
    }
    PLOG_DEBUG("kcp dup set rules, size:%d", static_cast<int>(list->Size()));
    auto handler = std::make_unique<DupProcessingHandler>();
    for (const rapidjson::Value& rule : list->GetArray()) {
        const rapidjson::Value* delayVariance = member(rule, "delayVariance");
        const rapidjson::Value* lostRate = member(rule, "lostRate");
        const rapidjson::Value* dup = member(rule, "dup");
        // Thresholds that are not numbers cannot be compared; such a rule is
        // treated like one that lacks them.
        if (delayVariance == nullptr || lostRate == nullptr || !isUnsigned(dup) ||
            !delayVariance->IsNumber() || !lostRate->IsNumber()) {
            continue;
        }
        PLOG_DEBUG("kcp dup set rules, dup:%u", dup->GetUint());
        handler->addRule(static_cast<uint8_t>(dup->GetUint()), false, false,
                         static_cast<float>(delayVariance->GetDouble()),
                         static_cast<float>(lostRate->GetDouble()));
    }
    // Sorting has to happen here, after the last rule is added and before the next statement gives
    // the handler away. The handler is registered even when every rule in the list was skipped.
    handler->sortRules(false);
    Singleton<ProcessingHandlerManager>::instance()->registerHandler("dup", std::move(handler));
}

// Both keys must be present, but their values are not checked. The whole object is written back
// out as compact JSON, so mobileCdn keeps its other keys as well.
void applyMobileCdn(ClientConfigure& settings, const rapidjson::Value& cdn) {
    if (member(cdn, "dnsResponseReplace") == nullptr || member(cdn, "dnsCache") == nullptr) {
        return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    cdn.Accept(writer);
    settings.mobileCdn.assign(buffer.GetString(), buffer.GetSize());
}

void applyHearthStoneDetection(ClientConfigure& settings, const rapidjson::Value& detection) {
    const rapidjson::Value* value = member(detection, "value");
    if (value == nullptr) {
        return;
    }
    const rapidjson::Value* startRule = member(*value, "gameStartMatchRule");
    const rapidjson::Value* gameRule = member(*value, "isGameMatchRule");
    const rapidjson::Value* ports = member(*value, "destPorts");
    // All three parts are checked before anything is stored, so an incomplete rule changes no
    // setting.
    if (!isText(startRule) || !isText(gameRule) || ports == nullptr || !ports->IsArray()) {
        return;
    }
    // Ports are added to those already there, so the ones from an earlier section stay, whereas
    // the two rules below are replaced.
    for (const rapidjson::Value& port : ports->GetArray()) {
        if (port.IsUint()) {
            settings.gameStartPorts.insert(port.GetUint());
        }
    }
    settings.gameStartMatchRule = text(*startRule);
    settings.isGameMatchRule = text(*gameRule);
}

}  // namespace

void ClientConfigure::loadCustomProfile(const std::string& startDocument) {
    // A UTF-8 byte-order mark may precede the document.
    size_t skip = 0;
    static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    // Stops at the first byte that differs: a document starting EF BB BF 7B gives a skip of 3, one
    // starting 7B gives 0.
    while (skip < 3 && skip < startDocument.size() &&
           static_cast<unsigned char>(startDocument[skip]) == kBom[skip]) {
        ++skip;
    }
    rapidjson::Document doc;
    doc.Parse(startDocument.data() + skip, startDocument.size() - skip);
    if (doc.HasParseError() || !doc.IsObject()) {
        return;
    }
    const rapidjson::Value* profile = member(doc, "custom_profile");
    if (profile == nullptr || !profile->IsObject()) {
        return;
    }
    // The order sets the precedence: if zvproxy_global_config has an mtu of 1400 and
    // zvproxy_game_config one of 1300, 1300 remains.
    for (const char* section : {"zvproxy_global_config", "zvproxy_game_config", "zvproxy_config", "rpc"}) {
        parseSection(section, *profile);
    }
}

void ClientConfigure::parseSection(const char* sectionName, const rapidjson::Value& customProfile) {
    const rapidjson::Value* section = member(customProfile, sectionName);
    if (section == nullptr || !section->IsObject()) {
        return;
    }
    const rapidjson::Value& s = *section;

    applyRateLimit(member(s, "tcp_rate_limit"), tcpRateLimit);
    applyRateLimit(member(s, "udp_rate_limit"), udpRateLimit);
    if (const rapidjson::Value* v = member(s, "nat_open"); isBool(v)) {
        natOpen = v->GetBool();
    }
    if (const rapidjson::Value* v = member(s, "mtu"); isInteger(v)) {
        const auto low = static_cast<uint16_t>(static_cast<uint32_t>(v->GetInt()));
        mtu = low < kMinMtu ? kFloorMtu : low;
    }
    if (const rapidjson::Value* v = member(s, "log_level"); isText(v)) {
        logLevel = static_cast<uint32_t>(PlumoLog::parseLevel(text(*v)));
    }
    if (const rapidjson::Value* v = member(s, "game_area"); isText(v)) {
        gameArea = text(*v);
    }
    // The address and port keys are read from every section, not only from rpc, and fill the rpc
    // fields. As rpc is parsed last, its values win.
    if (const rapidjson::Value* v = member(s, "address"); isText(v)) {
        rpcAddress = text(*v);
    }
    if (const rapidjson::Value* v = member(s, "port"); isUnsigned(v)) {
        rpcPort = static_cast<uint16_t>(v->GetUint());
    }
    if (const rapidjson::Value* v = member(s, "confuse"); isUnsigned(v)) {
        confuse = v->GetUint();
    }
    // The array replaces the whole node list, so an empty array in a later section clears the
    // nodes of an earlier one.
    if (const rapidjson::Value* v = member(s, "haProxy"); v != nullptr && v->IsArray()) {
        haProxyNodes = readHaProxy(*v);
    }
    if (const rapidjson::Value* v = member(s, "enableKcp"); isBool(v)) {
        enableKcp = v->GetBool();
    }
    if (const rapidjson::Value* v = member(s, "enableHostMonitor"); isBool(v)) {
        enableHostMonitor = v->GetBool();
    }
    if (const rapidjson::Value* v = member(s, "kcpDupRulers"); v != nullptr && v->IsObject()) {
        applyKcpDupRulers(*this, *v);
    }
    if (const rapidjson::Value* v = member(s, "mobile_cdn"); v != nullptr && v->IsObject()) {
        applyMobileCdn(*this, *v);
    }
    if (const rapidjson::Value* v = member(s, "hearthStoneDetection"); v != nullptr && v->IsObject()) {
        applyHearthStoneDetection(*this, *v);
    }
}

}  // namespace zvproxy
