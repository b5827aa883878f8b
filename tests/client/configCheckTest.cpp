/*
 * Tests checkStartConfig by editing one valid start document at JSON pointers, then comparing the
 * verdict and the log lines, in order and with their levels. Two tables hold the edits, and each
 * row starts from the unchanged document, so rows do not affect each other. The exact lines show
 * more than the verdict: which check refused the document, and whether later checks still ran.
 * Separate tests cover odd input, such as broken JSON, repeated names and deep nesting, and two
 * small name lookups.
 */
#include "daemon/client/configCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/logCapture.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::without;
using testing::withValue;

// The level is part of the comparison, so a line logged with the right text at another level fails
// the row.
LogLine E(const char* text) {
    return {"error", text};
}
LogLine D(const char* text) {
    return {"debug", text};
}

// Logged when the document has no rpc object, which is no error. Its presence in a row shows that
// the check got as far as rpc: "NoServer" fails earlier and lacks it, while the redirect rows list
// it before their errors. It must stay above the row tables, which copy it while the globals are
// initialized in order of definition.
const LogLine kNoRpc = D("proxy client start config don't have rpc object");
// The search for this text in the log proves something only while the start document carries the
// same text as its password.
const char* const kPassword = "Pw-5ecret!";

// One change to a document: the value at a JSON pointer replaced by a JSON
// text, or removed (value nullptr).
struct Edit {
    const char* pointer;
    // This is JSON source, so a text value needs its own quotes: "9999" sets a number and
    // "\"9999\"" a text. The word "null" sets a JSON null, whereas nullptr removes the key;
    // serverid accepts the first and refuses the second.
    const char* value;
};

// Edits apply in order, each to the result of the one before, so a later pointer may lie inside a
// value set earlier. The text is taken by value, which leaves the caller's document unchanged, and
// an empty list returns it as it is.
std::string edited(std::string text, const std::vector<Edit>& edits) {
    for (const auto& e : edits) {
        text = e.value ? withValue(text, e.pointer, e.value) : without(text, e.pointer);
    }
    return text;
}

struct Row {
    // Shown when a check fails; it has no part in the test itself.
    const char* name;
    std::vector<Edit> edits;
    bool accepted;
    // The complete expected log, not a selection: an extra line, a missing one or another order
    // fails the row. An empty list means that nothing may be logged.
    std::vector<LogLine> lines;
};

// ---- start document ----

TEST(StartCheck, DocumentAsTheAppSendsItPasses) {
    LogCapture log;
    EXPECT_TRUE(checkStartConfig(testing::kStartDocument));
    // Even an accepted document logs this line, because the sample has no rpc object.
    EXPECT_EQ(log.lines(), std::vector<LogLine>{kNoRpc});
}

