/*
 * Runs start documents through checkStartConfig and socks5Client::parseStartConfig, then compares
 * the settings left in the shared ClientConfigure and the log lines written on the way. The cases
 * vary one base document key by key with withValue and without. Because the settings object is a
 * singleton, values stay in it between starts; some cases depend on that to show that a start
 * clears them, others call startFromDefaults first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/client/configCheck.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "platform/netlink/socketOwner.h"
#include "tests/client/logCapture.h"
#include "tests/client/settingsView.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::LogCapture;
using testing::LogLine;
using testing::PathView;
using testing::view;
using testing::without;
using testing::withValue;

using Ports = std::vector<uint16_t>;
// The list expected when neither a multiLink path nor LBPort supplies the ports. Order counts, as
// vectors are compared.
const Ports kDefaultPorts{2080, 7025, 9999, 2099};

// SetUp puts the singleton back to its start defaults before a test. Nothing resets it afterwards,
// so the values of the last start stay until the next SetUp.
class StartReader : public ::testing::Test {
  protected:
    void SetUp() override { socks5Client::startFromDefaults(*cfg()); }
    static ClientConfigure* cfg() { return Singleton<ClientConfigure>::instance(); }

    // What the engine start does: the check first, the reader only on true.
    static void start(const std::string& text) {
        // A failed ASSERT returns from this helper alone. The reader is then skipped and the
        // calling test goes on with the settings that were there before.
        ASSERT_TRUE(checkStartConfig(text));
        EXPECT_TRUE(socks5Client::parseStartConfig(text));
    }
};

TEST_F(StartReader, DocumentAsTheAppSendsItFieldByField) {
    // Must exist before the start, since the test ends by comparing the lines written during it.
    LogCapture log;
    start(testing::kStartDocument);
    const ClientConfigure& c = *cfg();
    const ClientConfigure fresh;

    EXPECT_EQ(c.username, "player01");
    EXPECT_EQ(c.password, "Pw-5ecret!");
    EXPECT_EQ(c.sn, "5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D");
    EXPECT_EQ(c.clientType, 60u);
    EXPECT_EQ(c.mode, 8u);
    EXPECT_EQ(c.eventId, 417);
    EXPECT_EQ(c.gameId, 1024u);
    EXPECT_EQ(c.serverId, 3301u);
    EXPECT_EQ(c.selectZoneFlag, "hk-1");
    EXPECT_EQ(c.productType, "trimbly-mac");
    EXPECT_EQ(c.productVersion, "1.4.2");
    // From the profile.
    EXPECT_EQ(c.gameArea, "hk-split");
    EXPECT_EQ(c.confuse, 7u);
    EXPECT_EQ(c.mtu, 1400);
    // Keys the app does not send keep their defaults.
    EXPECT_EQ(c.rpcAddress, "");
    EXPECT_EQ(c.rpcPort, 0);
    EXPECT_EQ(c.redirectAddress, "");
    EXPECT_EQ(c.redirectPort, 0);
    EXPECT_EQ(c.sessionSize, fresh.sessionSize);
    EXPECT_EQ(c.tunId, "");
    EXPECT_EQ(c.handshakeTunId, "");
    EXPECT_EQ(c.tunName, "");
    EXPECT_EQ(c.tunMask, "");
    EXPECT_EQ(c.tunIp, "");
    EXPECT_EQ(c.networkDetectionConfig, "");
    EXPECT_EQ(c.superProxyServiceAddress, "");
    EXPECT_EQ(c.superProxyServicePort, 0);
    EXPECT_EQ(c.superProxyRpcAddress, "");
    EXPECT_EQ(c.superProxyRpcPort, 0);
    EXPECT_TRUE(c.httpInterceptDomains.empty());
    EXPECT_TRUE(c.multiWindows.empty());
    EXPECT_TRUE(c.accprocessLimitInfo.empty());

    // The lower delay (35 < 42) wins the main server, and its own path entry
    // gives the ports.
    EXPECT_EQ(c.serverAddress, "203.0.113.20");
    // The ports are the tcp_port list of the winning path, [2080, 2099]. The port 9999 of the
    // document's server object is not among them.
    EXPECT_EQ(c.serverPorts, (Ports{2080, 2099}));
    // Both multiLink entries stay, in document order, and not just the winner. The entry record
    // holds the server address and id 1 but no port, so the 7025 of the first entry shows as 0
    // there. Hops are numbered from 1 within their path, "tcp" gives proto=1, and the hop's port
    // equals the first of its tcp ports, such as 7025 out of [7025,9999].
    EXPECT_EQ(view(c.hopPaths), (std::vector<PathView>{
                                    {"203.0.113.10:0 proto=0 id=1 tcp=[] udp=[]",
                                     {"203.0.113.10:7025 proto=1 id=1 tcp=[7025,9999] udp=[7001,7002]",
                                      "192.0.2.77:2080 proto=1 id=2 tcp=[2080] udp=[7003]"}},
                                    {"203.0.113.20:0 proto=0 id=1 tcp=[] udp=[]",
                                     {"203.0.113.20:2080 proto=1 id=1 tcp=[2080,2099] udp=[7004]"}},
                                }));
    ASSERT_EQ(c.areaLinks.size(), 1u);
    EXPECT_EQ(c.areaLinks[0].area, "jp");
    EXPECT_EQ(c.areaLinks[0].server, "198.51.100.41");
    EXPECT_EQ(view(c.areaLinks[0].hopPath),
              (std::vector<PathView>{
                  {"198.51.100.40:0 proto=0 id=1 tcp=[] udp=[]",
                   {"198.51.100.40:2080 proto=1 id=1 tcp=[2080] udp=[7100]"}},
                  {"198.51.100.41:0 proto=0 id=1 tcp=[] udp=[]",
                   {"198.51.100.41:2080 proto=1 id=1 tcp=[2080,3080] udp=[7101]",
                    "198.51.100.90:8888 proto=1 id=2 tcp=[8888] udp=[]"}},
              }));

    // The whole list is compared, so an added, missing or reordered line fails the test. The
    // choice of a server inside the area "jp" writes no line.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"debug", "proxy client start config don't have rpc object"},
                                                 {"debug", "use low delay node:203.0.113.20"}}));
}

// Every optional key the engine reads, at values that differ from the defaults.
std::string richDocument() {
    // Each edit parses the text and writes it out again, so the edits add up in t.
    std::string t = testing::kStartDocument;
    t = withValue(t, "/rpc", R"({"address": "127.0.0.1", "port": 6001})");
    t = withValue(t, "/redirect", R"({"address": "127.0.0.1", "port": 7777})");
    t = withValue(t, "/client/sessionSize", "20");
    t = withValue(t, "/client/tunId", "\"utun7\"");
    t = withValue(t, "/client/tunName", "\"utun7\"");
    t = withValue(t, "/client/tunMask", "\"255.255.255.0\"");
    t = withValue(t, "/client/tunIp", "\"10.10.10.2\"");
    // The multiNetLink text reaches networkDetectionConfig only with this flag at true. Without
    // it, the next test would stop at its assertion that the text is not empty.
    t = withValue(t, "/client/isUseMultiTunnel", "true");
    t = withValue(t, "/multiNetLink", R"({"enable": true,
        "networkSwitch": {"enable": true, "compareTimes": 3, "compareInterval": 10, "packetLossVSdelay": "1:2",
                          "wifiVS4G": "wifi"},
        "networkCheck": {"gatewayCheckPoint": {"enable": true, "method": "ping", "port": 1},
                         "publicCheckPoint": {"enable": true, "method": "tcp", "address": []},
                         "nodeCheckPoint": {"enable": true, "method": "udp", "port": 2}}})");
    t = withValue(
        t, "/custom_profile/zvproxy_game_config/superProxy",
        R"({"serviceAddress": "127.0.0.1", "servicePort": 8080, "rpcAddress": "127.0.0.1", "rpcPort": 8081,
                      "domains": ["a.example"]})");
    t = withValue(t, "/custom_profile/zvproxy_game_config/mobile_cdn",
                  R"({"dnsResponseReplace": [], "dnsCache": []})");
    t = withValue(t, "/multiWindows", R"([{"address": "10.0.0.5", "port": 7000}])");
    t = withValue(t, "/accprocess_limit_info", R"([{"pro_name": "Game.exe", "pro_limit": 2}])");
    return t;
}

TEST_F(StartReader, NothingOfOneStartSurvivesIntoTheNext) {
    start(richDocument());
    // A reference to the singleton, not a copy, so the checks after the second start read what
    // that start left behind.
    ClientConfigure& c = *cfg();
    // Proves that the first start did fill these fields. If they were empty already, finding
    // defaults after the second start would show nothing.
    ASSERT_EQ(c.tunId, "utun7");
    ASSERT_FALSE(c.networkDetectionConfig.empty());
    ASSERT_FALSE(c.mobileCdn.empty());
    // Values that arrive by other roads between two starts.
    c.cn2ServerAddress = "192.0.2.9";
    c.localDnsServers = {"192.0.2.53"};
    c.connectedServerPort = 7025;
    c.authToken = "token";

    // No stop-time reset in between: the reader alone must start from defaults.
    start(without(testing::kStartDocument, "/multiLink"));
    const ClientConfigure fresh;
    EXPECT_EQ(c.rpcAddress, fresh.rpcAddress);
    EXPECT_EQ(c.rpcPort, fresh.rpcPort);
    EXPECT_EQ(c.redirectAddress, fresh.redirectAddress);
    EXPECT_EQ(c.redirectPort, fresh.redirectPort);
    EXPECT_EQ(c.sessionSize, fresh.sessionSize);
    EXPECT_EQ(c.tunId, fresh.tunId);
    EXPECT_EQ(c.handshakeTunId, fresh.handshakeTunId);
    EXPECT_EQ(c.tunName, fresh.tunName);
    EXPECT_EQ(c.tunMask, fresh.tunMask);
    EXPECT_EQ(c.tunIp, fresh.tunIp);
    EXPECT_EQ(c.networkDetectionConfig, fresh.networkDetectionConfig);
    EXPECT_EQ(c.superProxyServiceAddress, fresh.superProxyServiceAddress);
    EXPECT_EQ(c.superProxyServicePort, fresh.superProxyServicePort);
    EXPECT_EQ(c.superProxyRpcAddress, fresh.superProxyRpcAddress);
    EXPECT_EQ(c.superProxyRpcPort, fresh.superProxyRpcPort);
    EXPECT_TRUE(c.httpInterceptDomains.empty());
    EXPECT_EQ(c.mobileCdn, fresh.mobileCdn);
    EXPECT_TRUE(c.multiWindows.empty());
    EXPECT_TRUE(c.accprocessLimitInfo.empty());
    EXPECT_EQ(c.cn2ServerAddress, fresh.cn2ServerAddress);
    EXPECT_EQ(c.localDnsServers, fresh.localDnsServers);
    EXPECT_EQ(c.connectedServerPort, fresh.connectedServerPort);
    EXPECT_EQ(c.authToken, fresh.authToken);
    // With multiLink removed, the address comes from the server object and the ports from the
    // default list. The area link is still there because multiAreaLinks was left in the document.
    EXPECT_EQ(c.serverAddress, "203.0.113.10");
    EXPECT_EQ(c.serverPorts, kDefaultPorts);
    EXPECT_TRUE(c.hopPaths.empty());
    EXPECT_EQ(c.areaLinks.size(), 1u);
}

TEST_F(StartReader, NoLineCarriesACredential) {
    LogCapture log;
    // Ties the document to the very text that the loop below searches for, whatever password the
    // base document holds.
    std::string t = withValue(richDocument(), "/client/password", "\"Pw-5ecret!\"");
    start(t);
    // A second start with LBPort goes down the load balancer branch, which writes log lines of its
    // own.
    start(withValue(t, "/server/LBPort", "443"));
    // Without any captured line the loop would pass without checking anything.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.texts()) {
        EXPECT_EQ(line.find("Pw-5ecret!"), std::string::npos) << line;
    }
}

TEST_F(StartReader, ByteOrderMarkGivesTheSameSettings) {
    // The three bytes are the UTF-8 byte order mark. Both steps of start have to accept them in
    // front of the JSON, the check as well as the reader.
    start("\xEF\xBB\xBF" + std::string(testing::kStartDocument));
    EXPECT_EQ(cfg()->username, "player01");
    EXPECT_EQ(cfg()->gameArea, "hk-split");
    EXPECT_EQ(cfg()->serverAddress, "203.0.113.20");
    EXPECT_EQ(cfg()->hopPaths.size(), 2u);
}

TEST_F(StartReader, LoadBalancerPortReplacesPathsAndList) {
    LogCapture log;
    start(withValue(testing::kStartDocument, "/server/LBPort", "443"));
    EXPECT_EQ(cfg()->serverPorts, (Ports{443}));
    EXPECT_EQ(cfg()->serverAddress, "203.0.113.10");
    EXPECT_TRUE(cfg()->hopPaths.empty());
    EXPECT_TRUE(cfg()->areaLinks.empty());
    // The port is reported at two levels, and there is no "use low delay node" line on this
    // branch.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{"debug", "proxy client start config don't have rpc object"},
                                                 {"info", "set LB port:443"},
                                                 {"debug", "set LB port:443"}}));
}

TEST_F(StartReader, LoadBalancerPortOfAnotherKindIsIgnored) {
    // None of these is an unsigned integer to RapidJSON: the first is a string, the second is
    // negative, and 443.0 is parsed as a double.
    for (const char* value : {"\"443\"", "-1", "443.0"}) {
        // Clears the result of the previous value, so that it cannot pass for the result of this
        // one.
        socks5Client::startFromDefaults(*cfg());
        // Without multiLink the ports come from the default list, so an accepted LBPort would show
        // at once as a list of one. It would also empty areaLinks, which is the second check.
        start(withValue(without(testing::kStartDocument, "/multiLink"), "/server/LBPort", value));
        EXPECT_EQ(cfg()->serverPorts, kDefaultPorts) << value;
        EXPECT_EQ(cfg()->areaLinks.size(), 1u) << value;
    }
}

TEST_F(StartReader, NetworkDetectionTextOnlyWithMultiTunnelTrue) {
    // The keys "z" and "a" stand out of alphabetical order, and the nested null and the 2.5 test
    // different value kinds, to show that the object is carried over as it was written.
    const char* netLink = R"({"enable": true, "z": [1, 2.5, {"b": null}], "a": "x",
        "networkSwitch": {"enable": true, "compareTimes": 3, "compareInterval": 10, "packetLossVSdelay": "1:2",
                          "wifiVS4G": "wifi"},
        "networkCheck": {"gatewayCheckPoint": {"enable": true, "method": "ping", "port": 1},
                         "publicCheckPoint": {"enable": true, "method": "tcp", "address": ["192.0.2.53"]},
                         "nodeCheckPoint": {"enable": false, "method": "udp", "port": 2}}})";
    std::string t = withValue(testing::kStartDocument, "/multiNetLink", netLink);
    // Only a JSON true switches the text on. The string "true" and the number 1 do not count.
    for (const char* flag : {"false", "\"true\"", "1"}) {
        socks5Client::startFromDefaults(*cfg());
        start(withValue(t, "/client/isUseMultiTunnel", flag));
        EXPECT_EQ(cfg()->networkDetectionConfig, "") << flag;
    }
    start(withValue(t, "/client/isUseMultiTunnel", "true"));
    EXPECT_EQ(
        cfg()->networkDetectionConfig,
        R"({"nodeAddress":"203.0.113.10","multiNetLink":{"enable":true,"z":[1,2.5,{"b":null}],"a":"x",)"
        R"("networkSwitch":{"enable":true,"compareTimes":3,"compareInterval":10,"packetLossVSdelay":"1:2",)"
        R"("wifiVS4G":"wifi"},"networkCheck":{"gatewayCheckPoint":{"enable":true,"method":"ping","port":1},)"
        R"("publicCheckPoint":{"enable":true,"method":"tcp","address":["192.0.2.53"]},)"
        R"("nodeCheckPoint":{"enable":false,"method":"udp","port":2}}}})");
}

TEST_F(StartReader, TunIdGoesToBothFieldsOnlyAsText) {
    start(withValue(testing::kStartDocument, "/client/tunId", "\"utun9\""));
    EXPECT_EQ(cfg()->tunId, "utun9");
    EXPECT_EQ(cfg()->handshakeTunId, "utun9");
    // A number is not converted to text. Both fields end up empty, which also shows that "utun9"
    // from the start before is cleared, since no reset stands between the two.
    start(withValue(testing::kStartDocument, "/client/tunId", "9"));
    EXPECT_EQ(cfg()->tunId, "");
    EXPECT_EQ(cfg()->handshakeTunId, "");
}

TEST_F(StartReader, RootRpcObjectWinsOverTheProfile) {
    std::string t = withValue(testing::kStartDocument, "/custom_profile/rpc",
                              R"({"address": "127.0.0.2", "port": 6002})");
    start(withValue(t, "/rpc", "[]"));
    EXPECT_EQ(cfg()->rpcAddress, "127.0.0.2");
    EXPECT_EQ(cfg()->rpcPort, 6002);
    // Now both places hold an object, and the root one decides address and port alike.
    start(withValue(t, "/rpc", R"({"address": "127.0.0.1", "port": 6001})"));
    EXPECT_EQ(cfg()->rpcAddress, "127.0.0.1");
    EXPECT_EQ(cfg()->rpcPort, 6001);
}

TEST_F(StartReader, SuperProxyGroup) {
    {
        // The inner scope ends this capture before the second one begins, so each holds the lines
        // of a single start.
        LogCapture log;
        start(withValue(testing::kStartDocument, "/custom_profile/zvproxy_game_config/superProxy", "{}"));
        // An empty object is enough to write the info line, while the fields keep their defaults.
        EXPECT_EQ(log.texts("info"), std::vector<std::string>{"get super_proxy config "});
        EXPECT_EQ(cfg()->superProxyServiceAddress, "");
        EXPECT_TRUE(cfg()->httpInterceptDomains.empty());
    }
    LogCapture log;
    start(withValue(testing::kStartDocument, "/custom_profile/zvproxy_game_config/superProxy",
                    R"({"serviceAddress": "127.0.0.1", "servicePort": 8080, "rpcAddress": "127.0.0.3",
                        "rpcPort": 8081, "domains": ["a.com", "a.com", "b.com"]})"));
    EXPECT_EQ(cfg()->superProxyServiceAddress, "127.0.0.1");
    EXPECT_EQ(cfg()->superProxyServicePort, 8080);
    EXPECT_EQ(cfg()->superProxyRpcAddress, "127.0.0.3");
    EXPECT_EQ(cfg()->superProxyRpcPort, 8081);
    // The set folds the repeated "a.com" into one entry, whereas the log lines checked below come
    // once per array element and so name it twice.
    EXPECT_EQ(cfg()->httpInterceptDomains, (std::unordered_set<std::string>{"a.com", "b.com"}));
    std::vector<std::string> domainLines;
    for (const auto& l : log.texts("debug")) {
        // With position 0, rfind can match only at the very beginning, which makes this a prefix
        // test.
        if (l.rfind("set http domain intercept:", 0) == 0) {
            domainLines.push_back(l);
        }
    }
    EXPECT_EQ(domainLines,
              (std::vector<std::string>{"set http domain intercept:a.com", "set http domain intercept:a.com",
                                        "set http domain intercept:b.com"}));
}

TEST_F(StartReader, MultiWindowsAndProcessLimits) {
    struct Case {
        const char* windows;  // nullptr: key absent
        std::vector<MultiWindowEntry> expected;
    };
    // An entry is kept when it has a text address and a numeric port, so the one without a port,
    // the one without an address and the one with port "7000" are dropped. A single number under
    // "ports" becomes a list of one, while an array there leaves the list empty and the entry in
    // place.
    const Case cases[] = {
        {R"([{"address": "10.0.0.5", "port": 7000, "ports": 7001}, {"address": "10.0.0.6"}])",
         {{"10.0.0.5", 7000, {7001}}}},
        {R"([{"address": "10.0.0.5", "port": 7000, "ports": [7001, 7002]}])", {{"10.0.0.5", 7000, {}}}},
        {R"([])", {}},
        {R"([{"port": 7000}, {"address": "10.0.0.6", "port": "7000"}])", {}},
        {nullptr, {}},
    };
    // Process names are put in lower case, so "Game.EXE" and "game.exe" share a key, and the first
    // of them wins: the limit of 5 never shows. 70000 is cut to 65535, the largest uint16_t, and
    // the entry without a limit is skipped.
    const char* limits =
        R"([{"pro_name": "Game.EXE", "pro_limit": 0}, {"pro_name": "game.exe", "pro_limit": 5},
                             {"pro_name": "Big.exe", "pro_limit": 70000}, {"pro_name": "x"}])";
    for (const Case& c : cases) {
        std::string t = withValue(testing::kStartDocument, "/accprocess_limit_info", limits);
        if (c.windows) {
            t = withValue(t, "/multiWindows", c.windows);
        }
        // There is no reset between rounds. The rows that expect no windows after a row that had
        // some depend on the start itself to clear them.
        start(t);
        EXPECT_EQ(cfg()->multiWindows, c.expected) << (c.windows ? c.windows : "absent");
        // A limit of 0 becomes 1 once at least one window entry has been accepted. What counts is
        // the accepted entries and not the key: a multiWindows list whose entries are all dropped
        // leaves the limit at 0, just as an absent one does.
        const uint16_t zeroBecomes = c.expected.empty() ? 0 : 1;
        EXPECT_EQ(cfg()->accprocessLimitInfo,
                  (std::unordered_map<std::string, uint16_t>{{"game.exe", zeroBecomes}, {"big.exe", 65535}}))
            << (c.windows ? c.windows : "absent");
    }
}

TEST_F(StartReader, TextsAreReadUpToNulWhenNoCheckRan) {
    // The doubled backslash leaves the escape to the JSON parser, so the NUL appears in the parsed
    // username and not as a raw byte in the document text.
    std::string t = withValue(testing::kStartDocument, "/client/username", "\"pl\\u0000ayer\"");
    EXPECT_FALSE(checkStartConfig(t));
    // Called directly, because start would stop at the failed check. The parsed name "pl", NUL,
    // "ayer" is then taken as far as "pl".
    socks5Client::parseStartConfig(t);
    EXPECT_EQ(cfg()->username, "pl");
}

// A start document cannot widen who may hand flows to the loopback
// listeners: a "uid" in "rpc" or "redirect" is no credential, and a start
// leaves the user the helper admitted in place.
TEST_F(StartReader, DocumentDoesNotNameTheLoopbackListenersUser) {
    // With no user admitted, uid 0 passes and uid 1000 does not. The document names 1000, so
    // taking it over would turn the second check around.
    setAuthorisedLocalPeer(std::nullopt);
    for (const char* where : {"/rpc", "/redirect"}) {
        start(withValue(testing::kStartDocument, where,
                        R"({"address": "127.0.0.1", "port": 6001, "uid": 1000})"));
        EXPECT_TRUE(localPeerAuthorised(0)) << where;
        EXPECT_FALSE(localPeerAuthorised(1000)) << where;
    }
    // The admitted id differs from the document's 1000, so that keeping the one and ignoring the
    // other can be told apart.
    setAuthorisedLocalPeer(1001);
    start(
        withValue(testing::kStartDocument, "/rpc", R"({"address": "127.0.0.1", "port": 6001, "uid": 1000})"));
    EXPECT_TRUE(localPeerAuthorised(1001));
    EXPECT_FALSE(localPeerAuthorised(1000));
    // The admitted user outlasts a start, as the checks above show, so it is cleared here for the
    // tests that run later in the same process.
    setAuthorisedLocalPeer(std::nullopt);
}

}  // namespace
}  // namespace zvproxy
