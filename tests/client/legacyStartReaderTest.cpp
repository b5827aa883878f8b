/*
 * Checks the readers that copy fields from an older form of the start document, a JSON text, into
 * the shared ClientConfigure object. The tests feed the readers a complete document or a copy with
 * a value removed or replaced, then compare the settings. They pin down which fields are copied as
 * a group and which one by one. A false answer does not by itself mean that nothing was copied, as
 * the product line cases show.
 */
#include "daemon/client/legacyStartReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "tests/client/logCapture.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::LogCapture;
using testing::without;
using testing::withValue;

const char* const kLegacy = R"json({
  "customProfile": {"zvproxy_game_config": {"superProxy": {
      "serviceAddress": "127.0.0.1", "servicePort": 8080, "rpcAddress": "127.0.0.2", "rpcPort": 8081,
      "domains": ["a.example", "b.example", "a.example"]}}},
  "vip4Address": {"vip4": "10.10.10.2", "vip4Gw": "10.10.10.1"},
  "product_line": {"type": "trimbly-mac", "version": "1.4.2"},
  "serverid": 3301,
  "select_zone_flag": "hk-1"
})json";

class LegacyReaders : public ::testing::Test {
  protected:
    // The framework runs this once per test, so loops over cases call it again by hand; otherwise
    // values copied by one case would still be there in the next.
    void SetUp() override { socks5Client::startFromDefaults(*cfg()); }
    static ClientConfigure* cfg() { return Singleton<ClientConfigure>::instance(); }
};

