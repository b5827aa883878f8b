/*
 * These tests load routing documents into a PacketFilter, push hand-built DNS datagrams and
 * five-tuples through it, and compare the outTag that comes back. Addresses found in a DNS answer
 * feed later flow decisions, so the order of calls within a test matters. Settings live in one
 * process-wide ClientConfigure object, which the fixture resets before each test; whatever a load
 * depends on has to be set there first. A load deletes the category file it has read, so a
 * document naming one serves a single load.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertAppliers.h"
#include "daemon/divert/dnsManager.h"
#include "daemon/divert/packetFilter.h"
#include "daemon/divert/quintupleRouteManager.h"
#include "daemon/divert/routeManager.h"
#include "daemon/icmp/delayCamouflageRuler.h"
#include "daemon/proto/routercommon.pb.h"
#include "tests/divert/dnsBuilder.h"
#include "tests/divert/testSupport.h"
#include "tests/session/logLines.h"

using divertTest::Dns;
using zvproxy::ClientConfigure;
using zvproxy::EndPointAdapter;
using zvproxy::PacketFilter;
using zvproxy::Singleton;

namespace {

ClientConfigure* config() {
    return Singleton<ClientConfigure>::instance();
}

std::shared_ptr<EndPointAdapter> endpoint(const char* address, uint16_t port, uint8_t protocol) {
    return std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4(address), port, protocol, "", 0,
                                             0);
}

// A category file with two categories: "games" and "ads".
std::string categoryFile() {
    // The three kinds match differently: the RootDomain entry covers play.example and
    // x.play.example, the Full entry covers exact.example but not a.exact.example, and the Plain
    // entry sits in a category that no rule refers to, so tracker.example still gets the default.
    routercommon::GeoSiteList list;
    routercommon::GeoSite* games = list.add_sites();
    games->set_country_code("games");
    routercommon::Domain* d = games->add_domains();
    d->set_kind(routercommon::Domain::RootDomain);
    d->set_value("play.example");
    d = games->add_domains();
    d->set_kind(routercommon::Domain::Full);
    d->set_value("exact.example");
    routercommon::GeoSite* ads = list.add_sites();
    ads->set_country_code("ads");
    d = ads->add_domains();
    d->set_kind(routercommon::Domain::Plain);
    d->set_value("tracker");
    return list.SerializeAsString();
}

const char* kNewerLayout = R"({
 "divert": {
  "apiVersion": "2",
  "dns": {
   "servers": [
    {"outTag": "local", "domains": ["lan.example", "Mixed.Example", 7]},
    {"outTag": "cn2", "domains": ["fast.example"], "geosite": ["games"]},
    {"outTag": "tunnel", "domains": ["fast.example"]},
    {"domains": ["nothing.example"]}
   ],
   "defaultOutTag": "tunnel",
   "hosts": [{"domain": "pinned.example", "ip": "10.9.9.9"}, {"domain": "pinned.example", "ip": "10.8.8.8"}]
  },
  "routing": {
   "rules": [
    {"outTag": "local", "ip": ["192.168.0.0/16", "10.0.0.0/8"], "domain": ["lan.example"]},
    {"outTag": "cn2", "ip": ["10.1.0.0/16", "10.0.0.0/16"]},
    {"outTag": "block", "ip": ["203.0.113.7"]},
    {"outTag": "block", "ip": ["1.1.1.1", "1.1.1.2", "1.1.1.2x", "1.1.1.3"]},
    {"outTag": "hap", "geoip": ["JP"]},
    {"outTag": "cn2_download", "ip": ["198.51.100.0/24"]},
    {"outTag": "cn2", "ip": ["3.3.3", "7.7.7.7"]},
    {"outTag": "cn2", "geosite": ["games"]}
   ],
   "defaultOutTag": "local"
  },
  "tuple": [
   {"outTag": "tunnel", "protocol": 17, "destPort": 27015},
   {"outTag": "cn2_download", "protocol": 6, "destPort": 443, "destIp": "198.51.100.9"},
   {"outTag": "hap", "protocol": 17, "destPort": 27015, "srcIp": "10.10.10.2"},
   {"outTag": "cn2", "protocol": 6, "destDomain": "Game.Example", "destPort": 7000},
   {"outTag": "wrong", "protocol": 6, "srcIp": "1.2.3"}
  ],
  "protocol": {"icmp": [{"rulerName": "delayCamouflage", "rulers": [
    {"ip": ["198.18.0.0/16"], "delay": "50-30"}, {"ip": ["203.0.113.0/24"], "delay": "100"}]}]},
  "natOpenPort": {"plat": {"dstPort": [0, 500], "srcPort": [600]}, "game": {"dstPort": [3074], "srcPort": []}}
 },
 "clientDivert": {"ip": [{"outTag": "block", "ip": ["172.16.5.5", "172.16.5.5", "172.17.0.0:255.255.0.0"]}]},
 "dnsResponseReplace": [{"domain": "pinned.example", "ip": "10.7.7.7"}, {"domain": "Replace.Example", "ip": "10.6.6.6"}],
 "dnsCache": [{"domainName": "localhost", "localIp": ["192.0.2.50"]}],
 "geositePath": "@GEOSITE@"
})";

const char* kOlderLayout = R"({
 "divert": {
  "domain_name": {
   "domain_name_parse": [
    {"local": ["one.example"], "tunnel": [], "cn2": ["fast.example"], "cn2_download": [], "block": ["ads.example"], "default": "cn2"},
    {"local": [], "tunnel": ["one.example"], "cn2": [], "cn2_download": [], "block": []}
   ],
   "domain_name_data": [{"local": ["data.example"], "tunnel": [], "cn2": [], "cn2_download": [], "block": []}]
  },
  "route": [
   {"local": ["192.168.0.0/16"], "tunnel": ["8.8.8.8"], "cn2": ["10.20.0.0:255.255.0.0"], "cn2_download": [],
    "block": ["203.0.113.9"], "default": "local",
    "tuple": [{"outTag": "block", "protocol": 17, "destPort": 3478}]}
  ],
  "dns": {"hosts": [{"domain": "old.example", "ip": "10.5.5.5"}]}
 }
})";

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains from itself is
    // not expanded again. from must not be empty, since an empty string is found at every position
    // and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string queryTag(PacketFilter& filter, const std::string& name) {
    std::vector<uint8_t> d = Dns(false, 1, 0).question(name).bytes();
    return filter.filterDnsPacket(d);
}

// A response for name with the given addresses; returns the outTag and
// leaves the (possibly rewritten) datagram in out.
std::string respond(PacketFilter& filter, const std::string& name, const std::vector<const char*>& addresses,
                    std::vector<uint8_t>* out = nullptr) {
    Dns dns(true, 1, static_cast<uint16_t>(addresses.size()));
    dns.question(name);
    for (const char* a : addresses) {
        // Offset 12 is the first byte after the fixed DNS header, where the question name starts,
        // so each record refers back to that name by a compression pointer instead of repeating
        // it.
        dns.pointer(12).a(a);
    }
    std::vector<uint8_t> d = dns.bytes();
    std::string tag = filter.filterDnsPacket(d);
    if (out != nullptr) {
        *out = d;
    }
    return tag;
}

std::string flowTag(PacketFilter& filter, const char* src, const char* dst, uint16_t port, uint8_t protocol) {
    // Held in a variable because routeForFlow reports its choice twice, as the return value and as
    // the type stored on the destination, and both are compared.
    auto destination = endpoint(dst, port, protocol);
    std::string tag = filter.routeForFlow(endpoint(src, 5000, protocol), destination);
    EXPECT_EQ(destination->getType(), tag) << "the destination carries the chosen outTag";
    return tag;
}

class DivertDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        config()->mode = 0;
        config()->isExclusiveNode = false;
        config()->cn2DownloadActive = false;
        config()->mmdbPath.clear();
        config()->divertRpcAddress.clear();
        config()->divertRpcPort = 0;
    }
    // Places the database inside the staging directory, because the loader refuses a path outside
    // it. Call it once per test: copy_file throws when the target already exists.
    std::string stageMmdb() {
        std::string path = staging.file("locations.mmdb");
        std::filesystem::copy_file(DIVERT_TEST_MMDB, path);
        return path;
    }
    std::string newerDocument() {
        return replaceAll(kNewerLayout, "@GEOSITE@", staging.write("geosite.dat", categoryFile()));
    }

    divertTest::StagingDir staging;
    divertTest::SettingsGuard guard;
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
};

TEST_F(DivertDocument, NewerLayoutDecidesFlowsAndNames) {
    std::string text = newerDocument();
    zvproxy::divertAppliers::getGeoDataPaths(R"({"mmdbPath": ")" + stageMmdb() + R"("})");
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(text));
    EXPECT_FALSE(std::filesystem::exists(staging.file("geosite.dat")))
        << "the category file is gone once read";

    struct NameCase {
        const char* name;
        bool query;
        const char* tag;
    };
    // A domain entry covers its subdomains too, as sub.lan.example shows, and letter case is
    // ignored. nothing.example belongs to a server without an outTag and gets the default tunnel,
    // like a name that no entry mentions.
    const NameCase names[] = {
        {"lan.example", true, "local"},      {"sub.lan.example", true, "local"},
        {"MIXED.example", true, "local"},    {"fast.example", true, "tunnel"},
        {"play.example", true, "cn2"},       {"x.play.example", true, "cn2"},
        {"exact.example", true, "cn2"},      {"a.exact.example", true, "tunnel"},
        {"tracker.example", true, "tunnel"}, {"unknown.example", true, "tunnel"},
        {"nothing.example", true, "tunnel"}, {"lan.example", false, "local"},
        {"play.example", false, "cn2"},      {"unknown.example", false, "tunnel"},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(std::string(c.name) + (c.query ? " query" : " response"));
        EXPECT_EQ(c.query ? queryTag(filter, c.name) : respond(filter, c.name, {}), c.tag);
    }

    struct FlowCase {
        const char* src;
        const char* dst;
        uint16_t port;
        uint8_t protocol;
        const char* tag;
    };
    const FlowCase flows[] = {
        {"10.10.10.3", "9.9.9.9", 27015, 17, "tunnel"},
        // The cache of the first flow must not decide a flow from another source.
        {"10.10.10.2", "9.9.9.9", 27015, 17, "hap"},
        {"10.10.10.2", "9.9.9.9", 27015, 6, "local"},
        {"10.10.10.2", "198.51.100.9", 443, 6, "cn2_download"},
        {"10.10.10.2", "198.51.100.10", 80, 6, "local"},
        {"10.10.10.2", "10.0.3.4", 80, 6, "cn2"},
        {"10.10.10.2", "10.2.0.1", 80, 6, "local"},
        {"10.10.10.2", "10.1.2.3", 80, 6, "cn2"},
        {"10.10.10.2", "192.168.1.1", 80, 6, "local"},
        {"10.10.10.2", "203.0.113.7", 80, 6, "block"},
        {"10.10.10.2", "1.1.1.1", 80, 6, "block"},
        {"10.10.10.2", "1.1.1.2", 80, 6, "block"},
        {"10.10.10.2", "1.1.1.3", 80, 6, "local"},
        {"10.10.10.2", "7.7.7.7", 80, 6, "local"},
        {"10.10.10.2", "198.18.5.5", 80, 6, "hap"},
        {"10.10.10.2", "198.19.1.5", 80, 6, "local"},
        {"10.10.10.2", "203.0.113.8", 80, 6, "local"},
        {"10.10.10.2", "172.16.5.5", 80, 6, "block"},
        {"10.10.10.2", "172.17.3.3", 80, 6, "block"},
        {"10.10.10.2", "10.10.10.9", 80, 6, "tunnel"},
        {"10.10.10.2", "8.8.4.4", 80, 6, "local"},
    };
    // All rows run through one filter in table order, so each is also tested against whatever the
    // rows before it left in the cache.
    for (const FlowCase& c : flows) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst + ":" + std::to_string(c.port));
        EXPECT_EQ(flowTag(filter, c.src, c.dst, c.port, c.protocol), c.tag);
    }

    config()->cn2DownloadActive = true;
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.51.100.11", 80, 6), "cn2_download");
}

TEST_F(DivertDocument, ResponsesArePinnedAndTaught) {
    PacketFilter filter(io);
    // mmdbPath is still empty from SetUp and the load succeeds all the same: a database that is
    // not configured is no error, unlike one that is configured and cannot be used.
    ASSERT_TRUE(filter.loadDivertConfig(newerDocument()));

    std::vector<uint8_t> datagram;
    auto dnsFlow = endpoint("10.10.10.1", 53, 17);
    EXPECT_EQ(respond(filter, "pinned.example", {"1.2.3.4", "5.6.7.8"}, &datagram), "tunnel");
    zvproxy::DnsParser parser;
    zvproxy::DnsMessage rewritten = parser.parse(datagram);
    ASSERT_EQ(rewritten.addresses.size(), 2u);
    EXPECT_EQ(divertTest::dotted(rewritten.addresses[0]), "10.9.9.9") << "the first hosts entry wins";
    EXPECT_EQ(divertTest::dotted(rewritten.addresses[1]), "10.9.9.9");

    // Names are matched in lower case, pinned names included.
    EXPECT_EQ(respond(filter, "REPLACE.example", {"1.2.3.4"}, &datagram), "tunnel");
    EXPECT_EQ(divertTest::dotted(parser.parse(datagram).addresses.at(0)), "10.6.6.6");

    // The answered addresses are learned with the response's outTag.
    EXPECT_EQ(respond(filter, "lan.example", {"8.8.4.5"}), "local");
    EXPECT_EQ(respond(filter, "play.example", {"8.8.4.6"}), "cn2");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "8.8.4.5", 80, 6), "local");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "8.8.4.6", 80, 6), "cn2");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "10.9.9.9", 80, 6), "tunnel")
        << "only the pinned address is learned";

    // A five-tuple rule bound to a domain applies once the domain resolves.
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.19.1.50", 7000, 6), "local");
    auto query = endpoint("10.10.10.2", 40000, 17);
    std::vector<uint8_t> answer =
        Dns(true, 1, 1).question("game.EXAMPLE").pointer(12).a("198.19.1.51").bytes();
    filter.filterDnsPacket(answer, query);
    EXPECT_EQ(query->getDnsName(), "game.example");
    // This flow and the next differ by one port: 7000 fits the tuple rule and gets cn2, 7001 does
    // not and falls back to the tag taught by the answer.
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.19.1.51", 7000, 6), "cn2");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.19.1.51", 7001, 6), "tunnel") << "learned from the answer";
    // The same answer again adds no further rule.
    size_t rules = filter.quintupleRouteManager()->ruleCount();
    filter.filterDnsPacket(answer, query);
    EXPECT_EQ(filter.quintupleRouteManager()->ruleCount(), rules);
}

TEST_F(DivertDocument, SettingsAndIcmpRulesOfTheSameDocument) {
    std::string text = newerDocument();
    config()->natOpenDstPorts.clear();
    config()->natOpenSrcPorts.clear();
    config()->natOpenConfigured = false;
    zvproxy::divertAppliers::getNatOpenPortInfo(text);
    EXPECT_TRUE(config()->natOpenConfigured);
    // The plat and game sections are merged into one set, and the port 0 listed under plat is left
    // out.
    EXPECT_EQ(config()->natOpenDstPorts, (std::set<uint32_t>{500, 3074}));
    EXPECT_EQ(config()->natOpenSrcPorts, (std::set<uint32_t>{600}));

    zvproxy::DelayCamouflageRuler ruler;
    ruler.loadConfig(text);
    int delay = 0;
    ASSERT_TRUE(ruler.getDelay(ntohl(inet_addr("198.18.1.1")), delay));
    // The document gives 50-30 with the larger bound first; the result still has to lie between 30
    // and 50 inclusive.
    EXPECT_GE(delay, 30);
    EXPECT_LE(delay, 50);
    ASSERT_TRUE(ruler.getDelay(ntohl(inet_addr("203.0.113.1")), delay));
    EXPECT_EQ(delay, 100);
    EXPECT_FALSE(ruler.getDelay(ntohl(inet_addr("8.8.8.8")), delay));
}

TEST_F(DivertDocument, HostCacheRedirectsLocalAddresses) {
    config()->enableHostMonitor = true;
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(newerDocument()));
    ASSERT_NE(filter.domainsModify(), nullptr);
    // The lookup of localhost may finish after the load returns, so the result is polled for. A
    // timeout is not reported here but shows up as a failed comparison below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (filter.getDnsCacheIp("192.0.2.50").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(filter.getDnsCacheIp("192.0.2.50"), "127.0.0.1");
    EXPECT_EQ(filter.getDnatAddress("127.0.0.1"), "localhost");
    EXPECT_EQ(filter.getDnsCacheIp("192.0.2.51"), "");
}

TEST_F(DivertDocument, OlderLayout) {
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(kOlderLayout));
    EXPECT_EQ(queryTag(filter, "one.example"), "tunnel");
    EXPECT_EQ(queryTag(filter, "fast.example"), "cn2");
    EXPECT_EQ(queryTag(filter, "ads.example"), "block");
    EXPECT_EQ(queryTag(filter, "unknown.example"), "cn2");
    EXPECT_EQ(queryTag(filter, "data.example"), "cn2");
    EXPECT_EQ(respond(filter, "data.example", {}), "local");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "192.168.3.3", 80, 6), "local");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "8.8.8.8", 80, 6), "tunnel");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "10.20.1.1", 80, 6), "cn2");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "203.0.113.9", 80, 6), "block");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "4.4.4.4", 80, 6), "local");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "4.4.4.4", 3478, 17), "block");
    std::vector<uint8_t> datagram;
    respond(filter, "old.example", {"1.1.1.1"}, &datagram);
    EXPECT_EQ(divertTest::dotted(zvproxy::DnsParser().parse(datagram).addresses.at(0)), "10.5.5.5");
}

TEST_F(DivertDocument, LayoutIsPickedLikeTheDocumentCheck) {
    // Both layouts present: the document check validates the older one, so
    // the loader reads the older one too.
    const char* both = R"({"divert": {"apiVersion": "2",
        "domain_name": {"domain_name_parse": [{"local": ["both.example"], "default": "block"}], "domain_name_data": []},
        "route": [],
        "dns": {"servers": [{"outTag": "cn2", "domains": ["both.example"]}], "defaultOutTag": "tunnel"},
        "routing": {"rules": [], "defaultOutTag": "tunnel"}}})";
    PacketFilter filter(io);
    // The two layouts disagree on both names, which makes the choice visible: the older one gives
    // local and block where the newer would give cn2 and tunnel. An apiVersion of 2 therefore does
    // not select the newer layout by itself.
    ASSERT_TRUE(filter.loadDivertConfig(both));
    EXPECT_EQ(queryTag(filter, "both.example"), "local");
    EXPECT_EQ(queryTag(filter, "other.example"), "block");
}

TEST_F(DivertDocument, ClientModeTenAndEmptyDocuments) {
    config()->mode = 10;
    PacketFilter filter(io);
    // In mode 10 a text that is not JSON still counts as a successful load, and names go to local
    // instead of the tunnel used by a filter without rules.
    ASSERT_TRUE(filter.loadDivertConfig("not json"));
    EXPECT_EQ(queryTag(filter, "any.example"), "local");
    EXPECT_EQ(filter.domainsModify(), nullptr);
    config()->mode = 0;
    PacketFilter plain(io);
    EXPECT_EQ(queryTag(plain, "any.example"), "tunnel") << "no rule at all";
    // Eleven bytes is one short of the 12-byte DNS header, so no message can be parsed. Such a
    // datagram gets local, not the tunnel that an unmatched name gets.
    std::vector<uint8_t> shortDatagram(11, 0);
    EXPECT_EQ(plain.filterDnsPacket(shortDatagram), "local");
}

// A category file or location database that cannot be used leaves only its
// own matching empty, with an error logged: every other rule of the document
// is in force.
TEST_F(DivertDocument, FileErrorsEmptyOnlyTheirOwnMatching) {
    zvtest::LogLines log;
    const std::string document = R"({"divert": {"apiVersion": "2",
        "dns": {"servers": [{"outTag": "hap", "domains": ["new.example"]}, {"outTag": "cn2", "geosite": ["games"]}],
                "defaultOutTag": "tunnel"},
        "routing": {"rules": [{"outTag": "hap", "ip": ["4.4.4.0/24"]}, {"outTag": "cn2", "geoip": ["JP"]}],
                    "defaultOutTag": "local"}},
        "geositePath": "@PATH@"})";
    auto expectOtherRules = [&](PacketFilter& filter) {
        EXPECT_EQ(queryTag(filter, "new.example"), "hap");
        EXPECT_EQ(queryTag(filter, "unknown.example"), "tunnel");
        EXPECT_EQ(flowTag(filter, "10.10.10.2", "4.4.4.4", 80, 6), "hap");
        EXPECT_EQ(flowTag(filter, "10.10.10.2", "8.8.4.4", 80, 6), "local");
    };

    std::string outside = "/tmp/divert-outside-" + std::to_string(::getpid()) + ".dat";
    { std::ofstream(outside) << categoryFile(); }
    std::string target = staging.write("real.dat", categoryFile());
    std::string link = staging.file("link.dat");
    // The link points at a valid category file within the staging directory, so only its being a
    // link can be the reason for refusal.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string corrupt = staging.write("corrupt.dat", std::string("\xff\xff\xff\xff\x0f", 5));
    std::filesystem::create_directory(staging.file("sub"));
    config()->mmdbPath = stageMmdb();

    struct Bad {
        const char* what;
        std::string path;
    };
    // The path through sub/../.. begins with the staging directory as text but leads out of it, so
    // comparing prefixes would not catch it.
    const Bad badCategories[] = {
        {"outside the staging directory", outside},
        {"climbing out with ..", staging.file("sub/../../etc/passwd")},
        {"a symbolic link", link},
        {"a missing file", staging.file("missing.dat")},
        {"a file that does not parse", corrupt},
        {"a directory", staging.file("sub")},
    };
    for (const Bad& b : badCategories) {
        SCOPED_TRACE(b.what);
        PacketFilter filter(io);
        log.clear();
        // The false result reports that a file could not be used; the filter itself is still
        // filled and working.
        EXPECT_FALSE(filter.loadDivertConfig(replaceAll(document, "@PATH@", b.path)));
        EXPECT_TRUE(log.has("category rules match nothing"));
        expectOtherRules(filter);
        EXPECT_EQ(queryTag(filter, "play.example"), "tunnel") << "the category matches nothing";
        EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.18.5.5", 80, 6), "cn2") << "the database still decides";
    }
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(corrupt)) << "a file that was not read is not deleted";
    std::filesystem::remove(outside);

    const Bad badDatabases[] = {
        {"outside the staging directory", "/tmp/divert-no-such.mmdb"},
        {"a missing file", staging.file("missing.mmdb")},
        {"a file that is no database", corrupt},
    };
    int round = 0;
    for (const Bad& b : badDatabases) {
        SCOPED_TRACE(b.what);
        config()->mmdbPath = b.path;
        // Each round needs its own file, because the category file is read and deleted here even
        // though the load as a whole returns false.
        const std::string categories =
            staging.write("categories" + std::to_string(round++) + ".dat", categoryFile());
        PacketFilter filter(io);
        log.clear();
        EXPECT_FALSE(filter.loadDivertConfig(replaceAll(document, "@PATH@", categories)));
        EXPECT_TRUE(log.has("location rules match nothing"));
        expectOtherRules(filter);
        EXPECT_EQ(queryTag(filter, "play.example"), "cn2") << "the category file still decides";
        EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.18.5.5", 80, 6), "local") << "no location matches";
        EXPECT_FALSE(std::filesystem::exists(categories));
    }

    // The copy staged before the first loop is still in place after those loads, so a database is
    // kept where a category file is deleted after use.
    config()->mmdbPath = staging.file("locations.mmdb");
    PacketFilter filter(io);
    log.clear();
    EXPECT_TRUE(filter.loadDivertConfig(replaceAll(document, "@PATH@", target)));
    EXPECT_FALSE(log.has("match nothing"));
    expectOtherRules(filter);
    EXPECT_EQ(queryTag(filter, "play.example"), "cn2");
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "198.18.5.5", 80, 6), "cn2");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DivertDocument, RuntimeOperations) {
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(kOlderLayout));
    auto tagOf = [&](uint16_t port) { return flowTag(filter, "10.10.10.2", "4.4.4.4", port, 17); };
    // Operations are judged one by one, and a refused one does not stop those after it. Add is
    // refused for its capital letter, the protocol "17" for being a string, and dup for its type.
    // Port 70000 is accepted and reduced to 70000 - 65536 = 4464, the port checked below.
    filter.applyOperations(R"({"operations": [
        {"type": "divert", "value": {"option": "add", "outTag": "cn2", "protocol": 17, "destPort": 3074}},
        {"type": "divert", "value": {"option": "add", "outTag": "hap", "protocol": 17, "destPort": 3075, "destIp": "4.4.4.999"}},
        {"type": "divert", "value": {"option": "Add", "outTag": "hap", "protocol": 17, "destPort": 3076}},
        {"type": "divert", "value": {"option": "add", "outTag": "hap", "protocol": "17", "destPort": 3077}},
        {"type": "dup", "value": {"option": "add", "outTag": "hap", "protocol": 17, "destPort": 3078}},
        {"type": "divert", "value": {"option": "add", "outTag": "hap", "protocol": 17, "destPort": 70000}}
    ]})");
    EXPECT_EQ(tagOf(3074), "cn2");
    EXPECT_EQ(tagOf(3075), "local") << "a bad address refuses that operation only";
    EXPECT_EQ(tagOf(3076), "local");
    EXPECT_EQ(tagOf(3077), "local");
    EXPECT_EQ(tagOf(3078), "local");
    EXPECT_EQ(tagOf(4464), "hap") << "ports keep their low 16 bits";
    // Deleting goes by protocol and port and ignores the outTag: other matches neither cn2 nor
    // block, yet both rules go. Port 3074 was answered with cn2 just before, so the deletion also
    // has to overrule any remembered decision.
    filter.applyOperations(R"({"operations": [
        {"type": "divert", "value": {"option": "delete", "outTag": "other", "protocol": 17, "destPort": 3074}},
        {"type": "divert", "value": {"option": "delete", "outTag": "other", "protocol": 17, "destPort": 3478}}]})");
    EXPECT_EQ(tagOf(3074), "local");
    EXPECT_EQ(tagOf(3478), "local") << "a rule of the document is deleted as well";
}

TEST_F(DivertDocument, DomainRulesReloadAndHttpIntercept) {
    PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(kOlderLayout));
    filter.updateDomainRules(
        R"({"divert": {"apiVersion": "", "dns": {"servers": [{"outTag": "hap", "domains": ["new.example"]}],
        "defaultOutTag": "local"}, "routing": {"rules": [{"outTag": "hap", "ip": ["4.4.4.4"]}], "defaultOutTag": "local"}}})");
    EXPECT_EQ(queryTag(filter, "new.example"), "hap");
    EXPECT_EQ(queryTag(filter, "fast.example"), "cn2") << "rules the new document does not list stay";
    EXPECT_EQ(queryTag(filter, "unknown.example"), "cn2") << "the default actions stay";
    EXPECT_EQ(flowTag(filter, "10.10.10.2", "4.4.4.4", 80, 6), "hap");

    auto* c = config();
    std::string previousRpc = c->superProxyRpcAddress;
    auto previousDomains = c->httpInterceptDomains;
    c->superProxyRpcAddress = "127.0.0.1";
    c->httpInterceptDomains = {"web.example"};
    // Has to come before the responses, since the addresses to intercept are learned from the
    // answers to web.example as they pass through the filter.
    filter.createHttpIntercept();
    respond(filter, "web.example", {"192.0.2.10", "192.0.2.11"});
    respond(filter, "sub.web.example", {"192.0.2.12"});
    EXPECT_TRUE(filter.isHttpIntercept(endpoint("192.0.2.11", 80, 6)));
    EXPECT_FALSE(filter.isHttpIntercept(endpoint("192.0.2.12", 80, 6))) << "exact names only";
    EXPECT_FALSE(filter.isHttpIntercept(endpoint("0.0.0.0", 80, 6)));
    c->superProxyRpcAddress = previousRpc;
    c->httpInterceptDomains = previousDomains;
}

}  // namespace