const std::vector<Row> kSingleKeyRows = {

    Row{"NoServer", {{"/server", nullptr}}, false, {E("vpn config don't have server")}},
    Row{"ServerAddressMissing",
        {{"/server/address", nullptr}},
        false,
        {E("config server object does not have legal address")}},
    Row{"ServerAddressNumber",
        {{"/server/address", "5"}},
        false,
        {E("config server object does not have legal address")}},
    Row{"ServerPortText",
        {{"/server/port", "\"9999\""}},
        false,
        {E("config server object does not have legal port")}},
    Row{"ServerPortFraction",
        {{"/server/port", "9999.0"}},
        false,
        {E("config server object does not have legal port")}},
    Row{"ServerPortNegative",
        {{"/server/port", "-1"}},
        false,
        {E("config server object does not have legal port")}},
    Row{"ServerPortAbove16Bits",
        {{"/server/port", "70000"}},
        false,
        {E("config server object does not have legal port")}},
    Row{"ServerPortZero",
        {{"/server/port", "0"}},
        false,
        {E("config server object does not have legal port")}},
    Row{"ServerPortHighest", {{"/server/port", "65535"}}, true, {kNoRpc}},
    Row{"LBPortAbove16Bits",
        {{"/server/LBPort", "70000"}},
        false,
        {E("config server object does not have legal LB port")}},
    Row{"LBPortZero",
        {{"/server/LBPort", "0"}},
        false,
        {E("config server object does not have legal LB port")}},
    Row{"LBPortTextIsIgnored", {{"/server/LBPort", "\"443\""}}, true, {kNoRpc}},
    Row{"LBPort443", {{"/server/LBPort", "443"}}, true, {kNoRpc}},
    Row{"LinkWithoutServer",
        {{"/multiLink/0/server", nullptr}},
        false,
        {E("multi link info don't have server"), E("config multi link is wrong")}},
    Row{"LinkPathWithoutIp",
        {{"/multiLink/0/path/1/ip", nullptr}},
        false,
        {E("multi link info don't have path ip"), E("config multi link is wrong")}},
    Row{"LinkPathTcpPortText",
        {{"/multiLink/0/path/0/tcp_port", "\"7025\""}},
        false,
        {E("multi link info don't have path tcp_port"), E("config multi link is wrong")}},
    Row{"LinkPathTcpPortAbove16Bits",
        {{"/multiLink/0/path/0/tcp_port", "[7025, 70000]"}},
        false,
        {E("multi link info path tcp_port is illegal"), E("config multi link is wrong")}},
    Row{"LinkPathUdpPortZero",
        {{"/multiLink/1/path/0/udp_port", "[0]"}},
        false,
        {E("multi link info path udp_port is illegal"), E("config multi link is wrong")}},
    Row{"LinkPathProcUpperCase",
        {{"/multiLink/0/path/0/proc", "\"TCP\""}},
        true,
        {E("unkonw protocol type:TCP"), kNoRpc}},
    Row{"LinkEmptyArray", {{"/multiLink", "[]"}}, true, {kNoRpc}},
    Row{"LinkAsObject", {{"/multiLink", "{}"}}, true, {kNoRpc}},
    Row{"LinkWithoutPathIsSkipped", {{"/multiLink/1/path", nullptr}}, true, {kNoRpc}},
    Row{"LinkPathNotArrayIsSkipped", {{"/multiLink/1/path", "\"x\""}}, true, {kNoRpc}},
    Row{"NoClient", {{"/client", nullptr}}, false, {E("json handle don't have client object")}},
    Row{"NoUsername", {{"/client/username", nullptr}}, false, {E("vpn config don't have username")}},
    Row{"PasswordNumber", {{"/client/password", "1234"}}, false, {E("vpn config don't have password")}},
    Row{"NoSn", {{"/client/sn", nullptr}}, false, {E("vpn config don't have sn")}},
    Row{"EventIdZero", {{"/client/eventId", "0"}}, true, {kNoRpc}},
    Row{"EventIdNegative", {{"/client/eventId", "-5"}}, false, {E("vpn config don't have eventId")}},
    Row{"ModeText", {{"/client/mode", "\"8\""}}, false, {E("vpn config don't have mode")}},
    Row{"ClientTypeFraction",
        {{"/client/client_type", "60.0"}},
        false,
        {E("vpn config don't have clientType")}},
    Row{"NoProductLine",
        {{"/client/product_line", nullptr}},
        false,
        {E("proxy config don't have product line object")}},
    Row{"ProductTypeEmpty",
        {{"/client/product_line/type", "\"\""}},
        false,
        {E("product line object don't have legal type")}},
    Row{"ProductVersionEmpty",
        {{"/client/product_line/version", "\"\""}},
        false,
        {E("product line object don't have legal version")}},
    Row{"ServerIdNull", {{"/client/serverid", "null"}}, true, {kNoRpc}},
    Row{"NoServerId", {{"/client/serverid", nullptr}}, false, {E("vpn config don't have server id object")}},
    Row{"ZoneFlagNull", {{"/client/select_zone_flag", "null"}}, true, {kNoRpc}},
    Row{"NoZoneFlag",
        {{"/client/select_zone_flag", nullptr}},
        false,
        {E("vpn config don't have selecte zone flag object")}},
    Row{"NoGameinfo", {{"/gameinfo", nullptr}}, false, {E("vpn config don't have gameid")}},
    Row{"GameIdText", {{"/gameinfo/game_id", "\"1024\""}}, false, {E("vpn config don't have gameid")}},
    Row{"MultiTunnelAsTextSkipsNetLink", {{"/client/isUseMultiTunnel", "\"true\""}}, true, {kNoRpc}},
    Row{"MultiTunnelFalseSkipsNetLink", {{"/client/isUseMultiTunnel", "false"}}, true, {kNoRpc}},
    Row{"MultiTunnelWithoutNetLinkStillChecksTheRest",
        {{"/client/isUseMultiTunnel", "true"}, {"/client/product_line/type", "\"\""}},
        false,
        {E("json handle don't have multiNetLink object"), E("product line object don't have legal type")}},
    Row{"RpcLoopback", {{"/rpc", R"({"address": "127.0.0.1", "port": 6001})"}}, true, {}},
    Row{"RpcLoopbackV6", {{"/rpc", R"({"address": "::1", "port": 6001})"}}, true, {}},
    Row{"RpcAsArrayIsIgnored", {{"/rpc", "[]"}}, true, {kNoRpc}},
    Row{"RpcPortNegative",
        {{"/rpc", R"({"address": "127.0.0.1", "port": -1})"}},
        false,
        {E("proxy client start config don't have rpc port uint16"),
         E("vpn config don't have socket proxy config")}},
    Row{"RpcPortAbove16Bits",
        {{"/rpc", R"({"address": "127.0.0.1", "port": 70000})"}},
        false,
        {E("proxy client start config don't have rpc port uint16"),
         E("vpn config don't have socket proxy config")}},
    Row{"RpcAddressNumber",
        {{"/rpc", R"({"address": 1, "port": 6001})"}},
        false,
        {E("proxy client start config don't have rpc address string"),
         E("vpn config don't have socket proxy config")}},
    Row{"RpcWildcardAddress",
        {{"/rpc", R"({"address": "0.0.0.0", "port": 6001})"}},
        false,
        {E("proxy client start config rpc address is not a loopback address"),
         E("vpn config don't have socket proxy config")}},
    Row{"RpcHostName",
        {{"/rpc", R"({"address": "localhost.example", "port": 6001})"}},
        false,
        {E("proxy client start config rpc address is not a loopback address"),
         E("vpn config don't have socket proxy config")}},
    Row{"ProfileRpcWildcard",
        {{"/custom_profile/zvproxy_config/address", "\"0.0.0.0\""}},
        false,
        {E("custom profile rpc address is not a loopback address"),
         E("vpn config don't have socket proxy config")}},
    Row{"ProfileRpcLoopback",
        {{"/custom_profile/rpc", R"({"address": "127.0.0.2", "port": 6001})"}},
        true,
        {kNoRpc}},
    Row{"ProfileRpcPortAbove16Bits",
        {{"/custom_profile/rpc", R"({"address": "127.0.0.1", "port": 70000})"}},
        false,
        {E("custom profile rpc port is illegal"), E("vpn config don't have socket proxy config")}},
    Row{"RedirectLoopback", {{"/redirect", R"({"address": "127.0.0.1", "port": 7777})"}}, true, {kNoRpc}},
    Row{"RedirectOutsideAddress",
        {{"/redirect", R"({"address": "192.0.2.5", "port": 7777})"}},
        false,
        {kNoRpc, E("proxy client start config redirect address is not a loopback address"),
         E("vpn config don't have legal redirect config")}},
    Row{"RedirectPortZero",
        {{"/redirect", R"({"address": "127.0.0.1", "port": 0})"}},
        false,
        {kNoRpc, E("proxy client start config don't have redirect port uint16"),
         E("vpn config don't have legal redirect config")}},
    Row{"RedirectAsTextIsIgnored", {{"/redirect", "\"127.0.0.1:1\""}}, true, {kNoRpc}},
    Row{"TunNamePlain", {{"/client/tunName", "\"utun9\""}}, true, {kNoRpc}},
    Row{"TunNameEmptyMeansUnset", {{"/client/tunName", "\"\""}}, true, {kNoRpc}},
    Row{"TunNameNumberIsIgnored", {{"/client/tunName", "9"}}, true, {kNoRpc}},
    Row{"TunNameWithCommand",
        {{"/client/tunName", "\"utun9;reboot\""}},
        false,
        {E("vpn config tunName is illegal")}},
    Row{"TunNameWithOptionSeparator",
        {{"/client/tunName", "\"utun9,route 0.0.0.0/0\""}},
        false,
        {E("vpn config tunName is illegal")}},
    Row{"TunNameTooLong",
        {{"/client/tunName", "\"abcdefghijklmnop\""}},
        false,
        {E("vpn config tunName is illegal")}},
    Row{"TunNameLikeAnOption",
        {{"/client/tunName", "\"-all\""}},
        false,
        {E("vpn config tunName is illegal")}},
    Row{"TunIdPlain", {{"/client/tunId", "\"utun9\""}}, true, {kNoRpc}},
    Row{"TunIdWithBlank", {{"/client/tunId", "\"utun9 up\""}}, false, {E("vpn config tunId is illegal")}},
    Row{"TunIpDotted", {{"/client/tunIp", "\"10.10.10.2\""}}, true, {kNoRpc}},
    Row{"TunIpWithArgument",
        {{"/client/tunIp", "\"10.10.10.2 up\""}},
        false,
        {E("vpn config tunIp is illegal")}},
    Row{"TunMaskDotted", {{"/client/tunMask", "\"255.255.255.0\""}}, true, {kNoRpc}},
    Row{"TunMaskPrefix", {{"/client/tunMask", "\"24\""}}, false, {E("vpn config tunMask is illegal")}},
    Row{"UsernameWithNul",
        {{"/client/username", "\"pl\\u0000ayer\""}},
        false,
        {E("vpn config holds a text with a NUL character")}},
    Row{"PasswordWithNul",
        {{"/client/password", "\"Pw\\u0000-5ecret!\""}},
        false,
        {E("vpn config holds a text with a NUL character")}},
    Row{"ProductTypeWithNul",
        {{"/client/product_line/type", "\"tr\\u0000imbly\""}},
        false,
        {E("vpn config holds a text with a NUL character")}},
    Row{"WindowPortAbove16Bits",
        {{"/multiWindows", R"([{"address": "10.0.0.5", "port": 70000}])"}},
        false,
        {E("multi windows config port is illegal")}},
    Row{"WindowPortsZero",
        {{"/multiWindows", R"([{"address": "10.0.0.5", "port": 7000, "ports": 0}])"}},
        false,
        {E("multi windows config port is illegal")}},
    Row{"WindowFine",
        {{"/multiWindows", R"([{"address": "10.0.0.5", "port": 7000, "ports": 7001}])"}},
        true,
        {kNoRpc}},
    Row{"SuperProxyPortAbove16Bits",
        {{"/custom_profile/zvproxy_game_config/superProxy", R"({"servicePort": 70000})"}},
        false,
        {E("super proxy config port is illegal")}},
    Row{"SuperProxyPortsUnset",
        {{"/custom_profile/zvproxy_game_config/superProxy", R"({"servicePort": 0, "rpcPort": 0})"}},
        true,
        {kNoRpc}}};

