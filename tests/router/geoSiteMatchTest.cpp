/*
 * Runs GeoSiteMatch against category files built on the spot. The fixture serializes a GeoSiteList
 * into a temporary directory; a test then opens the file under a mode name, compiles categories
 * with Add() and asks for the category of a domain. Two kinds of state are told apart throughout:
 * the loaded list, which Add() needs, and the compiled categories, which go on matching without
 * it. The later tests feed in bad expressions, skipped entries and damaged bytes to fix what is
 * kept in those cases.
 */
#include "daemon/router/geoSiteMatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/common/plumoLog.h"
#include "daemon/proto/routercommon.pb.h"

namespace Router {
namespace {

using routercommon::Domain;

// The kind is a plain int so that values outside the enum, such as 7 and 9 below, can be written
// to the file.
struct Entry {
    int kind;
    std::string value;
    bool withAttributes = false;
};

// Appends a site on each call, so one name can occur several times in a list, and an empty entry
// list yields a site without domains. The name is stored with its case unchanged.
void addSite(routercommon::GeoSiteList& list, const std::string& name, const std::vector<Entry>& entries) {
    auto* site = list.add_sites();
    site->set_country_code(name);
    for (const auto& e : entries) {
        auto* domain = site->add_domains();
        domain->set_kind(static_cast<Domain::Type>(e.kind));
        domain->set_value(e.value);
        if (e.withAttributes) {
            auto* a = domain->add_attributes();
            a->set_key("ads");
            a->set_flag(true);
            auto* b = domain->add_attributes();
            b->set_key("weight");
            b->set_number(-42);
        }
    }
}

const std::vector<Entry> kTagged = {
    {Domain::RootDomain, "tagged.com", true},
    {Domain::Full, "exact.tagged.org", true},
    {Domain::Plain, "tagkw", true},
    {Domain::Regex, "t[0-9]+\\.tagged\\.net", true},
};

// Same patterns as kTagged with the attributes switched off, so that a difference in matching
// could come from the attributes alone.
std::vector<Entry> untagged() {
    std::vector<Entry> out = kTagged;
    for (auto& e : out) {
        e.withAttributes = false;
    }
    return out;
}

// The order of the sites matters. The first "dup" is empty, the second is the one to be compiled
// and the third must be passed over. AttributesChangeNothing also reads sites by position: 1 is
// "CN" and 8 is "tagged", so a new site belongs at the end.
routercommon::GeoSiteList sampleList() {
    routercommon::GeoSiteList list;
    addSite(list, "dup", {});
    addSite(list, "CN",
            {
                {Domain::RootDomain, "Example.CN"},
                {Domain::Full, "full.cn"},
                {Domain::Plain, "kw"},
                {Domain::Regex, "r[0-9]+\\.cn"},
                {7, "ignored.cn"},
                {Domain::RootDomain, "bad_name.cn"},
            });
    addSite(list, "dup", {{Domain::RootDomain, "dup.com"}});
    addSite(list, "cn", {{Domain::RootDomain, "lower.cn"}});
    addSite(list, "dup", {{Domain::RootDomain, "second.dup"}});
    addSite(list, "badregex",
            {{Domain::Regex, "("},
             {Domain::RootDomain, "ok.bad"},
             {Domain::Regex, "ok[0-9]"},
             {Domain::Regex, "[z-a]"}});
    addSite(list, "overlap1", {{Domain::RootDomain, "shared.com"}, {Domain::Full, "one.only"}});
    addSite(list, "overlap2", {{Domain::Full, "www.shared.com"}, {Domain::Full, "two.only"}});
    addSite(list, "tagged", kTagged);
    addSite(list, "untagged", untagged());
    addSite(list, "skipped", {{9, "a.b"}, {Domain::RootDomain, "no spaces.com"}});
    return list;
}

class GeoSiteMatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/geositeXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = writeList("sample.dat", sampleList());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // The stream is closed when the function returns, so the bytes are written out before the
    // caller opens the path. Reusing a name replaces the earlier contents.
    std::string writeBytes(const std::string& name, const std::string& bytes) {
        std::string path = m_dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string writeList(const std::string& name, const routercommon::GeoSiteList& list) {
        return writeBytes(name, list.SerializeAsString());
    }

    std::string m_dir;
    std::string m_path;
};

std::string categoryOf(const GeoSiteMatch& geo, const std::string& domain) {
    // Starts with a non-empty value so that a miss which leaves the output untouched fails the
    // check below: Match() has to clear it.
    std::string out = "stale";
    bool found = geo.Match(domain, out);
    EXPECT_EQ(found, !out.empty()) << domain;
    EXPECT_EQ(found, geo.MatchAny(domain)) << domain;
    return out;
}

TEST_F(GeoSiteMatchTest, CompilesEveryKindOfTheFirstNonEmptyEntry) {
    for (const char* mode : {"mph", "hybrid", "linear", ""}) {
        SCOPED_TRACE(mode);
        GeoSiteMatch geo(mode, m_path);
        EXPECT_TRUE(geo.Add("CN"));
        EXPECT_TRUE(geo.Add("dup"));
        // "Example.CN" is stored in mixed case yet has to match lower-case names in all four
        // modes. Misses carry the rules: a Full entry does not cover "x.full.cn", "r.cn" lacks the
        // digit, the entry of kind 7 and the one with an underscore are dropped, and "lower.cn"
        // belongs to "cn", a different category from "CN".
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"example.cn", "CN"}, {"www.example.cn", "CN"},
            {"full.cn", "CN"},    {"x.full.cn", ""},
            {"akwb", "CN"},       {"r12.cn", "CN"},
            {"r.cn", ""},         {"ignored.cn", ""},
            {"bad_name.cn", ""},  {"lower.cn", ""},
            {"dup.com", "dup"},   {"a.dup.com", "dup"},
            {"second.dup", ""},   {"", ""},
            {"example.cn.", ""},
        };
        for (const auto& [domain, category] : cases) {
            EXPECT_EQ(categoryOf(geo, domain), category) << domain;
        }
    }
}

