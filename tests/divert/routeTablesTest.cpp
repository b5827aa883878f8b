/*
 * Tests the tables that turn an address or a flow into an out tag. Rule text is parsed first, then
 * RouteManager is checked for prefix rules, learned hosts, the location database and the default,
 * and QuintupleRouteManager for rules on protocol, addresses and ports. Both give an empty string
 * when nothing matches. Many cases look an address up before changing the rules, so that an answer
 * already worked out would be caught if it survived the change. Addresses are in host order
 * throughout.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertText.h"
#include "daemon/divert/mmdbAdapter.h"
#include "daemon/divert/quintupleRouteManager.h"
#include "daemon/divert/routeManager.h"
#include "tests/divert/testSupport.h"

using zvproxy::Ipv4Error;
using zvproxy::MmdbAdapter;
using zvproxy::QuintupleRouteManager;
using zvproxy::QuintupleRule;
using zvproxy::RouteManager;

namespace {

uint32_t ip(const char* text) {
    return ntohl(inet_addr(text));
}

TEST(RouteRuleText, FormsAndRefusals) {
    struct Case {
        const char* text;
        const char* address;
        uint32_t mask;
    };
    // A bare address means a /32. Spaces around the parts are dropped, and a suffix that is not a
    // number, as in "/x", also gives /32, whereas an empty one is refused below.
    const Case good[] = {
        {"1.2.3.4", "1.2.3.4", 0xFFFFFFFF},
        {"1.2.3.4/32", "1.2.3.4", 0xFFFFFFFF},
        {"1.2.3.4:255.255.255.255", "1.2.3.4", 0xFFFFFFFF},
        {"1.2.3.4/x", "1.2.3.4", 0xFFFFFFFF},
        {"10.0.0.0/8", "10.0.0.0", 0xFF000000},
        {" 10.0.0.0 / 16 ", "10.0.0.0", 0xFFFF0000},
        {"10.1.0.0:255.255.0.0", "10.1.0.0", 0xFFFF0000},
        {"0.0.0.0/0", "0.0.0.0", 0},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        RouteManager::IpRule rule = RouteManager::parseIpRule(c.text);
        EXPECT_EQ(rule.address, ip(c.address));
        EXPECT_EQ(rule.mask, c.mask);
    }
    const char* bad[] = {
        "1.2.3",   "1.2.3.4/33", "1.2.3.4/4294967297", "1.2.3.4:255.0.255.0", "256.1.1.1", "1.2.3.4/",
        "a.b.c.d", "",           "1.2.3.4.5",          "01234.1.1.1"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(RouteManager::parseIpRule(text), Ipv4Error);
    }
    try {
        RouteManager::parseIpRule("1.2.3");
    } catch (const Ipv4Error& e) {
        // rfind with position 0 looks at the start of the text alone, which makes this a prefix
        // test. That "1.2.3" throws at all is already checked by the loop above.
        EXPECT_EQ(std::string(e.what()).rfind("ipv4_exception: ", 0), 0u);
    }
}

TEST(RouteManager, LongestPrefixAndLearning) {
    auto routes = std::make_shared<RouteManager>();
    EXPECT_EQ(routes->lookUpRoute(ip("10.10.10.7")), "tunnel") << "the TUN network is built in";
    // With no rule and no default set, the answer is empty.
    EXPECT_EQ(routes->lookUpRoute(ip("8.8.8.8")), "");

    routes->setIpRules("10.0.0.0/8", "A");
    routes->setIpRules("10.1.0.0/16", "B");
    struct Case {
        const char* address;
        const char* tag;
    };
    const Case before[] = {{"10.1.2.3", "B"}, {"10.2.0.1", "A"}, {"10.0.5.5", "A"}};
    for (const Case& c : before) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(routes->lookUpRoute(ip(c.address)), c.tag);
    }
    // Same network address, another prefix length: the later rule replaces
    // the earlier one, narrower (10.0.0.0/16 after /8) or wider (198.18.0.0/15
    // after /16), also for answers already worked out.
    routes->setIpRules("10.0.0.0/16", "C");
    routes->setIpRules("198.18.0.0/16", "tunnel");
    // Looked up while the /16 is in force, so the wider rule that follows has an old answer to
    // replace.
    EXPECT_EQ(routes->lookUpRoute(ip("198.18.200.1")), "tunnel");
    routes->setIpRules("198.18.0.0/15", "local");
    routes->setIpRules("0.0.0.0/0", "ignored");
    routes->setIpRules("0.0.0.0", "ignored");
    routes->setIpRules("10.2.0.0/0", "ignored");
    EXPECT_THROW(routes->setIpRules("10.3.0.0/40", "refused"), Ipv4Error);
    const Case cases[] = {{"10.1.2.3", "B"},        {"10.2.0.1", ""},          {"10.0.5.5", "C"},
                          {"10.3.0.1", ""},         {"11.0.0.1", ""},          {"0.0.0.0", ""},
                          {"10.10.10.1", "tunnel"}, {"198.18.200.1", "local"}, {"198.19.0.1", "local"},
                          {"198.18.0.1", "local"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(routes->lookUpRoute(ip(c.address)), c.tag);
    }
    // Replacing the only rule of a prefix length leaves the others working.
    routes->setIpRules("198.18.0.0/16", "cn2");
    EXPECT_EQ(routes->lookUpRoute(ip("198.18.0.1")), "cn2");
    // The /15 has been replaced by the /16, so this half of its range is no longer covered.
    EXPECT_EQ(routes->lookUpRoute(ip("198.19.0.1")), "");
    EXPECT_EQ(routes->lookUpRoute(ip("10.1.2.3")), "B");

    // A later rule changes answers already worked out.
    routes->setIpRules("10.2.0.0/16", "D");
    EXPECT_EQ(routes->lookUpRoute(ip("10.2.0.1")), "D");
    routes->setDefaultAction("dflt");
    EXPECT_EQ(routes->lookUpRoute(ip("11.0.0.1")), "dflt");

    // Learned answers replace rules, and configured rules replace learned ones.
    routes->setIpRules("1.2.3.4", "configured");
    routes->learnHost(ip("1.2.3.4"), "learned");
    EXPECT_EQ(routes->lookUpRoute(ip("1.2.3.4")), "learned");
    routes->setIpRules("1.2.3.4/32", "again");
    EXPECT_EQ(routes->lookUpRoute(ip("1.2.3.4")), "again");
    routes->addRpcHost(ip("11.0.0.1"), "local");
    EXPECT_EQ(routes->lookUpRoute(ip("11.0.0.1")), "local");
    routes->learnHost(ip("11.0.0.2"), "");
    EXPECT_EQ(routes->lookUpRoute(ip("11.0.0.2")), "dflt") << "an empty learned entry decides nothing";
}

TEST(RouteManager, LearnedAddressesAreBounded) {
    // Saved and put back by hand at the end, since the settings are shared by other tests. The
    // checks between are EXPECT, which do not return early, so the restoring line is reached.
    size_t previous = zvproxy::divertSettings().learnedHostCapacity;
    zvproxy::divertSettings().learnedHostCapacity = 100;
    auto routes = std::make_shared<RouteManager>();
    for (uint32_t i = 0; i < 1000; ++i) {
        routes->learnHost(0x0B000000 + i, "cn2");
        (void)routes->lookUpRoute(0x0C000000 + i);
    }
    EXPECT_EQ(routes->learnedCount(), 100u);
    EXPECT_EQ(routes->lookUpRoute(0x0B000000 + 999), "cn2") << "the newest stay";
    EXPECT_EQ(routes->lookUpRoute(0x0B000000), "") << "the oldest went";
    zvproxy::divertSettings().learnedHostCapacity = previous;
}

TEST(LocationCodes, Unscramble) {
    struct Case {
        const char* stored;
        const char* code;
    };
    // Upper and lower case hex digits are equal, and a single digit left over at the end is
    // ignored. A pair that is not two hex digits empties the whole result, even after good pairs;
    // the space and the plus sign matter because common number parsers accept them.
    const Case cases[] = {
        {"5a100a", "JP"}, {"5A100A", "JP"},  {"", ""},          {"5", ""},      {"5a", ""},
        {"5a1", ""},      {"5a5a5a", ""},    {"5a10zz", ""},    {"5a10 a", ""}, {"5a10+a", ""},
        {"zz10", ""},     {"5a100a1", "JP"}, {"5a105a0a", "J"}, {"0x1122", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(MmdbAdapter::unscramble(c.stored), c.code);
    }
    // Forty characters exceed the limit, and the result is shortened to kMaxCodeLength instead of
    // being refused.
    std::string longStored = "01";
    for (int i = 0; i < 40; ++i) {
        longStored += "40";  // 'A' after the key 0x01
    }
    EXPECT_EQ(MmdbAdapter::unscramble(longStored), std::string(MmdbAdapter::kMaxCodeLength, 'A'));
}

TEST(LocationCodes, RealDatabaseDrivesGeoipActions) {
    divertTest::StagingDir staging;
    std::string path = staging.file("locations.mmdb");
    // The database is copied in because MmdbAdapter does not open one from outside the staging
    // directory, as the next test shows.
    std::filesystem::copy_file(DIVERT_TEST_MMDB, path);
    MmdbAdapter db(path);
    ASSERT_TRUE(db.isOpen());
    struct Case {
        const char* address;
        const char* code;
    };
    // A code comes back just for addresses the database knows. An unknown address and text that is
    // no address both give an empty string, so callers cannot tell them apart.
    const Case cases[] = {{"198.18.5.5", "JP"},  {"198.19.1.200", "US"}, {"203.0.113.1", "CN"},
                          {"192.0.2.1", ""},     {"192.0.2.200", ""},    {"8.8.8.8", ""},
                          {"not an address", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(db.lookupCode(c.address), c.code);
    }

    auto routes = std::make_shared<RouteManager>();
    ASSERT_TRUE(routes->openMmdb(path));
    routes->setGeoipAction("JP", "hap");
    routes->setGeoipAction("CN", "local");
    routes->setDefaultAction("tunnel");
    EXPECT_EQ(routes->lookUpRoute(ip("198.18.200.1")), "hap");
    EXPECT_EQ(routes->lookUpRoute(ip("203.0.113.77")), "local");
    EXPECT_EQ(routes->lookUpRoute(ip("198.19.1.7")), "tunnel");
    EXPECT_EQ(routes->lookUpRoute(ip("192.0.2.9")), "tunnel");
    routes->setIpRules("198.18.0.0/24", "cn2");
    EXPECT_EQ(routes->lookUpRoute(ip("198.18.0.9")), "cn2") << "rules come before the database";
}

TEST(LocationCodes, DatabaseOutsideTheStagingDirectoryIsRefused) {
    divertTest::StagingDir staging;
    MmdbAdapter outside(DIVERT_TEST_MMDB);
    EXPECT_FALSE(outside.isOpen());
    // An adapter that failed to open can still be asked and simply answers with an empty code.
    EXPECT_EQ(outside.lookupCode("198.18.5.5"), "");
    MmdbAdapter missing(staging.file("none.mmdb"));
    EXPECT_FALSE(missing.isOpen());
}

QuintupleRule rule(uint8_t protocol, const char* tag, uint32_t srcIp = 0, uint16_t srcPort = 0,
                   uint32_t destIp = 0, uint16_t destPort = 0, uint32_t exclusive = 2) {
    QuintupleRule r;
    r.protocol = protocol;
    r.outTag = tag;
    r.srcIp = srcIp;
    r.srcPort = srcPort;
    r.destIp = destIp;
    r.destPort = destPort;
    r.exclusiveAction = exclusive;
    r.specificity = static_cast<uint8_t>((srcIp != 0) + (srcPort != 0) + (destIp != 0) + (destPort != 0));
    return r;
}

TEST(QuintupleRouteManager, SpecificityExclusivityAndDeletion) {
    divertTest::SettingsGuard guard;
    auto* config = zvproxy::Singleton<zvproxy::ClientConfigure>::instance();
    config->isExclusiveNode = false;
    QuintupleRouteManager table;
    table.addRule(rule(6, "https", 0, 0, 0, 443));
    table.addRule(rule(6, "one-host", 0, 0, ip("1.1.1.1"), 443));
    table.addRule(rule(17, "exclusive-only", 0, 0, 0, 9000, 3));
    table.addRule(rule(17, "always", 0, 0, 0, 9001, 7));
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 443, 6), "https");
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("1.1.1.1"), 443, 6), "one-host");
    // Same destination port but protocol 17, so the rules for protocol 6 do not apply.
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 443, 17), "");
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 9000, 17), "");
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 9001, 17), "always");
    // The flag is changed behind the table's back, so answers cached under the old value must be
    // dropped before the next lookups mean anything.
    config->isExclusiveNode = true;
    table.addRule(rule(6, "unused", 0, 0, 0, 1));  // empties the cache
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 443, 6), "");
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 9000, 17), "exclusive-only");
    config->isExclusiveNode = false;

    // A rule on the source address is not bypassed by a cached flow from
    // another source to the same destination.
    QuintupleRouteManager bySource;
    bySource.addRule(rule(17, "game", 0, 0, 0, 27015));
    bySource.addRule(rule(17, "this-pc", ip("10.10.10.9"), 0, 0, 27015));
    // The general flow is looked up first, so its answer is already cached when the more specific
    // source asks.
    EXPECT_EQ(bySource.lookUp(ip("10.10.10.2"), 5000, ip("3.3.3.3"), 27015, 17), "game");
    EXPECT_EQ(bySource.lookUp(ip("10.10.10.9"), 5000, ip("3.3.3.3"), 27015, 17), "this-pc");

    table.addRule(rule(6, "https-again", 0, 0, 0, 443));
    // Deletion goes by the match fields and not by the tag: "whatever" removes the rule for port
    // 443 whether it was added as "https" or "https-again". The rule that also names a destination
    // address stays.
    table.deleteRule(rule(6, "whatever", 0, 0, 0, 443));
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("2.2.2.2"), 443, 6), "");
    EXPECT_EQ(table.lookUp(ip("10.10.10.2"), 5000, ip("1.1.1.1"), 443, 6), "one-host");
}

TEST(QuintupleRouteManager, DomainRulesAreBounded) {
    size_t previous = zvproxy::divertSettings().learnedTupleRuleCapacity;
    zvproxy::divertSettings().learnedTupleRuleCapacity = 10;
    QuintupleRouteManager table;
    QuintupleRule r = rule(6, "cn2", 0, 0, 0, 7000);
    // The helper counted 1 for the port. The second point stands for the destination address,
    // which is supplied once the name resolves.
    r.specificity = 2;
    table.addDomainRule(r, "Game.Example");
    // A domain rule routes nothing by itself; it takes effect for an address after onDnsResolved
    // has reported that address for the name.
    EXPECT_EQ(table.lookUp(1, 1, ip("5.5.5.5"), 7000, 6), "");
    // The name arrives in lower case although the rule was added with capitals, and each address
    // is reported twice, which must not use up a second place.
    for (uint32_t i = 0; i < 50; ++i) {
        table.onDnsResolved(ip("5.5.5.0") + i, "game.example");
        table.onDnsResolved(ip("5.5.5.0") + i, "game.example");
    }
    EXPECT_EQ(table.ruleCount(), 10u);
    EXPECT_EQ(table.lookUp(1, 1, ip("5.5.5.49"), 7000, 6), "cn2");
    EXPECT_EQ(table.lookUp(1, 1, ip("5.5.5.0"), 7000, 6), "");
    zvproxy::divertSettings().learnedTupleRuleCapacity = previous;
}

}  // namespace
