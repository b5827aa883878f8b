/*
 * Feeds JSON texts to the divert appliers and checks what they leave in the shared
 * ClientConfigure, which is their output in most tests here. The fixture copies some settings,
 * resets the object before each test and puts the copied ones back afterwards. Within a test the
 * order of calls matters, since several appliers depend on values left by an earlier one, such as
 * the mode or the exclusive flag. The CDN merge rewrites its text argument instead, and the
 * operations walk also calls a target object, replaced here by one that records the calls.
 */
#include "daemon/divert/divertAppliers.h"

#include <gtest/gtest.h>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertText.h"

using zvproxy::ClientConfigure;
using zvproxy::Singleton;
namespace appliers = zvproxy::divertAppliers;

namespace {

class DivertAppliers : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = *config();
        config()->resetToDefaults();
    }
    // A setting is put back only if it appears in three places: the members of Saved, its
    // assignment operator and this list. Extend all three together.
    void TearDown() override {
        ClientConfigure* c = config();
        c->divertRpcAddress = saved.divertRpcAddress;
        c->divertRpcPort = saved.divertRpcPort;
        c->mmdbPath = saved.mmdbPath;
        c->isExclusiveNode = saved.isExclusiveNode;
        c->mode = saved.mode;
        c->mobileCdn = saved.mobileCdn;
        c->haProxyNodes = saved.haProxyNodes;
    }
    static ClientConfigure* config() { return Singleton<ClientConfigure>::instance(); }
    struct Saved {
        std::string divertRpcAddress;
        uint32_t divertRpcPort = 0;
        std::string mmdbPath;
        bool isExclusiveNode = false;
        uint32_t mode = 0;
        std::string mobileCdn;
        std::vector<zvproxy::HaProxyNode> haProxyNodes;
        // Assigning from the configuration lets SetUp take the copy in one statement, which must
        // come before the reset or the defaults would be saved instead.
        Saved& operator=(const ClientConfigure& c) {
            divertRpcAddress = c.divertRpcAddress;
            divertRpcPort = c.divertRpcPort;
            mmdbPath = c.mmdbPath;
            isExclusiveNode = c.isExclusiveNode;
            mode = c.mode;
            mobileCdn = c.mobileCdn;
            haProxyNodes = c.haProxyNodes;
            return *this;
        }
    } saved;
};

TEST_F(DivertAppliers, DivertRpcAndPaths) {
    // The port is a string, so the whole entry is refused: even the valid address isn't stored.
    appliers::getDivertRpcInfo(R"({"divertRpc": {"address": "127.0.0.1", "port": "9"}})");
    EXPECT_EQ(config()->divertRpcAddress, "");
    EXPECT_EQ(config()->divertRpcPort, 0u);
    // The byte order mark sits in an ordinary literal because a raw string would keep the escapes
    // as plain characters. The applier has to skip it and still read the document.
    appliers::getDivertRpcInfo(
        "\xEF\xBB\xBF"
        R"({"divertRpc": {"address": "127.0.0.1", "port": 9050}})");
    EXPECT_EQ(config()->divertRpcAddress, "127.0.0.1");
    EXPECT_EQ(config()->divertRpcPort, 9050u);
    appliers::getGeoDataPaths(R"({"mmdbPath": 5})");
    EXPECT_EQ(config()->mmdbPath, "");
    appliers::getGeoDataPaths(R"({"mmdbPath": "/var/lib/x/geo.mmdb"})");
    EXPECT_EQ(config()->mmdbPath, "/var/lib/x/geo.mmdb");
}

TEST_F(DivertAppliers, Cn2Addresses) {
    // The chosen server is "B", the first address that isn't empty, and not the "A" that comes
    // with cn2Check 0. The set keeps the empty entry and folds the second "B".
    appliers::getCn2Info(R"({"cn2": {"server": {"cn2Check": 0, "server_addr": "A", "cn2DnCheck": 1,
        "download_server_addr": "D", "cn2Addrs": ["", "B", "C", "B"], "bgpAddrs": ["X"]}}})");
    EXPECT_EQ(config()->cn2ServerAddress, "B");
    EXPECT_EQ(config()->cn2Addrs, (std::set<std::string>{"", "B", "C"}));
    EXPECT_EQ(config()->bgpAddrs, (std::set<std::string>{"X"}));
    EXPECT_EQ(config()->cn2DownloadServerAddress, "D");
    // A new document replaces the old result: with no cn2Addrs the choice falls to the first of
    // bgpAddrs, and the absent download address clears the earlier "D".
    appliers::getCn2Info(R"({"cn2": {"server": {"cn2Addrs": [], "bgpAddrs": ["X"]}}})");
    EXPECT_EQ(config()->cn2ServerAddress, "X");
    EXPECT_TRUE(config()->cn2Addrs.empty());
    EXPECT_EQ(config()->cn2DownloadServerAddress, "");
}