// Runs the table against the sample document. Checks use EXPECT, so one failing row does not keep
// the later rows from running.
TEST(StartCheck, SingleKeyChangesGiveVerdictAndExactLines) {
    for (const Row& row : kSingleKeyRows) {
        // All rows share the same check lines, so without the trace a failure would not tell which
        // row it belongs to.
        SCOPED_TRACE(row.name);
        std::string text = edited(testing::kStartDocument, row.edits);
        // Made anew for each row, after the edits, so that it holds the lines of this one check
        // only.
        LogCapture log;
        EXPECT_EQ(checkStartConfig(text), row.accepted);
        EXPECT_EQ(log.lines(), row.lines);
        // Done for every row, accepted or refused, because an error path could print the value it
        // complains about.
        for (const auto& line : log.texts()) {
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        }
    }
}

// Text that cannot be parsed is treated as a document without keys, so it ends at the first check,
// the one for server. The third text holds a complete object with a server, yet the words after it
// make the whole text invalid. The last one parses, but an array has no server key.
TEST(StartCheck, TextThatIsNotJson) {
    for (const char* text :
         {"", "not json", "{\"server\": {\"address\": \"a\", \"port\": 1}} trailing", "[]"}) {
        LogCapture log;
        EXPECT_FALSE(checkStartConfig(text)) << text;
        EXPECT_EQ(log.lines(), std::vector<LogLine>{E("vpn config don't have server")}) << text;
    }
}