TEST_F(GeoSiteMatchTest, AddAnswers) {
    GeoSiteMatch geo("mph", m_path);
    EXPECT_FALSE(geo.Add(""));
    EXPECT_TRUE(geo.Add("cn"));
    EXPECT_TRUE(geo.Add("cn"));
    // True means that a list was there to search, not that the category exists. The unknown name
    // is not registered either, as the failing Remove() below shows.
    EXPECT_TRUE(geo.Add("no-such-category"));
    EXPECT_EQ(categoryOf(geo, "lower.cn"), "cn");
    EXPECT_EQ(categoryOf(geo, "example.cn"), "");
    EXPECT_TRUE(geo.Remove("cn"));
    EXPECT_FALSE(geo.Remove("cn"));
    EXPECT_FALSE(geo.Remove("no-such-category"));
    EXPECT_EQ(categoryOf(geo, "lower.cn"), "");

    // With no list to read, the same call answers false.
    GeoSiteMatch missing("mph", m_dir + "/missing.dat");
    EXPECT_FALSE(missing.Add("CN"));
    EXPECT_EQ(categoryOf(missing, "example.cn"), "");
}

TEST_F(GeoSiteMatchTest, ReleaseClearAndReload) {
    GeoSiteMatch geo("mph", m_path);
    std::string out = "stale";
    EXPECT_FALSE(geo.Match("example.cn", out));
    EXPECT_EQ(out, "");

    geo.Add(std::vector<std::string>{"CN", "cn"});
    geo.Clear();
    EXPECT_EQ(categoryOf(geo, "example.cn"), "");
    // Clear() drops the compiled categories but keeps the list, so this Add() still succeeds.
    EXPECT_TRUE(geo.Add("CN"));
    geo.ReleaseGeoSite();
    // After the release, compiled categories still answer, while compiling another one fails for
    // lack of a list.
    EXPECT_EQ(categoryOf(geo, "example.cn"), "CN");
    EXPECT_FALSE(geo.Add("cn"));
    geo.Clear();
    EXPECT_FALSE(geo.Add("CN"));
    EXPECT_EQ(categoryOf(geo, "example.cn"), "");

    routercommon::GeoSiteList other;
    addSite(other, "other", {{Domain::Full, "other.only"}});
    std::string otherPath = writeList("other.dat", other);
    geo.Load(otherPath);
    EXPECT_TRUE(geo.Add("other"));
    EXPECT_EQ(categoryOf(geo, "other.only"), "other");
    // A second load while a list is loaded keeps the first list.
    geo.Load(m_path);
    // Add() answers true because a list is loaded, but that list is still other.dat, which has no
    // "CN", so the lookup below finds nothing.
    EXPECT_TRUE(geo.Add("CN"));
    EXPECT_EQ(categoryOf(geo, "example.cn"), "");
}