TEST_F(DivertAppliers, ExclusiveHaProxyLocalAndAreas) {
    // The flag must be a JSON boolean, so the number 1 doesn't set it.
    appliers::getExclusiveInfo(R"({"isExclusiveNode": 1})");
    EXPECT_FALSE(config()->isExclusiveNode);
    // The entry that isn't a string is skipped, and the missing port list and tag become 2080 and
    // "hap".
    appliers::getHaProxyInfo(R"({"haProxy": {"hapAddress": ["A", 5, "B"]}})");
    ASSERT_EQ(config()->haProxyNodes.size(), 1u);
    EXPECT_EQ(config()->haProxyNodes[0], (zvproxy::HaProxyNode{{"A", "B"}, {2080}, "hap"}));
    appliers::getExclusiveInfo(R"({"isExclusiveNode": true})");
    EXPECT_TRUE(config()->isExclusiveNode);
    // The exclusive flag is now set, so hapAddress no longer counts and the earlier node stays.
    // The next call uses exclusiveHapAddress, where lists that are present but empty do replace
    // the old ones, without the default port.
    appliers::getHaProxyInfo(R"({"haProxy": {"hapAddress": ["C"]}})");
    EXPECT_EQ(config()->haProxyNodes[0].addresses, (std::vector<std::string>{"A", "B"})) << "kept";
    appliers::getHaProxyInfo(R"({"haProxy": {"exclusiveHapAddress": [], "hapPort": [], "outTag": "hx"}})");
    EXPECT_EQ(config()->haProxyNodes[0], (zvproxy::HaProxyNode{{}, {}, "hx"}));

    config()->mode = 7;
    config()->localAddress = "keep";
    appliers::getLocalDivertInfo(
        R"({"local": {"server": {"localaddress": "192.168.1.9", "localdnsservers": ["10.10.10.1", "192.168.1.1"]}}})");
    EXPECT_EQ(config()->localAddress, "keep");
    EXPECT_EQ(config()->localDnsServers, (std::vector<std::string>{"192.168.1.1"}));
    config()->mode = 10;
    appliers::getLocalDivertInfo(R"({"local": {"server": {"localaddress": "192.168.1.9"}}})");
    EXPECT_EQ(config()->localAddress, "192.168.1.9");
    EXPECT_TRUE(config()->localDnsServers.empty());

    // The port is cut to 16 bits, 70001 - 65536 = 4465, and the entry without a port is left out.
    appliers::getAreaServerInfo(
        R"({"areaServerAddress": [{"address": "h", "area": "eu", "port": 70001}, {"address": "x", "area": "us"}]})");
    ASSERT_EQ(config()->areaServers.size(), 1u);
    EXPECT_EQ(config()->areaServers[0], (zvproxy::AreaServer{"h", "eu", 4465}));
}

TEST_F(DivertAppliers, NatOpenPortsStopAtTheFirstMissingList) {
    // Port 0 is skipped and 500 is stored. The missing srcPort of "plat" then ends the walk, so
    // the 600 of "game" is never reached, but the one stored port is enough to mark the feature as
    // configured.
    appliers::getNatOpenPortInfo(
        R"({"divert": {"natOpenPort": {"plat": {"dstPort": [0, 500]}, "game": {"dstPort": [600]}}}})");
    EXPECT_TRUE(config()->natOpenConfigured);
    EXPECT_EQ(config()->natOpenDstPorts, (std::set<uint32_t>{500}));
    config()->natOpenDstPorts.clear();
    config()->natOpenConfigured = false;
    // Here no list is missing, but they are empty or hold just 0, so nothing is stored and the
    // flag stays false.
    appliers::getNatOpenPortInfo(
        R"({"divert": {"natOpenPort": {"plat": {"dstPort": [], "srcPort": []}, "game": {"dstPort": [0], "srcPort": [0]}}}})");
    EXPECT_FALSE(config()->natOpenConfigured);
}