TEST(StartCheck, ByteOrderMarkIsSkipped) {
    LogCapture log;
    // The three bytes are the UTF-8 byte order mark. The std::string around the document makes the
    // plus sign a string concatenation.
    EXPECT_TRUE(checkStartConfig("\xEF\xBB\xBF" + std::string(testing::kStartDocument)));
    EXPECT_EQ(log.lines(), std::vector<LogLine>{kNoRpc});
}

// A repeated name is legal JSON syntax, and parsers differ on which value wins. This fixes the
// choice: the first value is the one checked, and a later one does not replace it.
TEST(StartCheck, FirstOfTwoEqualNamesCounts) {
    std::string doc = testing::kStartDocument;
    auto at = doc.find("\"username\"");
    // Without this name, insert would throw std::out_of_range instead of giving a clear test
    // failure.
    ASSERT_NE(at, std::string::npos);
    {
        LogCapture log;
        std::string first = doc;
        // The number now stands before the real name and counts as the username, so the type check
        // refuses it. The trailing comma keeps the JSON valid.
        first.insert(at, "\"username\": 7, ");
        EXPECT_FALSE(checkStartConfig(first));
        EXPECT_EQ(log.texts(), std::vector<std::string>{"vpn config don't have username"});
    }
    {
        LogCapture log;
        std::string second = doc;
        // This relies on "vpn_mode" following "username" within the same object; only then is the
        // number the second of two equal names, and the real name before it still counts.
        second.insert(second.find("\"vpn_mode\""), "\"username\": 7, ");
        EXPECT_TRUE(checkStartConfig(second));
    }
}