TEST_F(GeoSiteMatchTest, CategoriesAreAskedInTheOrderAdded) {
    for (const char* mode : {"mph", "linear"}) {
        SCOPED_TRACE(mode);
        GeoSiteMatch first(mode, m_path);
        first.Add(std::vector<std::string>{"overlap1", "overlap2"});
        GeoSiteMatch second(mode, m_path);
        second.Add(std::vector<std::string>{"overlap2", "overlap1"});
        // Both categories cover this name, one by its root domain and one by an exact entry. The
        // category added first wins, even when the later one holds the more specific pattern.
        EXPECT_EQ(categoryOf(first, "www.shared.com"), "overlap1");
        EXPECT_EQ(categoryOf(second, "www.shared.com"), "overlap2");
        EXPECT_EQ(categoryOf(second, "one.only"), "overlap1");
        second.Remove("overlap2");
        EXPECT_EQ(categoryOf(second, "www.shared.com"), "overlap1");
        // Adding a removed category again puts it at the end, so "overlap1" keeps the shared name
        // and "overlap2" answers just for what it alone covers.
        second.Add("overlap2");
        EXPECT_EQ(categoryOf(second, "www.shared.com"), "overlap1");
        EXPECT_EQ(categoryOf(second, "two.only"), "overlap2");
    }
}

TEST_F(GeoSiteMatchTest, ModeChoosesTheLayout) {
    // The automaton folds case in keywords and the exact-and-domain hash folds
    // patterns; the linear groups compare bytes exactly.
    for (const auto& [mode, hashed] : std::vector<std::pair<std::string, bool>>{{"mph", true},
                                                                                {"hybrid", true},
                                                                                {"MPH", false},
                                                                                {"Hybrid", false},
                                                                                {"linear", false},
                                                                                {"x", false}}) {
        // Mode names are compared with their case: "MPH" and "Hybrid" behave like the unknown "x"
        // and get the linear layout. The upper-case query tells the layouts apart, since "kw" is
        // found in "AKWB" by the automaton alone.
        GeoSiteMatch geo(mode, m_path);
        geo.Add("CN");
        EXPECT_EQ(geo.MatchAny("AKWB"), hashed) << mode;
        EXPECT_TRUE(geo.MatchAny("akwb")) << mode;
    }
}

TEST_F(GeoSiteMatchTest, BadRegularExpressionIsLeftOutWithALogLine) {
    std::vector<std::string> lines;
    auto* log = zvproxy::Singleton<zvproxy::PlumoLog>::instance();
    // The logger is a singleton and the callback writes to a local vector, so shutdown() has to
    // come before this test returns. It stands ahead of the ASSERT below, which leaves the
    // function on failure.
    log->init([&lines](const std::string& line) { lines.push_back(line); });
    {
        GeoSiteMatch geo("mph", m_path);
        EXPECT_TRUE(geo.Add("badregex"));
        EXPECT_TRUE(geo.Add("CN"));
        EXPECT_EQ(categoryOf(geo, "ok.bad"), "badregex");
        EXPECT_EQ(categoryOf(geo, "ok7"), "badregex");
        EXPECT_EQ(categoryOf(geo, "example.cn"), "CN");
    }
    log->shutdown();
    // One line per rejected expression, in entry order. "CN" was compiled too, so its two skipped
    // entries must not log anything.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("badregex"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"(\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"[z-a]\""), std::string::npos) << lines[1];
}

TEST_F(GeoSiteMatchTest, AttributesChangeNothing) {
    GeoSiteMatch geo("mph", m_path);
    GeoSiteMatch plain("mph", m_path);
    geo.Add("tagged");
    plain.Add("untagged");
    for (const char* domain : {"tagged.com", "a.tagged.com", "exact.tagged.org", "x.exact.tagged.org",
                               "atagkwz", "t9.tagged.net", "t.tagged.net", "none.org"}) {
        EXPECT_EQ(geo.MatchAny(domain), plain.MatchAny(domain)) << domain;
    }
    // Guards the comparison above, which would also hold if both matchers found nothing.
    EXPECT_TRUE(geo.MatchAny("a.tagged.com"));

    // The attributes survive a round trip through the generated classes.
    routercommon::GeoSiteList list;
    ASSERT_TRUE(list.ParseFromString(sampleList().SerializeAsString()));
    const auto& attrs = list.sites(8).domains(0).attributes();
    ASSERT_EQ(attrs.size(), 2);
    EXPECT_TRUE(attrs[0].flag());
    EXPECT_EQ(attrs[1].number(), -42);
    EXPECT_EQ(list.sites(1).domains(4).kind(), 7);
}

TEST_F(GeoSiteMatchTest, CategoryWithEveryEntrySkippedNeverMatches) {
    GeoSiteMatch geo("mph", m_path);
    // The category exists, so Add() succeeds although no pattern is left: one entry has an unknown
    // kind, the other a space in its name.
    EXPECT_TRUE(geo.Add("skipped"));
    EXPECT_EQ(categoryOf(geo, "a.b"), "");
    EXPECT_EQ(categoryOf(geo, "no spaces.com"), "");
}