TEST_F(DivertAppliers, MobileCdnMerge) {
    std::string untouched = "{ \"a\" : 1 }";
    // With nothing to merge the text must come back byte for byte, spaces included, and not be
    // written out again in compact form.
    config()->mobileCdn.clear();
    appliers::getDnsCacheInfo(untouched);
    EXPECT_EQ(untouched, "{ \"a\" : 1 }");

    config()->mobileCdn =
        R"({"dnsResponseReplace":[{"domain":"B","ip":"3"},{"domain":"C","ip":"4"},{"domain":"C","ip":"5"}],)"
        R"("dnsCache":[{"domainName":"E","localIp":["","1.1.1.1","2.2.2.2"]}]})";
    std::string merged =
        R"({ "x": 1, "dnsResponseReplace": [{"domain": "A", "ip": "1"}, {"domain": "B", "ip": "2"}, {"domain": "B", "ip": "9"}],
           "dnsCache": [{"domainName": "E", "localIp": ["9.9.9.9"]}] })";
    // "B" takes ip 3 in its first entry only, so the second keeps 9. "C" isn't in the document and
    // is added once, with its last value, 5. The localIp list of "E" is replaced, minus the empty
    // address.
    appliers::getDnsCacheInfo(merged);
    EXPECT_EQ(
        merged,
        R"({"x":1,"dnsResponseReplace":[{"domain":"A","ip":"1"},{"domain":"B","ip":"3"},{"domain":"B","ip":"9"},)"
        R"({"domain":"C","ip":"5"}],"dnsCache":[{"domainName":"E","localIp":["1.1.1.1","2.2.2.2"]}]})");

    // Without lists of its own the document takes the CDN's lists as they are, so both "C" entries
    // and the empty address remain, unlike in the merge above.
    std::string empty = "{}";
    appliers::getDnsCacheInfo(empty);
    EXPECT_EQ(
        empty,
        R"({"dnsResponseReplace":[{"domain":"B","ip":"3"},{"domain":"C","ip":"4"},{"domain":"C","ip":"5"}],)"
        R"("dnsCache":[{"domainName":"E","localIp":["","1.1.1.1","2.2.2.2"]}]})");
    // Text that can't be parsed is also overwritten: it comes back as the JSON text null.
    std::string broken = "not json";
    appliers::getDnsCacheInfo(broken);
    EXPECT_EQ(broken, "null");
}

// Keeps the order of the calls and not their texts, which is enough to see which operations ran
// and where the walk ended.
class RecordingTarget : public zvproxy::ProcessingOperationsTarget {
  public:
    bool applyDivertOptions(const std::string& text) override {
        calls.push_back("divert");
        (void)text;
        return true;
    }
    void closeRemotePorts(const std::string& text) override {
        calls.push_back("close");
        (void)text;
    }
    std::vector<std::string> calls;
};

TEST_F(DivertAppliers, ProcessingOperations) {
    RecordingTarget target;
    // Type names are case-sensitive, so "Divert" is passed over. The walk ends after "divert", so
    // the last closeSessions adds no second "close".
    zvproxy::setConfigProcessing(R"({"operations": [{"type": "closeSessions", "value": {}},
        {"type": "Divert", "value": {}}, {"type": "divert", "value": {}}, {"type": "closeSessions", "value": {}}]})",
                                 &target);
    EXPECT_EQ(target.calls, (std::vector<std::string>{"close", "divert"}));
    config()->gameStartPorts.clear();
    // The first startDetection has no isGameMatchRule, so it is skipped and "cd" wins over "ab".
    // The string "600" is dropped from the ports, while 0 is kept here.
    zvproxy::setConfigProcessing(R"({"operations": [
        {"type": "startDetection", "value": {"gameStartMatchRule": "ab", "destPorts": [1]}},
        {"type": "startDetection", "value": {"gameStartMatchRule": "cd", "isGameMatchRule": "ef", "destPorts": [500, "600", 0]}},
        {"type": "closeSessions", "value": {}}]})",
                                 &target);
    EXPECT_EQ(config()->gameStartMatchRule, "cd");
    EXPECT_EQ(config()->isGameMatchRule, "ef");
    EXPECT_EQ(config()->gameStartPorts, (std::set<uint32_t>{0, 500}));
    EXPECT_EQ(target.calls.size(), 2u) << "the walk ends at a complete startDetection";
}

TEST(DivertText, DocumentsAreDescribedWithoutTheirValues) {
    std::string text = R"({"cn2": {"server": {"username": "u", "password": "secret-pass"}},
        "operations": [{"type": "divert", "value": {"destIp": "1.2.3.4"}}]})";
    // The description must leave out values such as passwords and addresses, yet still name the
    // type of each operation.
    std::string described = zvproxy::describeDocument(text);
    EXPECT_EQ(described.find("secret-pass"), std::string::npos);
    EXPECT_EQ(described.find("1.2.3.4"), std::string::npos);
    EXPECT_NE(described.find("divert"), std::string::npos);
}

}  // namespace
