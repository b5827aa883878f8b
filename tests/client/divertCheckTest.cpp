/*
 * Runs the divert configuration checks on JSON documents and compares both the verdict and the
 * logged lines with expected values. Most cases come from tables: a complete document is built in
 * the older or the newer layout, a row's edits are applied to it, and the result goes through the
 * checks while a LogCapture collects what they log. Since the unedited documents pass, a refusal
 * can be traced to the row's own edits. Start documents run through three checks in a fixed order,
 * while process requests go to an add check and a delete check whose verdicts can differ for the
 * same text. The tests share nothing but constants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/client/configCheck.h"
#include "tests/client/logCapture.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::LogCapture;
using testing::without;
using testing::withValue;

// The cn2 block as the app builds it, and the local block the daemon adds
// once the engine is connected.
const char* const kCn2 =
    R"({"server": {"cn2Check": 0, "cn2DnCheck": 0, "username": "abcde", "password": "246810",
    "server_addr": "192.0.2.1", "download_server_addr": "192.0.2.2", "portList": [], "cn2Addrs": [],
    "cn2DownloadAddrs": [], "bgpAddrs": []}})";
// The mark of 0 is the lowest value the rows try that passes; LocalMarkNegative has -1 refused. A
// handle can replace the server block: {"handle": 5} alone passes, yet a handle of -1 is refused
// even with this server block beside it. The cn2 block follows the same pattern with its own
// handle.
const char* const kLocal =
    R"({"server": {"localaddress": "192.0.2.20", "mark": 0, "localdnsservers": ["192.0.2.53"]}})";
// One rule entry of the older layout, with its five arrays. An entry that is not an object at all
// is reported as lacking the local array, so local is the first of the five to be looked up.
const char* const kRule =
    R"({"local": [], "tunnel": ["tunnel"], "cn2": [], "cn2_download": [], "block": []})";

// Puts one copy of the rule into each of the three lists, so that index 0 exists for pointers such
// as /divert/route/0/cn2 and an edit there leaves the other two copies intact.
std::string olderLayout() {
    std::string r = kRule;
    return R"({"divert": {"domain_name": {"domain_name_parse": [)" + r + R"(], "domain_name_data": [)" + r +
           R"(]}, "route": [)" + r + R"(]}, "cn2": )" + kCn2 + R"(, "local": )" + kLocal + "}";
}

// The order of the two servers matters to the rows: entry 0 has only domains and entry 1 only
// geosite. Removing domains from entry 0 therefore leaves an entry with neither, and a null
// geosite in entry 1 tests a wrong type with no domains beside it.
std::string newerLayout() {
    return std::string(R"({"divert": {"apiVersion": "2",
        "dns": {"servers": [{"outTag": "tunnel", "domains": ["game.example"]}, {"outTag": "local", "geosite": ["cn"]}],
                "defaultOutTag": "local"},
        "routing": {"defaultOutTag": "local", "rules": [{"outTag": "tunnel", "ip": ["203.0.113.0/24"]}]},
        "tuple": [], "natOpenPort": {}}, "cn2": )") +
           kCn2 + R"(, "local": )" + kLocal + "}";
}

// What the divert start runs, in its order, stopping at the first false.
bool divertStart(const std::string& text) {
    // Because && short-circuits, a document with several faults logs only those of the first
    // failing check: WithoutBoth expects the cn2 line and no local line. The argument true skips
    // the product_line requirement; kCn2 has no product_line, so with false even the unedited
    // documents would be refused.
    return checkVpnDivertConfig(text) && checkCn2DivertConfig(text, true) && checkLocalDivertConfig(text);
}

// One change to a document, made by path, so that a row states only what differs from the complete
// text.
struct Edit {
    // Slash-separated path from the document root, where a number is an array index. A path with a
    // value may name a key that does not exist yet, which is then added, as with
    // /divert/apiVersion in the older layout.
    const char* pointer;
    const char* value;  // nullptr: removed
};

struct Row {
    const char* name;
    // Picks the starting document: true for newerLayout, false for olderLayout. The pointers in
    // edits have to fit that layout.
    bool newer;
    std::vector<Edit> edits;
    bool accepted;
    // Compared whole and in order, so it must be empty for an accepted row, and a change of
    // wording or spacing in a check's message has to be repeated here.
    std::vector<std::string> lines;  // all at error level
};

// Applies the edits in turn, each to the result of the one before, so a later pointer must fit the
// document as already changed. The text is taken by value and the caller's copy stays as it was.
std::string edited(std::string text, const std::vector<Edit>& edits) {
    for (const auto& e : edits) {
        text = e.value ? withValue(text, e.pointer, e.value) : without(text, e.pointer);
    }
    return text;
}

// Closing line of the first check when the content of a layout is refused, after the more specific
// lines. A bad older entry gives three lines: the missing array, the list it sits in, then this
// one. It is not expected when the divert object itself is missing, when a text holds a NUL, or
// when the cn2 or local check refuses.
const char* const kFailed = "check divert config failed";

// Several rows pin how the layout is chosen. An object under domain_name selects the older layout
// even if apiVersion is "2"; an array there does not count, so the newer layout is used. With
// apiVersion as the number 2 and no domain_name, neither layout matches and the line reads "dns
// object", whereas a newer document without its dns section gives the shorter "don't have dns".
// Empty arrays pass in both layouts: the lists must be present but need no entries.
const std::vector<Row> kDivertRows = {

    Row{"OlderComplete", false, {}, true, {}},
    Row{"NewerComplete", true, {}, true, {}},
    Row{"OlderWithoutLocal",
        false,
        {{"/local", nullptr}},
        false,
        {"divert config not have the local object"}},
    Row{"NewerWithoutLocal", true, {{"/local", nullptr}}, false, {"divert config not have the local object"}},
    Row{"OlderWithoutCn2", false, {{"/cn2", nullptr}}, false, {"divert config not have the cn2 object"}},
    Row{"NewerWithoutCn2", true, {{"/cn2", nullptr}}, false, {"divert config not have the cn2 object"}},
    Row{"WithoutBoth",
        true,
        {{"/cn2", nullptr}, {"/local", nullptr}},
        false,
        {"divert config not have the cn2 object"}},
    Row{"NoDivert", true, {{"/divert", nullptr}}, false, {"vpn divert config don't have divert object"}},
    Row{"DivertArray", true, {{"/divert", "[]"}}, false, {"vpn divert config don't have divert object"}},
    Row{"BothLayoutsOlderWins", false, {{"/divert/apiVersion", "\"2\""}}, true, {}},
    Row{"DomainNameArrayFallsToNewer", true, {{"/divert/domain_name", "[]"}}, true, {}},
    Row{"ApiVersionNumber",
        true,
        {{"/divert/apiVersion", "2"}},
        false,
        {"divert config don't have dns object", kFailed}},
    Row{"OlderEmptyArrays",
        false,
        {{"/divert/domain_name/domain_name_parse", "[]"},
         {"/divert/domain_name/domain_name_data", "[]"},
         {"/divert/route", "[]"}},
        true,
        {}},
    Row{"OlderNoParse",
        false,
        {{"/divert/domain_name/domain_name_parse", nullptr}},
        false,
        {"divert config don't have domain name parse object", kFailed}},
    Row{"OlderParseEntryWithoutLocal",
        false,
        {{"/divert/domain_name/domain_name_parse/0/local", nullptr}},
        false,
        {"divert config don't have  local array", "divert config check domain name parse object failed",
         kFailed}},
    Row{"OlderNoData",
        false,
        {{"/divert/domain_name/domain_name_data", "{}"}},
        false,
        {"divert config don't have domain name data object", kFailed}},
    Row{"OlderDataEntryWithoutTunnel",
        false,
        {{"/divert/domain_name/domain_name_data/0/tunnel", "\"x\""}},
        false,
        {"divert config don't have  tunnel array", "divert config check domain name data object failed",
         kFailed}},
    Row{"OlderNoRoute",
        false,
        {{"/divert/route", nullptr}},
        false,
        {"divert config don't have route object", kFailed}},
    Row{"OlderRouteEntryWithoutCn2",
        false,
        {{"/divert/route/0/cn2", nullptr}},
        false,
        {"divert config don't have  cn2 array", "divert config check route object failed", kFailed}},
    Row{"OlderRouteEntryWithoutCn2Download",
        false,
        {{"/divert/route/0/cn2_download", nullptr}},
        false,
        {"divert config don't have cn2_download array", "divert config check route object failed", kFailed}},
    Row{"OlderRouteEntryWithoutBlock",
        false,
        {{"/divert/route/0/block", nullptr}},
        false,
        {"divert config don't have  block array", "divert config check route object failed", kFailed}},
    Row{"OlderRouteEntryNotObject",
        false,
        {{"/divert/route/0", "5"}},
        false,
        {"divert config don't have  local array", "divert config check route object failed", kFailed}},
    Row{"NewerNoDns", true, {{"/divert/dns", nullptr}}, false, {"divert config don't have dns", kFailed}},
    Row{"NewerServersText",
        true,
        {{"/divert/dns/servers", "\"x\""}},
        false,
        {"dns config don't have servers object", kFailed}},
    Row{"NewerServersEmpty", true, {{"/divert/dns/servers", "[]"}}, true, {}},
    Row{"NewerNoDefaultTag",
        true,
        {{"/divert/dns/defaultOutTag", nullptr}},
        false,
        {"dns config don't have default_out_tag object", kFailed}},
    Row{"NewerEntryWithoutTag",
        true,
        {{"/divert/dns/servers/1/outTag", nullptr}},
        false,
        {"dns config don't have out_tag", kFailed}},
    Row{"NewerEntryWithNeither",
        true,
        {{"/divert/dns/servers/0/domains", nullptr}},
        false,
        {"dns config don't have domains or geosite", kFailed}},
    Row{"NewerDomainsText",
        true,
        {{"/divert/dns/servers/0/domains", "\"game.example\""}},
        false,
        {"dns config domains or geosite are illegal", kFailed}},
    Row{"NewerGeositeNull",
        true,
        {{"/divert/dns/servers/1/geosite", "null"}},
        false,
        {"dns config domains or geosite are illegal", kFailed}},
    Row{"NewerNoRouting",
        true,
        {{"/divert/routing", nullptr}},
        false,
        {"divert config don't have routing", kFailed}},
    Row{"NewerRoutingNoDefaultTag",
        true,
        {{"/divert/routing/defaultOutTag", "1"}},
        false,
        {"routing config don't have default_out_tag object", kFailed}},
    Row{"NewerRoutingNoRules",
        true,
        {{"/divert/routing/rules", nullptr}},
        false,
        {"routing config don't have rules object", kFailed}},
    Row{"Cn2HandleOnly", true, {{"/cn2", R"({"handle": 7})"}}, true, {}},
    Row{"Cn2HandleText", true, {{"/cn2/handle", "\"7\""}}, false, {"cn2 config handle is invalied"}},
    Row{"Cn2NoServer",
        true,
        {{"/cn2/server", nullptr}},
        false,
        {"divert config not have the cn2 server object"}},
    Row{"Cn2NoUsername",
        true,
        {{"/cn2/server/username", nullptr}},
        false,
        {"cn2 config username is invalied"}},
    Row{"Cn2ServerAddrNumber",
        true,
        {{"/cn2/server/server_addr", "1"}},
        false,
        {"cn2 config server_addr is invalied"}},
    Row{"Cn2NoDownloadAddr",
        true,
        {{"/cn2/server/download_server_addr", nullptr}},
        false,
        {"cn2 config download_server_addr is invalied"}},
    Row{"Cn2PortListObject",
        true,
        {{"/cn2/server/portList", "{}"}},
        false,
        {"cn2 config portList is invalied"}},
    Row{"Cn2PasswordWithNul",
        true,
        {{"/cn2/server/password", "\"24\\u00006810\""}},
        false,
        {"divert config holds a text with a NUL character"}},
    Row{"LocalHandleOnly", true, {{"/local", R"({"handle": 5})"}}, true, {}},
    Row{"LocalHandleNegative",
        true,
        {{"/local/handle", "-1"}},
        false,
        {"local divert config handle is invalied"}},
    Row{"LocalNoServer",
        true,
        {{"/local/server", nullptr}},
        false,
        {"divert config not have the local  server object"}},
    Row{"LocalAddressNumber",
        true,
        {{"/local/server/localaddress", "1"}},
        false,
        {"local divert config is localaddress invalied"}},
    Row{"LocalDnsText",
        true,
        {{"/local/server/localdnsservers", "\"192.0.2.53\""}},
        false,
        {"local divert config localdnsserver is invalied"}},
    Row{"LocalMarkNegative",
        true,
        {{"/local/server/mark", "-1"}},
        false,
        {"local divert config mark is invalied"}},
    Row{"DivertTextWithNul",
        true,
        {{"/divert/dns/defaultOutTag", "\"lo\\u0000cal\""}},
        false,
        {"divert config holds a text with a NUL character"}}};

TEST(DivertCheck, DocumentsGiveVerdictAndExactLines) {
    for (const Row& row : kDivertRows) {
        // EXPECT failures do not stop the loop, so the trace is what ties a failure to its row.
        SCOPED_TRACE(row.name);
        std::string text = edited(row.newer ? newerLayout() : olderLayout(), row.edits);
        // Created inside the loop, so that each row is compared with its own lines and not with
        // those of earlier rows.
        LogCapture log;
        EXPECT_EQ(divertStart(text), row.accepted);
        EXPECT_EQ(log.texts(), row.lines);
        // Together with the comparison above, this shows that every logged line is at error level:
        // a line at another level would appear in the first list but not in this one.
        EXPECT_EQ(log.texts("error"), row.lines);
    }
}

// Text that does not parse is refused with the same line as a document lacking the check's
// top-level key; there is no separate parse message.
TEST(DivertCheck, NotJsonFailsAtTheFirstKey) {
    LogCapture log;
    EXPECT_FALSE(divertStart("{\"divert\": "));
    EXPECT_FALSE(checkLocalDivertConfig(""));
    EXPECT_FALSE(checkCn2DivertConfig("[", true));
    // One capture spans all three calls, so the lines stand in call order. The first call adds a
    // single line because divertStart stops at its first check.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"vpn divert config don't have divert object",
                                                     "divert config not have the local object",
                                                     "divert config not have the cn2 object"}));
}

TEST(DivertCheck, Cn2ProductLineOnlyWhenAsked) {
    struct Case {
        const char* productLine;  // nullptr: absent
        // Passed as the second argument of checkCn2DivertConfig; true lets a document without
        // product_line through.
        bool skip;
        bool accepted;
    };
    // When the product line is required, an object with a type passes. An absent one, an object
    // with only a version and a plain string are all refused, with the same line.
    const Case cases[] = {{nullptr, true, true},
                          {nullptr, false, false},
                          {R"({"type": 1})", false, true},
                          {R"({"version": "1"})", false, false},
                          {R"("trimbly-mac")", false, false}};
    for (const Case& c : cases) {
        std::string text = newerLayout();
        if (c.productLine) {
            text = withValue(text, "/cn2/product_line", c.productLine);
        }
        LogCapture log;
        EXPECT_EQ(checkCn2DivertConfig(text, c.skip), c.accepted)
            << (c.productLine ? c.productLine : "absent");
        std::vector<std::string> lines;
        if (!c.accepted) {
            lines.push_back("divert config not have the product object");
        }
        EXPECT_EQ(log.texts(), lines);
    }
}

// ---- process-divert requests ----

std::string processRequest(bool newer) {
    // A run of members without enclosing braces, spliced in after the shared fields. The rule
    // lists are empty because these rows concern the request fields and the choice of layout, not
    // the rule entries.
    std::string rules =
        newer ? R"("apiVersion": "2",
        "dns": {"servers": [], "defaultOutTag": "local"},
        "routing": {"defaultOutTag": "local", "rules": []})"
              : R"("domain_name": {"domain_name_parse": [], "domain_name_data": []}, "route": [])";
    // The opening part must end in a comma, as the rules follow directly. The one server_ip entry
    // gives the NUL row an index 0 to replace.
    return R"({"divert": {"game_id": 2048, "server_ip": ["203.0.113.50"], "cn2_ip": [], "cn2_download_ip": [], )" +
           rules + "}}";
}

// One request with two expected outcomes, one for adding and one for deleting.
struct ProcessRow {
    const char* name;
    // Applied to both layouts, so the edits must lead to the same outcome whichever rules the
    // request started with.
    std::vector<Edit> edits;
    bool added;
    std::vector<std::string> addLines;
    bool deleted;
    std::vector<std::string> delLines;
};

// Adding also checks the rules, while deleting looks only at the request fields, so the two layout
// rows fail on add and pass on delete. NoRuleLayout sets domain_name to 1 and apiVersion to the
// number 2, which leaves neither layout recognisable from either starting form. EmptyDomainName
// uses {} instead: being an object, it selects the older layout, which then lacks
// domain_name_parse. Faults in the shared fields, a missing divert object and a NUL give the same
// line on both sides.
const std::vector<ProcessRow> kProcessRows = {
    ProcessRow{"Complete", {}, true, {}, true, {}},
    ProcessRow{"NoRuleLayout",
               {{"/divert/domain_name", "1"}, {"/divert/apiVersion", "2"}},
               false,
               {"divert config don't have dns object", "check divert config failed"},
               true,
               {}},
    ProcessRow{"EmptyDomainName",
               {{"/divert/domain_name", "{}"}, {"/divert/apiVersion", "2"}},
               false,
               {"divert config don't have domain name parse object", "check divert config failed"},
               true,
               {}},
    ProcessRow{"GameIdText",
               {{"/divert/game_id", "\"2048\""}},
               false,
               {"process divert config don't have game id"},
               false,
               {"process divert config don't have game id"}},
    ProcessRow{"GameIdNegative",
               {{"/divert/game_id", "-1"}},
               false,
               {"process divert config don't have game id"},
               false,
               {"process divert config don't have game id"}},
    ProcessRow{"NoServerIp",
               {{"/divert/server_ip", nullptr}},
               false,
               {"process divert config don't have server ip"},
               false,
               {"process divert config don't have server ip"}},
    ProcessRow{"Cn2IpObject",
               {{"/divert/cn2_ip", "{}"}},
               false,
               {"process divert config don't have cn2 ip"},
               false,
               {"process divert config don't have cn2 ip"}},
    ProcessRow{"NoCn2DownloadIp",
               {{"/divert/cn2_download_ip", nullptr}},
               false,
               {"process divert config don't have cn2 download ip"},
               false,
               {"process divert config don't have cn2 download ip"}},
    ProcessRow{"NoDivert",
               {{"/divert", nullptr}},
               false,
               {"vpn divert config don't have divert object"},
               false,
               {"vpn divert config don't have divert object"}},
    ProcessRow{"ServerIpWithNul",
               {{"/divert/server_ip/0", "\"203.0.113.50\\u0000\""}},
               false,
               {"divert config holds a text with a NUL character"},
               false,
               {"divert config holds a text with a NUL character"}}};

TEST(ProcessDivertCheck, AddAndDeleteRequests) {
    for (const ProcessRow& row : kProcessRows) {
        SCOPED_TRACE(row.name);
        for (bool newer : {false, true}) {
            std::string text = edited(processRequest(newer), row.edits);
            {
                // The inner block ends this capture before the delete check starts its own, so the
                // lines of the two calls are not mixed.
                LogCapture log;
                EXPECT_EQ(checkAddProcessDivertConfig(text), row.added) << (newer ? "newer" : "older");
                // Only error lines are compared here, unlike in the divert start rows, so a line
                // at another level would not fail the test.
                EXPECT_EQ(log.texts("error"), row.addLines) << (newer ? "newer" : "older");
            }
            {
                LogCapture log;
                // Runs on the very text the add check was given, so a different verdict comes from
                // the check and not from the request.
                EXPECT_EQ(checkDelProcessDivertConfig(text), row.deleted) << (newer ? "newer" : "older");
                EXPECT_EQ(log.texts("error"), row.delLines) << (newer ? "newer" : "older");
            }
        }
    }
}

}  // namespace
}  // namespace zvproxy