TEST(StartCheck, DeepNestingIsRefusedWithoutCrash) {
    // Brackets are balanced, so the syntax is fine. An array would be refused at any depth, as
    // "[]" is above; the point here is that 200000 levels return a verdict instead of exhausting
    // the stack.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    LogCapture log;
    EXPECT_FALSE(checkStartConfig(deep));
    std::string nested = std::string(testing::kStartDocument);
    // Inserting before the last character puts the key inside the outer object, so the sample must
    // end with its closing brace and no line break. Everything else in the document is valid, so
    // the 5000 levels alone cause the refusal.
    nested.insert(nested.size() - 1, ", \"junk\": " + std::string(5000, '[') + std::string(5000, ']'));
    EXPECT_FALSE(checkStartConfig(nested));
    // One capture spans both calls, hence two equal lines.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"vpn config don't have server", "vpn config don't have server"}));

    // Ordinary depths, and brackets inside strings, are not affected.
    log.clear();
    std::string fine = std::string(testing::kStartDocument);
    // The 100 real levels are accepted. The 500 brackets sit inside a string and must not count as
    // depth. The string goes on with an escaped quote and a brace, so a depth count that took that
    // quote for the string's end would count the brace too.
    fine.insert(fine.size() - 1, ", \"junk\": " + std::string(100, '[') + std::string(100, ']') +
                                     ", \"s\": \"" + std::string(500, '[') + "\\\"{\"");
    EXPECT_TRUE(checkStartConfig(fine));
    EXPECT_EQ(log.lines(), std::vector<LogLine>{kNoRpc});
}

// ---- multi-net-link block ----

const char* const kNetLink = R"json({
  "enable": true,
  "networkSwitch": {"enable": true, "compareTimes": 3, "compareInterval": 10,
                    "packetLossVSdelay": "1:2", "wifiVS4G": "wifi"},
  "networkCheck": {
    "gatewayCheckPoint": {"enable": false, "method": "ping", "port": 0},
    "publicCheckPoint": {"enable": true, "method": "tcp", "address": ["192.0.2.53"]},
    "nodeCheckPoint": {"enable": true, "method": "udp", "port": 7025}
  }
})json";

