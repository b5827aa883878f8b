/*
 * Checks how a JSON custom profile changes a ClientConfigure: which value types each key accepts,
 * how out-of-range numbers are narrowed, and what stays as it was when input is unusable. Each
 * test wraps settings in a profile document, passes it to loadCustomProfile and reads the
 * resulting fields. Duplication rules also leave the object, going into a process-wide handler
 * manager and the log. The fixture therefore clears the manager and captures log lines around each
 * test, and cases that load rules repeatedly clear the manager in between.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/parse/processingHandlerManager.h"

namespace zvproxy {
namespace {

// The body is the inside of a JSON object without its braces, so "mtu":900 becomes
// {"custom_profile":{"zvproxy_game_config":{"mtu":900}}}. Nothing is escaped, which lets tests
// pass malformed or oddly typed values through.
std::string profile(const std::string& sectionBody, const char* section = "zvproxy_game_config") {
    return std::string("{\"custom_profile\":{\"") + section + "\":{" + sectionBody + "}}}";
}

ProcessingHandlerManager* handlers() {
    return Singleton<ProcessingHandlerManager>::instance();
}

// Gives null both when nothing is registered under "dup" and when the handler there has another
// type, so tests can use it to check for absence.
std::shared_ptr<DupProcessingHandler> dupHandler() {
    return std::dynamic_pointer_cast<DupProcessingHandler>(handlers()->find("dup"));
}

class CustomProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        handlers()->clear();
        log()->shutdown();
        // The sink captures this and appends to m_lines, so the log must be shut down in TearDown,
        // before the fixture and its vector are destroyed.
        log()->init([this](const std::string& line) { m_lines.push_back(line); });
        log()->setLevel(1);
    }
    void TearDown() override {
        log()->shutdown();
        handlers()->clear();
    }
    static PlumoLog* log() { return Singleton<PlumoLog>::instance(); }
    // Counts lines, not occurrences: the comparison adds 1 for a line that holds the text once or
    // several times.
    size_t linesContaining(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : m_lines) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

    std::vector<std::string> m_lines;
};

// One member of a profile section and the check to run after loading it into a fresh
// configuration.
struct KeyCase {
    const char* body;
    std::function<void(const ClientConfigure&)> check;
};

// A value of the wrong JSON type leaves the setting alone: 0 is no boolean for nat_open, and 1e3
// is no integer for mtu. Integers may be cut to 16 bits: mtu 67036 becomes 67036 - 65536 = 1500
// and port 70000 becomes 4464. The mtu also has a floor of 900, so 500 is raised, while -1 ends as
// 65535.
TEST_F(CustomProfileTest, KeyTypeRules) {
    const KeyCase cases[] = {
        {R"("tcp_rate_limit":-5)", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 2048u); }},
        {R"("tcp_rate_limit":0)", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 0u); }},
        {R"("tcp_rate_limit":4096)", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 4096u); }},
        {R"("tcp_rate_limit":100.5)", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 2048u); }},
        {R"("tcp_rate_limit":"4096")", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 2048u); }},
        {R"("tcp_rate_limit":3000000000)", [](auto& c) { EXPECT_EQ(c.tcpRateLimit, 2048u); }},
        {R"("udp_rate_limit":-1)", [](auto& c) { EXPECT_EQ(c.udpRateLimit, 350u); }},
        {R"("udp_rate_limit":0)", [](auto& c) { EXPECT_EQ(c.udpRateLimit, 0u); }},
        {R"("udp_rate_limit":900)", [](auto& c) { EXPECT_EQ(c.udpRateLimit, 900u); }},
        {R"("nat_open":false)", [](auto& c) { EXPECT_FALSE(c.natOpen); }},
        {R"("nat_open":0)", [](auto& c) { EXPECT_TRUE(c.natOpen); }},
        {R"("mtu":500)", [](auto& c) { EXPECT_EQ(c.mtu, 900); }},
        {R"("mtu":900)", [](auto& c) { EXPECT_EQ(c.mtu, 900); }},
        {R"("mtu":901)", [](auto& c) { EXPECT_EQ(c.mtu, 901); }},
        {R"("mtu":1500)", [](auto& c) { EXPECT_EQ(c.mtu, 1500); }},
        {R"("mtu":-1)", [](auto& c) { EXPECT_EQ(c.mtu, 65535); }},
        {R"("mtu":67036)", [](auto& c) { EXPECT_EQ(c.mtu, 1500); }},
        {R"("mtu":1400.0)", [](auto& c) { EXPECT_EQ(c.mtu, 1400); }},
        {R"("mtu":1e3)", [](auto& c) { EXPECT_EQ(c.mtu, 1400); }},
        {R"("mtu":"1300")", [](auto& c) { EXPECT_EQ(c.mtu, 1400); }},
        {R"("log_level":"DEBUG")", [](auto& c) { EXPECT_EQ(c.logLevel, 1u); }},
        {R"("log_level":"FATAL")", [](auto& c) { EXPECT_EQ(c.logLevel, 4u); }},
        {R"("log_level":"WARN")", [](auto& c) { EXPECT_EQ(c.logLevel, 3u); }},
        {R"("log_level":"verbose")", [](auto& c) { EXPECT_EQ(c.logLevel, 2u); }},
        {R"("log_level":3)", [](auto& c) { EXPECT_EQ(c.logLevel, 2u); }},
        {R"("game_area":"eu\u0000tail")", [](auto& c) { EXPECT_EQ(c.gameArea, "eu"); }},
        {R"("game_area":7)", [](auto& c) { EXPECT_EQ(c.gameArea, ""); }},
        {R"("address":"127.0.0.9")", [](auto& c) { EXPECT_EQ(c.rpcAddress, "127.0.0.9"); }},
        {R"("port":70000)", [](auto& c) { EXPECT_EQ(c.rpcPort, 4464); }},
        {R"("port":-1)", [](auto& c) { EXPECT_EQ(c.rpcPort, 0); }},
        {R"("confuse":0)", [](auto& c) { EXPECT_EQ(c.confuse, 0u); }},
        {R"("confuse":-1)", [](auto& c) { EXPECT_EQ(c.confuse, 7u); }},
        {R"("enableKcp":true)", [](auto& c) { EXPECT_TRUE(c.enableKcp); }},
        {R"("enableKcp":1)", [](auto& c) { EXPECT_FALSE(c.enableKcp); }},
        {R"("enableHostMonitor":false)", [](auto& c) { EXPECT_FALSE(c.enableHostMonitor); }},
        {R"("kcpDupRulers":{"fixedDup":9})", [](auto& c) { EXPECT_EQ(c.fixedDup, 5); }},
        {R"("kcpDupRulers":{"fixedDup":3})", [](auto& c) { EXPECT_EQ(c.fixedDup, 3); }},
        {R"("kcpDupRulers":{"fixedDup":261})", [](auto& c) { EXPECT_EQ(c.fixedDup, 5); }},
        {R"("kcpDupRulers":{"fixedDup":"3"})", [](auto& c) { EXPECT_EQ(c.fixedDup, 0); }},
        {R"("haProxy":{"outTag":"x"})", [](auto& c) { EXPECT_EQ(c.haProxyNodes.size(), 2u); }},
        {R"("mobile_cdn":{"dnsResponseReplace":[]})", [](auto& c) { EXPECT_EQ(c.mobileCdn, "kept"); }},
        {R"("mobile_cdn":{"a" : 1, "dnsResponseReplace" : {"x":"y\"z"}, "dnsCache" : [1, 2.5, null]})",
         [](auto& c) {
             // The object is stored as compact JSON text: spaces go, while member order, the
             // escaped quote, 2.5 and null are kept.
             EXPECT_EQ(c.mobileCdn, R"({"a":1,"dnsResponseReplace":{"x":"y\"z"},"dnsCache":[1,2.5,null]})");
         }},
        {R"("unknown_key":1)", [](auto& c) { EXPECT_EQ(c.mtu, 1400); }},
    };
    for (const KeyCase& k : cases) {
        SCOPED_TRACE(k.body);
        ClientConfigure c;
        // Two nodes are put in first so that the haProxy case, which gives an object instead of an
        // array, can show that the old list survives. Other cases start with an empty list.
        c.haProxyNodes = {{{"192.0.2.1"}, {1}, "old"}, {{}, {}, "older"}};
        if (std::string(k.body).find("haProxy") == std::string::npos) {
            c.haProxyNodes.clear();
        }
        // A marker value: the case with an array for dnsResponseReplace must leave it untouched.
        c.mobileCdn = "kept";
        c.loadCustomProfile(profile(k.body));
        k.check(c);
    }
}

// A negative limit means no change, not a return to the starting value: 0 stays 0 here, although a
// fresh object shows 2048 after the same input.
TEST_F(CustomProfileTest, NegativeRateLimitAfterStopKeepsNoLimit) {
    ClientConfigure c;
    c.tcpRateLimit = 0;
    c.loadCustomProfile(profile(R"("tcp_rate_limit":-5)"));
    EXPECT_EQ(c.tcpRateLimit, 0u);
}

// The mtu of 1000 sits where a loose reader would find it: under another top-level key, inside an
// array, or in a valid document followed by extra text. Each must leave 1400 and log nothing.
TEST_F(CustomProfileTest, DocumentsWithoutUsableProfileChangeNothing) {
    const std::string docs[] = {
        "",
        "not json",
        "[1,2]",
        R"({"custom_profile":[]})",
        R"({"custom_profile":"x"})",
        R"({"other":{"zvproxy_game_config":{"mtu":1000}}})",
        R"({"custom_profile":{"zvproxy_game_config":[{"mtu":1000}]}})",
        R"({"custom_profile":{"zvproxy_game_config":{"mtu":1000}}} trailing)",
    };
    for (const std::string& d : docs) {
        ClientConfigure c;
        c.loadCustomProfile(d);
        EXPECT_EQ(c.mtu, 1400) << d;
    }
    EXPECT_TRUE(m_lines.empty());
}

TEST_F(CustomProfileTest, ByteOrderMarkIsSkipped) {
    ClientConfigure c;
    // These three bytes are the UTF-8 byte order mark, which would otherwise come before the
    // opening brace and make the JSON invalid.
    c.loadCustomProfile("\xEF\xBB\xBF" + profile(R"("mtu":1000)"));
    EXPECT_EQ(c.mtu, 1000);
}

TEST_F(CustomProfileTest, EveryNamedSectionIsReadAndLaterWins) {
    for (const char* section : {"zvproxy_global_config", "zvproxy_game_config", "zvproxy_config", "rpc"}) {
        ClientConfigure c;
        c.loadCustomProfile(profile(R"("game_area":"g")", section));
        EXPECT_EQ(c.gameArea, "g") << section;
    }
    // The sections stand in the document in the reverse of the order in which they should win, so
    // plain document order would end with 1300. The result 1100 shows that rpc is applied after
    // the other two wherever it stands.
    ClientConfigure c;
    c.loadCustomProfile(
        R"({"custom_profile":{"rpc":{"mtu":1100},"zvproxy_game_config":{"mtu":1200},"zvproxy_global_config":{"mtu":1300}}})");
    EXPECT_EQ(c.mtu, 1100);
}

// Ports are merged over the sections into one set, so {1} and {2, 1} give {1, 2}, while the two
// match rules are overwritten by the later section.
TEST_F(CustomProfileTest, GameStartPortsAccumulateOverSections) {
    ClientConfigure c;
    c.loadCustomProfile(R"({"custom_profile":{
        "zvproxy_global_config":{"hearthStoneDetection":{"value":{"gameStartMatchRule":"aa","isGameMatchRule":"bb","destPorts":[1]}}},
        "rpc":{"hearthStoneDetection":{"value":{"gameStartMatchRule":"cc","isGameMatchRule":"dd","destPorts":[2,1]}}}}})");
    EXPECT_EQ(c.gameStartPorts, (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(c.gameStartMatchRule, "cc");
    EXPECT_EQ(c.isGameMatchRule, "dd");
}

TEST_F(CustomProfileTest, HearthStoneDetection) {
    ClientConfigure c;
    // Without destPorts nothing is taken, not even the two valid rules: the three members count as
    // one unit.
    c.loadCustomProfile(
        profile(R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"aa","isGameMatchRule":"bb"}})"));
    EXPECT_TRUE(c.gameStartPorts.empty());
    EXPECT_TRUE(c.gameStartMatchRule.empty());

    // Within a usable array, entries of the wrong type are skipped one by one, so "a" is lost but
    // 443 and 8080 stay.
    c.loadCustomProfile(profile(
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":"aa","isGameMatchRule":"bb","destPorts":[443,"a",8080]}})"));
    EXPECT_EQ(c.gameStartPorts, (std::set<uint32_t>{443, 8080}));
    EXPECT_EQ(c.gameStartMatchRule, "aa");
    EXPECT_EQ(c.isGameMatchRule, "bb");

    // A fresh object is needed because the earlier one already holds ports and rules. Here a
    // numeric gameStartMatchRule makes the valid rule and port beside it count for nothing.
    ClientConfigure d;
    d.loadCustomProfile(profile(R"("hearthStoneDetection":{"value":[1]})"));
    d.loadCustomProfile(profile(
        R"("hearthStoneDetection":{"value":{"gameStartMatchRule":1,"isGameMatchRule":"bb","destPorts":[1]}})"));
    EXPECT_TRUE(d.gameStartPorts.empty());
    EXPECT_TRUE(d.isGameMatchRule.empty());
}

TEST_F(CustomProfileTest, HaProxyNodes) {
    ClientConfigure c;
    // An entry needs an outTag to be kept, so the second object and the bare 7 are dropped. Bad
    // elements inside the arrays are skipped, and 70000 is cut to 4464. An haAddress that isn't an
    // array leaves the address list empty but doesn't cost the node.
    c.loadCustomProfile(profile(R"("haProxy":[
        {"haAddress":["192.0.2.1", 5, "192.0.2.2"], "haPort":[2080, "x", 70000], "outTag":"hap"},
        {"haAddress":["192.0.2.3"], "haPort":[1]},
        {"haAddress":"192.0.2.4", "outTag":"second"},
        7])"));
    ASSERT_EQ(c.haProxyNodes.size(), 2u);
    EXPECT_EQ(c.haProxyNodes[0], (HaProxyNode{{"192.0.2.1", "192.0.2.2"}, {2080, 4464}, "hap"}));
    EXPECT_EQ(c.haProxyNodes[1], (HaProxyNode{{}, {}, "second"}));

    // An empty array is a valid value and clears the list, unlike the object below, which has the
    // wrong type and changes nothing.
    c.loadCustomProfile(profile(R"("haProxy":[])"));
    EXPECT_TRUE(c.haProxyNodes.empty());

    c.haProxyNodes = {{{}, {}, "kept"}};
    c.loadCustomProfile(profile(R"("haProxy":{"outTag":"x"})"));
    ASSERT_EQ(c.haProxyNodes.size(), 1u);
    EXPECT_EQ(c.haProxyNodes[0].outTag, "kept");
}

// Any nonzero fixedDup in the input keeps the rulers from being registered. The test is on the
// full number: 256 is stored as its low byte 0 and still skips them, while a real 0 lets them
// through. The cap of 5 comes after the cut, since otherwise 256 would be stored as 5.
TEST_F(CustomProfileTest, FixedDupSkipsRulers) {
    const char* rulers = R"("rulers":[{"delayVariance":1,"lostRate":1,"dup":2}])";
    struct Case {
        const char* fixed;
        uint8_t stored;
        bool handlerRegistered;
    } cases[] = {{"9", 5, false}, {"3", 3, false}, {"261", 5, false}, {"256", 0, false}, {"0", 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fixed);
        // Drops a handler left by an earlier case, which would otherwise hide a missing or
        // unwanted registration.
        handlers()->clear();
        ClientConfigure c;
        c.loadCustomProfile(
            profile(std::string(R"("kcpDupRulers":{"fixedDup":)") + k.fixed + "," + rulers + "}"));
        EXPECT_EQ(c.fixedDup, k.stored);
        EXPECT_EQ(dupHandler() != nullptr, k.handlerRegistered);
    }
}

TEST_F(CustomProfileTest, RulersRegisterSortedHandler) {
    ClientConfigure c;
    c.loadCustomProfile(profile(R"("kcpDupRulers":{"rulers":[
        {"delayVariance":20,"lostRate":5,"dup":2},
        {"delayVariance":50,"dup":4},
        {"delayVariance":50.5,"lostRate":10,"dup":258},
        {"delayVariance":1,"lostRate":1,"dup":"3"},
        {"delayVariance":60,"lostRate":12,"dup":3}]})"));
    // The size line counts all five array entries, including the two that are then dropped: one
    // lacks lostRate, the other has a string for dup.
    EXPECT_EQ(linesContaining("kcp dup set rules, size:5\n"), 1u);
    // The newline in the search text matters: without it, "dup:2" would also match the line for
    // 258 and the count would be 2.
    EXPECT_EQ(linesContaining("kcp dup set rules, dup:2\n"), 1u);
    EXPECT_EQ(linesContaining("kcp dup set rules, dup:258"), 1u);
    EXPECT_EQ(linesContaining("kcp dup set rules, dup:3\n"), 1u);
    EXPECT_EQ(linesContaining("kcp dup set rules, dup:4\n"), 0u);
    auto handler = dupHandler();
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(handler->rules().size(), 3u);
    // Highest duplication first; 258 keeps only its low byte.
    EXPECT_EQ(handler->rules()[0].dup, 3);
    EXPECT_FLOAT_EQ(handler->rules()[0].delayVariance, 60);
    // The last two rules both have 2, one of them from 258 - 256. The one with delayVariance 20
    // comes before the one with 50.5, as in the input.
    EXPECT_EQ(handler->rules()[1].dup, 2);
    EXPECT_EQ(handler->rules()[2].dup, 2);
    EXPECT_FLOAT_EQ(handler->rules()[2].delayVariance, 50.5f);
}

// A handler is registered as soon as the array has an entry, even if no rule can be used: [7]
// gives a handler without rules, while [] gives none.
TEST_F(CustomProfileTest, RulersWithoutUsableRuleStillRegister) {
    ClientConfigure c;
    c.loadCustomProfile(profile(
        R"("kcpDupRulers":{"rulers":[{"delayVariance":1,"dup":1},{"delayVariance":1,"lostRate":2,"dup":1}]})"));
    // The log still reports 2 although only the second entry has a lostRate and becomes a rule.
    EXPECT_EQ(linesContaining("kcp dup set rules, size:2"), 1u);
    ASSERT_NE(dupHandler(), nullptr);
    EXPECT_EQ(dupHandler()->rules().size(), 1u);

    handlers()->clear();
    c.loadCustomProfile(profile(R"("kcpDupRulers":{"rulers":[7]})"));
    ASSERT_NE(dupHandler(), nullptr);
    EXPECT_TRUE(dupHandler()->rules().empty());

    // Needed for the null check below, since the handler from the previous load would still be
    // found.
    handlers()->clear();
    c.loadCustomProfile(profile(R"("kcpDupRulers":{"rulers":[]})"));
    EXPECT_EQ(dupHandler(), nullptr);
}

TEST_F(CustomProfileTest, LaterSectionReplacesDupHandler) {
    ClientConfigure c;
    c.loadCustomProfile(R"({"custom_profile":{
        "zvproxy_game_config":{"kcpDupRulers":{"rulers":[{"delayVariance":1,"lostRate":1,"dup":2}]}},
        "rpc":{"kcpDupRulers":{"rulers":[{"delayVariance":1,"lostRate":1,"dup":4},{"delayVariance":1,"lostRate":1,"dup":5}]}}}})");
    ASSERT_NE(dupHandler(), nullptr);
    // Two rules, not three: the handler from rpc takes the place of the earlier one under the same
    // name instead of adding to its rules, so the manager also holds a single entry.
    EXPECT_EQ(dupHandler()->rules().size(), 2u);
    EXPECT_EQ(handlers()->size(), 1u);
}

}  // namespace
}  // namespace zvproxy
