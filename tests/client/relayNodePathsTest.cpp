/*
 * Checks the readers that turn relay candidates from the start document into a server address, a
 * port list, hop paths and per-area links in ClientConfigure. Small helpers assemble the JSON, one
 * reader runs, and the settings are compared. The main reader may move the server and its ports
 * and logs the node it picked; the area reader follows a different choice rule, logs nothing and
 * leaves both alone. Hop paths are appended, so tests that count them over several cases call
 * SetUp between runs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "tests/client/logCapture.h"
#include "tests/client/settingsView.h"

namespace zvproxy {
namespace {

using testing::LogCapture;
using testing::PathView;
using testing::view;

using Ports = std::vector<uint16_t>;
const Ports kDefaultPorts{2080, 7025, 9999, 2099};

class RelayNodePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        socks5Client::startFromDefaults(*cfg());
        // As the start reader leaves them before the path readers run.
        cfg()->serverAddress = "192.0.2.1";
        socks5Client::setDefaultPortList();
    }
    static ClientConfigure* cfg() { return Singleton<ClientConfigure>::instance(); }

    // delay and path are inserted as raw JSON, which lets a test pass a negative number or a
    // quoted text. An empty delay leaves the key out altogether.
    static std::string candidate(const std::string& server, const std::string& delay,
                                 const std::string& path) {
        std::string c = R"({"server": ")" + server + R"(", "port": 1, )";
        if (!delay.empty()) {
            c += R"("delay": )" + delay + ", ";
        }
        return c + R"("path": )" + path + "}";
    }
    // A path of one hop. Its tcp_port list becomes the server's port list only when ip equals the
    // server in use, so callers vary ip to test that match.
    static std::string selfPath(const std::string& ip, const std::string& tcp) {
        return R"([{"ip": ")" + ip + R"(", "tcp_port": )" + tcp + R"(, "udp_port": [], "proc": "tcp"}])";
    }
    static std::string links(const std::vector<std::string>& candidates) {
        std::string s = R"({"server": {"address": "192.0.2.1", "port": 9999}, "multiLink": [)";
        for (size_t i = 0; i < candidates.size(); ++i) {
            s += (i ? ", " : "") + candidates[i];
        }
        return s + "]}";
    }
};

TEST_F(RelayNodePaths, DefaultPortListReplacesWhateverWasThere) {
    cfg()->serverPorts = {1, 2, 3, 4, 5};
    socks5Client::setDefaultPortList();
    EXPECT_EQ(cfg()->serverPorts, kDefaultPorts);
}

TEST_F(RelayNodePaths, MissingOrNonArrayMultiLinkSetsDefaultList) {
    // The first text names another server, yet the address stays as set up: this reader does not
    // take it from the document.
    for (const char* text : {R"({"server": {"address": "x"}})", R"({"multiLink": {}})", "not json"}) {
        cfg()->serverPorts = {1};
        socks5Client::parseMultiLink(text);
        EXPECT_EQ(cfg()->serverPorts, kDefaultPorts) << text;
        EXPECT_EQ(cfg()->serverAddress, "192.0.2.1") << text;
        EXPECT_TRUE(cfg()->hopPaths.empty()) << text;
    }
}

TEST_F(RelayNodePaths, EmptyMultiLinkChangesNothing) {
    cfg()->serverPorts = {1};
    // An empty array differs from a missing one: the list of one port is kept and not replaced by
    // the defaults.
    socks5Client::parseMultiLink(R"({"multiLink": []})");
    EXPECT_EQ(cfg()->serverPorts, (Ports{1}));
    EXPECT_TRUE(cfg()->hopPaths.empty());
}

TEST_F(RelayNodePaths, LowestDelayWinsAndEarliestAmongEquals) {
    LogCapture log;
    // The third candidate ties with the second at 30 and does not displace it, so only a strictly
    // lower delay wins. The choice affects neither the number nor the order of the recorded paths.
    socks5Client::parseMultiLink(
        links({candidate("198.51.100.1", "80", "[]"), candidate("198.51.100.2", "30", "[]"),
               candidate("198.51.100.3", "30", "[]")}));
    EXPECT_EQ(cfg()->serverAddress, "198.51.100.2");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"use low delay node:198.51.100.2"});
    ASSERT_EQ(cfg()->hopPaths.size(), 3u);
    EXPECT_EQ(cfg()->hopPaths[0].entry.ip(), "198.51.100.1");
    EXPECT_EQ(cfg()->hopPaths[1].entry.ip(), "198.51.100.2");
    EXPECT_EQ(cfg()->hopPaths[2].entry.ip(), "198.51.100.3");
    // A candidate with an empty path is a record with its entry and no hops.
    EXPECT_EQ(cfg()->hopPaths[0].hops.nodes_size(), 0);
}

TEST_F(RelayNodePaths, OnlyUnsignedDelaysTakePartInTheChoice) {
    socks5Client::parseMultiLink(
        links({candidate("198.51.100.1", "", "[]"), candidate("198.51.100.2", "50", "[]")}));
    EXPECT_EQ(cfg()->serverAddress, "198.51.100.2");
    EXPECT_EQ(cfg()->hopPaths[0].entry.ip(), "198.51.100.1");

    // Such delays count as none: the candidate is still recorded as a path but cannot become the
    // server.
    for (const char* delay : {"-5", "12.5", "\"3\""}) {
        SetUp();
        socks5Client::parseMultiLink(links({candidate("198.51.100.1", delay, "[]")}));
        EXPECT_EQ(cfg()->serverAddress, "192.0.2.1") << delay;
        EXPECT_EQ(cfg()->hopPaths.size(), 1u) << delay;
    }
}

TEST_F(RelayNodePaths, ChosenNodeGivesItsOwnPorts) {
    socks5Client::parseMultiLink(
        links({candidate("198.51.100.1", "10", selfPath("198.51.100.1", "[7025, 9999]"))}));
    EXPECT_EQ(cfg()->serverPorts, (Ports{7025, 9999}));
}

TEST_F(RelayNodePaths, WithoutDelaysTheDocumentServerStillGivesPorts) {
    // No delay means no choice, so the address from the set-up stays. The second candidate's hop
    // matches that address and supplies the ports, while 1111 belongs to another node and is
    // ignored.
    socks5Client::parseMultiLink(links({candidate("198.51.100.1", "", selfPath("198.51.100.1", "[1111]")),
                                        candidate("192.0.2.1", "", selfPath("192.0.2.1", "[2222, 3333]"))}));
    EXPECT_EQ(cfg()->serverAddress, "192.0.2.1");
    EXPECT_EQ(cfg()->serverPorts, (Ports{2222, 3333}));
}

TEST_F(RelayNodePaths, PortListIsNeverLeftEmpty) {
    socks5Client::parseMultiLink(links({candidate("198.51.100.1", "10", selfPath("198.51.100.1", "[]"))}));
    EXPECT_EQ(cfg()->serverPorts, kDefaultPorts);
}

TEST_F(RelayNodePaths, PortsOfAnEarlierChoiceDoNotFollowALaterOne) {
    // The first candidate leads with 80 and brings port 4444, then the second wins with 30. Its
    // hop has a foreign ip, so 5555 does not count as its own port; 4444 must go as well, which
    // leaves the default list.
    socks5Client::parseMultiLink(links({candidate("198.51.100.1", "80", selfPath("198.51.100.1", "[4444]")),
                                        candidate("198.51.100.2", "30", selfPath("192.0.2.200", "[5555]"))}));
    EXPECT_EQ(cfg()->serverAddress, "198.51.100.2");
    EXPECT_EQ(cfg()->serverPorts, kDefaultPorts);
}

TEST_F(RelayNodePaths, HopIndexesAreNeverDuplicated) {
    // Of the five elements two become hops. The first has no tcp_port key, the third no ip and the
    // fourth is not an object. An empty tcp_port array is accepted and gives port 0, otherwise the
    // first port is used. Ids count the hops that were kept, so the second and fifth elements get
    // 1 and 2.
    const char* path = R"([{"ip": "192.0.2.10", "udp_port": [7001]},
                           {"ip": "192.0.2.11", "tcp_port": [2080, 3080], "udp_port": [7002]},
                           {"tcp_port": [1]},
                           "not an object",
                           {"ip": "192.0.2.12", "tcp_port": []}])";
    socks5Client::parseMultiLink(links({candidate("198.51.100.1", "10", path)}));
    ASSERT_EQ(cfg()->hopPaths.size(), 1u);
    EXPECT_EQ(view(cfg()->hopPaths[0]), (PathView{"198.51.100.1:0 proto=0 id=1 tcp=[] udp=[]",
                                                  {"192.0.2.11:2080 proto=1 id=1 tcp=[2080,3080] udp=[7002]",
                                                   "192.0.2.12:0 proto=1 id=2 tcp=[] udp=[]"}}));
}

TEST_F(RelayNodePaths, AreaChoiceRules) {
    struct Case {
        const char* name;
        std::vector<std::string> delays;  // "" for none
        std::string chosen;
    };
    // A candidate without a delay takes over the server but leaves the minimum as it was. With 10,
    // none, 20 the first sets the minimum to 10, the second takes over, and 20 is not below 10, so
    // the second stays. With 10, none, 5 the last one wins because 5 is below 10.
    const Case cases[] = {
        {"LowestWins", {"10", "", "5"}, "198.51.100.3"},
        {"NoDelayTakesOverButKeepsMinimum", {"10", "", "20"}, "198.51.100.2"},
        {"NoDelaysLastWins", {"", ""}, "198.51.100.2"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::string area = R"({"multiAreaLinks": [{"area": "jp", "multiLink": [)";
        for (size_t i = 0; i < c.delays.size(); ++i) {
            std::string server = "198.51.100." + std::to_string(i + 1);
            area += (i ? ", " : "") + candidate(server, c.delays[i], selfPath(server, "[2080]"));
        }
        area += "]}]}";
        LogCapture log;
        socks5Client::parseMultiAreaLinks(area);
        ASSERT_EQ(cfg()->areaLinks.size(), 1u) << c.name;
        EXPECT_EQ(cfg()->areaLinks[0].server, c.chosen) << c.name;
        EXPECT_EQ(cfg()->areaLinks[0].hopPath.size(), c.delays.size()) << c.name;
        // The area readers touch neither the main server nor its ports.
        EXPECT_EQ(cfg()->serverAddress, "192.0.2.1") << c.name;
        EXPECT_EQ(cfg()->serverPorts, kDefaultPorts) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

TEST_F(RelayNodePaths, AreaElementsThatAreKeptOrSkipped) {
    // An element needs a text as area and an array as multiLink, which rules out the second and
    // third. An empty array is enough to be kept, and the two jp elements stay separate, in
    // document order.
    socks5Client::parseMultiAreaLinks(R"({"multiAreaLinks": [
        {"area": "jp", "multiLink": []},
        {"area": 7, "multiLink": []},
        {"area": "kr"},
        {"area": "jp", "multiLink": [{"server": "198.51.100.9", "path": [
            {"ip": "198.51.100.9", "tcp_port": [2080, 70000, 0, "x"], "udp_port": [7000, -1]}]}]}]})");
    ASSERT_EQ(cfg()->areaLinks.size(), 2u);
    EXPECT_EQ(cfg()->areaLinks[0].area, "jp");
    EXPECT_EQ(cfg()->areaLinks[0].server, "");
    EXPECT_TRUE(cfg()->areaLinks[0].hopPath.empty());
    EXPECT_EQ(cfg()->areaLinks[1].area, "jp");
    EXPECT_EQ(cfg()->areaLinks[1].server, "198.51.100.9");
    // Of the tcp ports only 2080 remains, since 0 is dropped too; a bad port does not cost the hop
    // its place.
    ASSERT_EQ(cfg()->areaLinks[1].hopPath.size(), 1u);
    // Ports that would not fit 16 bits (or are not numbers) are left out.
    EXPECT_EQ(view(cfg()->areaLinks[1].hopPath[0]).hops,
              std::vector<std::string>{"198.51.100.9:2080 proto=1 id=1 tcp=[2080] udp=[7000]"});
}

TEST_F(RelayNodePaths, TablesOnlyGrowWithinAStart) {
    std::string text = links({candidate("198.51.100.1", "10", "[]")});
    socks5Client::parseMultiLink(text);
    // The same text adds a second record instead of replacing the first. startFromDefaults, called
    // in SetUp, is what empties the table.
    socks5Client::parseMultiLink(text);
    EXPECT_EQ(cfg()->hopPaths.size(), 2u);
}

TEST_F(RelayNodePaths, NetworkDetectionText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The value is written back as compact JSON whatever its type, with keys in document order (b
    // before a). The escaped é comes out as the UTF-8 bytes C3 A9, while the line feed stays
    // escaped. A missing value becomes null.
    const Case cases[] = {
        {R"({"server": {"address": "192.0.2.1"}, "multiNetLink": {"b": 1, "a": [true, {"c": "\u00e9\n"}], "d": 0.1}})",
         "{\"nodeAddress\":\"192.0.2.1\",\"multiNetLink\":{\"b\":1,\"a\":[true,{\"c\":\"\xC3\xA9\\n\"}],"
         "\"d\":0.1}}"},
        {R"({"server": {"address": "192.0.2.1"}})", R"({"nodeAddress":"192.0.2.1","multiNetLink":null})"},
        {R"({"server": {"address": "192.0.2.1"}, "multiNetLink": "off"})",
         R"({"nodeAddress":"192.0.2.1","multiNetLink":"off"})"},
    };
    for (const Case& c : cases) {
        // Proves that the text is replaced in each case, including the one without multiNetLink.
        cfg()->networkDetectionConfig = "old";
        socks5Client::parseMultiNetLink(c.text);
        EXPECT_EQ(cfg()->networkDetectionConfig, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace zvproxy
