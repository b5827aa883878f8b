// The divert document as the engine takes it: the checks it must pass, then the filter's readers of its
// rule lists, and a few lookups in the tables they made.

#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/client/configCheck.h"
#include "daemon/divert/divertText.h"
#include "daemon/divert/packetFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool accepted = zvproxy::checkVpnDivertConfig(text) && zvproxy::checkCn2DivertConfig(text, true) &&
                          zvproxy::checkLocalDivertConfig(text);
    (void)zvproxy::checkDivertRuleConfig(text);
    (void)zvproxy::checkAddProcessDivertConfig(text);
    (void)zvproxy::checkDelProcessDivertConfig(text);
    if (!accepted) {
        return 0;
    }
    static auto io = boost::make_shared<boost::asio::io_context>();
    zvproxy::PacketFilter filter(io);
    rapidjson::Document doc;
    zvproxy::parseDivertDocument(text, doc);
    if (!doc.IsObject()) {
        return 0;
    }
    filter.parseDnsRules(doc);
    filter.parseTupleRules(doc);
    filter.parseRouteTupleRules(doc);
    filter.parseDefaultOutTags(doc);
    filter.parseDomainNameRules(doc);
    filter.parseDnsHosts(doc);
    bool usedDefault = false;
    (void)filter.matchDomain("game.example", true, usedDefault);
    (void)filter.matchDomain("a.b.lan.example", false, usedDefault);
    (void)zvproxy::PacketFilter::parseDnsDefaultAction(text);
    (void)zvproxy::PacketFilter::parseRouteDefaultAction(text);
    return 0;
}