TEST_F(GeoSiteMatchTest, EmptyOrSiteLessFiles) {
    // Field 5 is unknown to GeoSiteList: kept as unknown bytes, no site.
    for (const std::string& bytes : {std::string(), std::string("\x28\x01", 2)}) {
        // 0x28 is 5 * 8 + 0, field 5 as a varint, so the second file is well formed but has no
        // sites. Add() treats both files like a missing one.
        GeoSiteMatch geo("mph", writeBytes("empty.dat", bytes));
        EXPECT_FALSE(geo.Add("CN"));
        EXPECT_EQ(categoryOf(geo, "example.cn"), "");
    }
}

// Three categories; the file is then cut or spoilt after the second.
struct Damaged {
    std::string bytes;
    size_t secondEnd;
};

Damaged threeSites() {
    routercommon::GeoSiteList list;
    addSite(list, "one", {{Domain::RootDomain, "one.com"}});
    addSite(list, "two", {{Domain::Full, "two.com"}, {Domain::Plain, "deux"}});
    // Sites are serialized in order, so the size with two sites is also the offset at which the
    // third begins in the full output.
    size_t secondEnd = list.ByteSizeLong();
    addSite(list, "three", {{Domain::RootDomain, "three.com"}, {Domain::RootDomain, "drei.com"}});
    return {list.SerializeAsString(), secondEnd};
}

TEST_F(GeoSiteMatchTest, DamagedFilesKeepWhatWasReadBefore) {
    const Damaged d = threeSites();
    // Offsets inside the third site: its tag and length take 2 bytes, then
    // "three" (2 + 5 bytes), then the first Domain (2 + 2 + 2 + 9 bytes).
    const size_t thirdName = d.secondEnd + 2;
    const size_t firstDomainEnd = thirdName + 7 + 15;
    struct Case {
        // The last member says whether the first domain of "three" was read before the damage and
        // must still match.
        const char* name;
        std::string bytes;
        bool threeHasFirst;
    };
    // All ten bytes after the tag have the continuation bit set, so the length never ends.
    std::string badVarint =
        d.bytes.substr(0, d.secondEnd) + std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
    // 0x0c is 1 * 8 + 4, an end-group tag with no group open. The third site follows it intact and
    // must still not be read.
    std::string endGroup =
        d.bytes.substr(0, d.secondEnd) + std::string("\x0c", 1) + d.bytes.substr(d.secondEnd);
    std::string notUtf8 = d.bytes;
    notUtf8[thirdName + 2] = '\xff';  // first byte of "three"
    // The second Domain takes 2 + 2 + 2 + 8 = 14 bytes, so six of them leave it incomplete.
    std::string cutDomain = d.bytes.substr(0, firstDomainEnd + 6);
    const std::vector<Case> cases = {
        {"cut in the third site's name", d.bytes.substr(0, thirdName + 4), false},
        {"cut in the second domain of the third site", cutDomain, true},
        {"bad varint", badVarint, false},
        {"stray end-group tag", endGroup, false},
        {"name that is not UTF-8", notUtf8, false},
        {"cut right after the second site", d.bytes.substr(0, d.secondEnd), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A cut exactly between two sites leaves a valid message, the one case the generated
        // parser accepts. It rejects the others outright, while GeoSiteMatch keeps what came
        // before the damage.
        bool cleanEnd = c.bytes.size() == d.secondEnd;
        EXPECT_EQ(routercommon::GeoSiteList().ParseFromString(c.bytes), cleanEnd);
        GeoSiteMatch geo("mph", writeBytes("damaged.dat", c.bytes));
        geo.Add(std::vector<std::string>{"one", "two", "three"});
        EXPECT_EQ(categoryOf(geo, "a.one.com"), "one");
        EXPECT_EQ(categoryOf(geo, "two.com"), "two");
        EXPECT_EQ(categoryOf(geo, "xdeuxy"), "two");
        EXPECT_EQ(categoryOf(geo, "three.com"), c.threeHasFirst ? "three" : "");
        EXPECT_EQ(categoryOf(geo, "drei.com"), "");
    }
    // Control on the undamaged bytes: "drei.com" does match here, so its misses above come from
    // the damage.
    GeoSiteMatch whole("mph", writeBytes("whole.dat", d.bytes));
    whole.Add("three");
    EXPECT_EQ(categoryOf(whole, "drei.com"), "three");
}

}  // namespace
}  // namespace Router