// Each failing row expects its error followed by the rpc line: a fault in this block makes the
// verdict false but does not end the check. Within the block only the first fault is logged. The
// complete block has the gateway check disabled with port 0, yet its method and port must still be
// present. The public check needs an address array and ignores its port, so even a text there
// passes.
const std::vector<Row> kNetLinkRows = {
    Row{"Complete", {}, true, {kNoRpc}},
    Row{"EnableFalseStillEndsFalse",
        {{"/multiNetLink/enable", "false"}},
        false,
        {E("multiNetLinkEnable is false"), kNoRpc}},
    Row{"EnableText",
        {{"/multiNetLink/enable", "\"true\""}},
        false,
        {E("multiNetLink object does not have enable"), kNoRpc}},
    Row{"NoSwitch",
        {{"/multiNetLink/networkSwitch", nullptr}},
        false,
        {E("multiNetLink object does not have networkSwitch"), kNoRpc}},
    Row{"SwitchDisabled",
        {{"/multiNetLink/networkSwitch/enable", "false"}},
        false,
        {E("networkSwitchEnable is false"), kNoRpc}},
    Row{"SwitchEnableMissing",
        {{"/multiNetLink/networkSwitch/enable", nullptr}},
        false,
        {E("networkSwitch object does not have enable"), kNoRpc}},
    Row{"CompareTimesNegative",
        {{"/multiNetLink/networkSwitch/compareTimes", "-1"}},
        false,
        {E("networkSwitch object does not have compareTimes"), kNoRpc}},
    Row{"CompareIntervalMissing",
        {{"/multiNetLink/networkSwitch/compareInterval", nullptr}},
        false,
        {E("networkSwitch object does not have compareInterval"), kNoRpc}},
    Row{"LossVsDelayNumber",
        {{"/multiNetLink/networkSwitch/packetLossVSdelay", "1"}},
        false,
        {E("networkSwitch object does not have packetLossVSdelay"), kNoRpc}},
    Row{"WifiVs4GMissing",
        {{"/multiNetLink/networkSwitch/wifiVS4G", nullptr}},
        false,
        {E("networkSwitch object does not have wifiVS4G"), kNoRpc}},
    Row{"NoCheck",
        {{"/multiNetLink/networkCheck", nullptr}},
        false,
        {E("multiNetLink object does not have networkCheck"), kNoRpc}},
    Row{"NoGateway",
        {{"/multiNetLink/networkCheck/gatewayCheckPoint", nullptr}},
        false,
        {E("networkCheck object does not have gatewayCheckPoint"), kNoRpc}},
    Row{"GatewayEnableText",
        {{"/multiNetLink/networkCheck/gatewayCheckPoint/enable", "\"no\""}},
        false,
        {E("gatewayCheckPoint object does not have enable"), kNoRpc}},
    Row{"GatewayMethodMissing",
        {{"/multiNetLink/networkCheck/gatewayCheckPoint/method", nullptr}},
        false,
        {E("gatewayCheckPoint object does not have method"), kNoRpc}},
    Row{"GatewayPortMissing",
        {{"/multiNetLink/networkCheck/gatewayCheckPoint/port", nullptr}},
        false,
        {E("gatewayCheckPoint object does not have port"), kNoRpc}},
    Row{"NoPublic",
        {{"/multiNetLink/networkCheck/publicCheckPoint", "[]"}},
        false,
        {E("networkCheck object does not have publicCheckPoint"), kNoRpc}},
    Row{"PublicEnableMissing",
        {{"/multiNetLink/networkCheck/publicCheckPoint/enable", nullptr}},
        false,
        {E("publicCheckPoint object does not have enable"), kNoRpc}},
    Row{"PublicMethodMissing",
        {{"/multiNetLink/networkCheck/publicCheckPoint/method", nullptr}},
        false,
        {E("publicCheckPoint object does not have method"), kNoRpc}},
    Row{"PublicAddressText",
        {{"/multiNetLink/networkCheck/publicCheckPoint/address", "\"192.0.2.53\""}},
        false,
        {E("publicCheckPoint object does not have address"), kNoRpc}},
    Row{"PublicNeedsNoPort", {{"/multiNetLink/networkCheck/publicCheckPoint/port", "\"x\""}}, true, {kNoRpc}},
    Row{"NoNode",
        {{"/multiNetLink/networkCheck/nodeCheckPoint", nullptr}},
        false,
        {E("networkCheck object does not have nodeCheckPoint"), kNoRpc}},
    Row{"NodeEnableMissing",
        {{"/multiNetLink/networkCheck/nodeCheckPoint/enable", nullptr}},
        false,
        {E("nodeCheckPoint object does not have enable"), kNoRpc}},
    Row{"NodeMethodMissing",
        {{"/multiNetLink/networkCheck/nodeCheckPoint/method", nullptr}},
        false,
        {E("nodeCheckPoint object does not have method"), kNoRpc}},
    Row{"NodePortFraction",
        {{"/multiNetLink/networkCheck/nodeCheckPoint/port", "1.5"}},
        false,
        {E("nodeCheckPoint object does not have port"), kNoRpc}}};