TEST_F(LegacyReaders, GameConfigCopiesTheGroup) {
    LogCapture log;
    EXPECT_TRUE(checkGameConfig(kLegacy));
    EXPECT_EQ(cfg()->httpInterceptDomains, (std::unordered_set<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(cfg()->superProxyServiceAddress, "127.0.0.1");
    EXPECT_EQ(cfg()->superProxyServicePort, 8080);
    EXPECT_EQ(cfg()->superProxyRpcAddress, "127.0.0.2");
    EXPECT_EQ(cfg()->superProxyRpcPort, 8081);
    EXPECT_EQ(cfg()->vip4, "10.10.10.2");
    EXPECT_EQ(cfg()->vip4Gw, "10.10.10.1");
    // One line is logged per array element, before duplicates fall away: a.example is listed
    // twice, which gives three log lines but a set of two.
    EXPECT_EQ(log.texts("debug"),
              (std::vector<std::string>{"get super_proxy config ", "set http domain intercept:a.example",
                                        "set http domain intercept:b.example",
                                        "set http domain intercept:a.example"}));
}

TEST_F(LegacyReaders, GameConfigWithoutDomainsCopiesNothing) {
    // The domains array is the gate for the whole reader. Without it even vip4 stays empty,
    // although that address lies outside customProfile.
    for (const char* pointer : {"/customProfile/zvproxy_game_config/superProxy/domains", "/customProfile"}) {
        EXPECT_FALSE(checkGameConfig(without(kLegacy, pointer))) << pointer;
        EXPECT_EQ(cfg()->superProxyServiceAddress, "") << pointer;
        EXPECT_EQ(cfg()->vip4, "") << pointer;
    }
    EXPECT_FALSE(
        checkGameConfig(withValue(kLegacy, "/customProfile/zvproxy_game_config/superProxy/domains", "{}")));
    EXPECT_FALSE(checkGameConfig("not json"));
}

TEST_F(LegacyReaders, GameConfigKeepsFieldsForMissingOrOversizedPorts) {
    // A value other than the default shows that the field is left alone and not reset. 70000 is
    // above 65535; cut to 16 bits it would have become 4464. The call still answers true and the
    // other port is copied.
    cfg()->superProxyServicePort = 1;
    std::string t = without(kLegacy, "/customProfile/zvproxy_game_config/superProxy/serviceAddress");
    t = withValue(t, "/customProfile/zvproxy_game_config/superProxy/servicePort", "70000");
    EXPECT_TRUE(checkGameConfig(t));
    EXPECT_EQ(cfg()->superProxyServiceAddress, "");
    EXPECT_EQ(cfg()->superProxyServicePort, 1);
    EXPECT_EQ(cfg()->superProxyRpcPort, 8081);
}

TEST_F(LegacyReaders, Vip4PairBothOrNeither) {
    struct Case {
        const char* vip;
        const char* vip4;
        const char* vip4Gw;
    };
    const Case cases[] = {
        {R"({"vip4": "10.10.10.2", "vip4Gw": "10.10.10.1"})", "10.10.10.2", "10.10.10.1"},
        {R"({"vip4": "10.10.10.2"})", "", ""},
        {R"({"vip4Gw": "10.10.10.1"})", "", ""},
        // They end up as interface and route arguments: only dotted IPv4 texts.
        {R"({"vip4": "10.10.10.2 netmask 0", "vip4Gw": "10.10.10.1"})", "", ""},
        {R"({"vip4": 1, "vip4Gw": "10.10.10.1"})", "", ""},
        {R"({"vip4": "10.10.10.2", "vip4Gw": "10.10.10.1\u0000x"})", "", ""},
    };
    for (const Case& c : cases) {
        SetUp();
        socks5Client::parseVip4Address(withValue(kLegacy, "/vip4Address", c.vip));
        EXPECT_EQ(cfg()->vip4, c.vip4) << c.vip;
        EXPECT_EQ(cfg()->vip4Gw, c.vip4Gw) << c.vip;
    }
    // parseVip4Address needs no domains.
    SetUp();
    socks5Client::parseVip4Address(without(kLegacy, "/customProfile"));
    EXPECT_EQ(cfg()->vip4, "10.10.10.2");
}

TEST_F(LegacyReaders, ProductLineAndZonePair) {
    struct Case {
        const char* name;
        const char* pointer;
        const char* value;  // nullptr: removed
        bool answer;
        bool productCopied;
        bool zoneCopied;
    };
    // The product pair is read first, and the zone pair counts only if that succeeded. A failure
    // in the second step leaves the first pair in place: with serverid -1 the answer is false,
    // type and version are copied, and the zone flag stays empty along with the id although its
    // own value is valid.
    const Case cases[] = {
        {"Complete", "/serverid", "3301", true, true, true},
        {"EmptyType", "/product_line/type", "\"\"", false, false, false},
        {"NoVersion", "/product_line/version", nullptr, false, false, false},
        {"NoProductLine", "/product_line", nullptr, false, false, false},
        {"NegativeServerId", "/serverid", "-1", false, true, false},
        {"ZoneFlagNumber", "/select_zone_flag", "1", false, true, false},
        {"NoZoneFlag", "/select_zone_flag", nullptr, false, true, false},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string t = c.value ? withValue(kLegacy, c.pointer, c.value) : without(kLegacy, c.pointer);
        EXPECT_EQ(parseProductLine(t), c.answer) << c.name;
        EXPECT_EQ(cfg()->productType, c.productCopied ? "trimbly-mac" : "") << c.name;
        EXPECT_EQ(cfg()->productVersion, c.productCopied ? "1.4.2" : "") << c.name;
        EXPECT_EQ(cfg()->selectZoneFlag, c.zoneCopied ? "hk-1" : "") << c.name;
        EXPECT_EQ(cfg()->serverId, c.zoneCopied ? 3301u : 0u) << c.name;
    }
}

TEST_F(LegacyReaders, ClientInfoText) {
    const char* doc =
        R"({"client": {"username": "u", "client_type": 60, "sn": "s"}, "gameinfo": {"game_id": 7}})";
    // The order is username, client type, game id, sn. A missing number becomes 0 and a missing
    // text stays empty, so the three separators remain even for input that is not JSON.
    EXPECT_EQ(socks5Client::buildClientInfo(doc), "u&60&7&s");
    EXPECT_EQ(socks5Client::buildClientInfo(without(doc, "/gameinfo")), "u&60&0&s");
    EXPECT_EQ(socks5Client::buildClientInfo(without(doc, "/client/client_type")), "u&0&7&s");
    EXPECT_EQ(socks5Client::buildClientInfo("not json"), "&0&0&");
    EXPECT_EQ(socks5Client::buildClientInfo(testing::kStartDocument),
              "player01&60&1024&5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D");
}

}  // namespace
}  // namespace zvproxy