TEST(StartCheck, NetLinkKeysGiveVerdictAndExactLines) {
    for (const Row& row : kNetLinkRows) {
        SCOPED_TRACE(row.name);
        // The flag has to be the JSON value true. With false or the text "true" the block is
        // skipped, as two rows of the first table show, and the rows here would test nothing.
        std::string text = withValue(testing::kStartDocument, "/client/isUseMultiTunnel", "true");
        // The block goes in before the row's edits, because their pointers lead into it.
        text = edited(withValue(text, "/multiNetLink", kNetLink), row.edits);
        LogCapture log;
        EXPECT_EQ(checkStartConfig(text), row.accepted);
        EXPECT_EQ(log.lines(), row.lines);
    }
}

// Combines a fault in the block with a missing key that is checked later. Both must be logged, in
// that order, so a maintainer must not turn the block's failure into an early return.
TEST(StartCheck, NetLinkFailureDoesNotHideALaterFailure) {
    std::string text = withValue(testing::kStartDocument, "/client/isUseMultiTunnel", "true");
    text = withValue(text, "/multiNetLink", kNetLink);
    text = withValue(text, "/multiNetLink/enable", "false");
    text = without(text, "/gameinfo");
    LogCapture log;
    EXPECT_FALSE(checkStartConfig(text));
    // There is no rpc line here: the missing gameid ends the check before rpc is looked at.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"multiNetLinkEnable is false", "vpn config don't have gameid"}));
}

// ---- shared helpers ----

TEST(ProtocolType, NamesAndUnknown) {
    struct Case {
        const char* name;
        ControlChannelProtocol::TransportProtocol value;
        // True where the lookup must also log an error; known names have to stay silent.
        bool logged;
    };
    // Names match exactly, so upper case, a trailing blank and the empty text all give
    // CCTP_UNSPECIFIED. Case is written out for each element because a range-based for needs a
    // braced list whose element type can be deduced.
    for (const Case& c : {Case{"tcp", ControlChannelProtocol::CCTP_TCP, false},
                          Case{"tls", ControlChannelProtocol::CCTP_TLS, false},
                          Case{"udp", ControlChannelProtocol::CCTP_UDP, false},
                          Case{"quic", ControlChannelProtocol::CCTP_QUIC, false},
                          Case{"TCP", ControlChannelProtocol::CCTP_UNSPECIFIED, true},
                          Case{"tcp ", ControlChannelProtocol::CCTP_UNSPECIFIED, true},
                          Case{"", ControlChannelProtocol::CCTP_UNSPECIFIED, true}}) {
        LogCapture log;
        EXPECT_EQ(parseProtocolType(c.name), c.value) << c.name;
        std::vector<LogLine> expected;
        if (c.logged) {
            // The name is appended as given: "tcp " keeps its blank and the empty name leaves the
            // line ending at the colon. In a start document such a line does not refuse the start,
            // as the row "LinkPathProcUpperCase" shows.
            expected.push_back({"error", std::string("unkonw protocol type:") + c.name});
        }
        EXPECT_EQ(log.lines(), expected) << c.name;
    }
}

// Only 6 to 9 and 13 have names. The gap from 10 to 12 and the neighbours 5 and 14 pin the edges,
// and the negative and extreme values make sure the lookup handles the whole int32_t range, which
// matters if it is ever turned into an array index.
TEST(ModeTypeName, Table) {
    const std::pair<int32_t, const char*> cases[] = {{6, "nfs"},
                                                     {7, "hook"},
                                                     {8, "vpn"},
                                                     {9, "wfp"},
                                                     {10, "Unknown"},
                                                     {11, "Unknown"},
                                                     {12, "Unknown"},
                                                     {13, "ntkernel"},
                                                     {5, "Unknown"},
                                                     {14, "Unknown"},
                                                     {0, "Unknown"},
                                                     {-1, "Unknown"},
                                                     {INT32_MIN, "Unknown"},
                                                     {INT32_MAX, "Unknown"}};
    for (const auto& [mode, name] : cases) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(modeTypeName(mode), name) << mode;
    }
}

}  // namespace
}  // namespace zvproxy
