/*
 * Checks a matcher group that finds full and domain patterns by hashing the queried name and its
 * dotted suffixes, along with the hash functions under it. Patterns go in through addAll, which
 * builds the tables last, since a group asked before Build finds nothing. expectQueries then asks
 * both Match and MatchAny, so the list and the yes-or-no answer can't drift apart. Larger cases
 * compare the group with a second implementation, or with a group built under looser limits.
 */
#include "daemon/router/mphMatcherGroup.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Router {
namespace {

// The index is the number Match reports for the pattern. Patterns with equal text keep their
// separate indexes.
struct Pattern {
    MatcherKind kind;
    std::string text;
    uint32_t index;
};

// Expected lists are compared element by element, so their order counts: indexes for the whole
// name first, then those of its suffixes from longest to shortest.
struct Query {
    std::string domain;
    MatchList expected;
};

// Meant for Full and Domain patterns: whatever is not Full is added as a Domain pattern.
void addAll(MphMatcherGroup& group, const std::vector<Pattern>& patterns) {
    for (const auto& p : patterns) {
        if (p.kind == MatcherKind::Full) {
            group.AddFullMatcher(FullMatcher(p.text), p.index);
        } else {
            group.AddDomainMatcher(DomainMatcher(p.text), p.index);
        }
    }
    EXPECT_TRUE(group.Build());
}

void expectQueries(const MphMatcherGroup& group, const std::vector<Query>& queries) {
    for (const auto& q : queries) {
        EXPECT_EQ(group.Match(q.domain), q.expected) << "\"" << q.domain << "\"";
        EXPECT_EQ(group.MatchAny(q.domain), !q.expected.empty()) << "\"" << q.domain << "\"";
    }
}

TEST(Murmur3, PublishedVectors) {
    EXPECT_EQ(Murmur3_32("", 0), 0u);
    EXPECT_EQ(Murmur3_32("", 1), 0x514E28B7u);
    EXPECT_EQ(Murmur3_32("", 0xffffffffu), 0x81F16F39u);
    // The length is given explicitly because a plain literal would end at its first zero byte and
    // hash as empty.
    EXPECT_EQ(Murmur3_32(std::string_view("\0\0\0\0", 4), 0), 0x2362F9DEu);
    EXPECT_EQ(Murmur3_32("aaaa", 0x9747b28cu), 0x5A97808Au);
    EXPECT_EQ(Murmur3_32("abc", 0), 0xB3DD93FAu);
    EXPECT_EQ(Murmur3_32("Hello, world!", 0x9747b28cu), 0x24884CBAu);
    EXPECT_EQ(Murmur3_32("The quick brown fox jumps over the lazy dog", 0x9747b28cu), 0x2FA826CDu);
}

TEST(MphRollingHash, RightToLeftWithSignedBytes) {
    EXPECT_EQ(MphMatcherGroup::RollingHash(0, ""), 0u);
    EXPECT_EQ(MphMatcherGroup::RollingHash(0, "a"), 97u);
    // The last character goes in first: 'b' gives 98, which is multiplied by 16777619 before 'a'
    // adds 97.
    EXPECT_EQ(MphMatcherGroup::RollingHash(0, "ab"), 98u * 16777619u + 97u);
    // Working from the right lets a hash be extended leftwards. The hash of ".b.c" follows from
    // that of "b.c" with one more step, so a query can hash all its suffixes in one pass.
    uint32_t p = MphMatcherGroup::RollingHash(0, "b.c");
    EXPECT_EQ(MphMatcherGroup::RollingHash(p, "."), p * 16777619u + 46u);
    // Bytes count as signed values: 0x80 adds -128, which wraps to 4294967168, not 128.
    EXPECT_EQ(MphMatcherGroup::RollingHash(0, "\x80"), static_cast<uint32_t>(-128));
    EXPECT_EQ(MphMatcherGroup::RollingHash(0, "\xff"), static_cast<uint32_t>(-1));
}

TEST(MphMatcherGroup, WorkedExample) {
    MphMatcherGroup group;
    addAll(group,
           {{MatcherKind::Domain, "b.c", 1}, {MatcherKind::Full, "a.b.c", 2}, {MatcherKind::Domain, "c", 3}});
    // A domain pattern takes two keys, the name itself and the name with a leading dot, and a full
    // pattern takes one: "b.c", ".b.c", "a.b.c", "c" and ".c" make five.
    EXPECT_EQ(group.KeyCount(), 5u);
    expectQueries(group, {{"a.b.c", {2, 1, 3}}, {"b.c", {1, 3}}, {"xb.c", {3}}, {"b.d", {}}, {"c", {3}}});
    // Lookup answers a number for the key, not the pattern's index: "b.c" and ".b.c" both stem
    // from pattern 1 but give 1 and 2. Zero means that the key is absent.
    EXPECT_EQ(group.Lookup(MphMatcherGroup::RollingHash(0, "b.c"), "b.c"), 1u);
    EXPECT_EQ(group.Lookup(MphMatcherGroup::RollingHash(0, ".b.c"), ".b.c"), 2u);
    EXPECT_EQ(group.Lookup(MphMatcherGroup::RollingHash(0, "d.e"), "d.e"), 0u);
}

TEST(MphMatcherGroup, EdgeCases) {
    MphMatcherGroup group;
    addAll(group, {
                      {MatcherKind::Domain, "B.c", 1},  // stored folded: b.c
                      {MatcherKind::Domain, "x.y", 3},
                      {MatcherKind::Domain, "m.n", 4},
                      {MatcherKind::Full, "x.y", 7},
                      {MatcherKind::Domain, "m.n", 9},
                      {MatcherKind::Full, ".p.q", 10},
                      {MatcherKind::Full, "\xC3\xA9.fr", 11},
                  });
    // Queries are not folded, so "B.c" finds nothing although the stored pattern was. A trailing
    // dot is not dropped either. Equal patterns report in the order they were added, as 4 then 9.
    // The full pattern ".p.q" is the same key as the suffix ".p.q" of "a.p.q", so that name
    // reports 10 as well.
    expectQueries(group, {
                             {"b.c", {1}},
                             {"B.c", {}},
                             {"b.c.", {}},
                             {"xb.c", {}},
                             {"a.b.c", {1}},
                             {".b.c", {1}},
                             {"x.y", {7, 3}},
                             {"w.x.y", {3}},
                             {"m.n", {4, 9}},
                             {"z.m.n", {4, 9}},
                             {".p.q", {10}},
                             {"a.p.q", {10}},
                             {"p.q", {}},
                             {"\xC3\xA9.fr", {11}},
                             {"\xC3\xA8.fr", {}},
                             {"", {}},
                         });
}

TEST(MphMatcherGroup, AskedBeforeBuildFindsNothing) {
    MphMatcherGroup group;
    group.AddDomainMatcher(DomainMatcher("b.c"), 1);
    EXPECT_EQ(group.Match("b.c"), MatchList{});
    EXPECT_FALSE(group.MatchAny("b.c"));
    EXPECT_EQ(group.Lookup(MphMatcherGroup::RollingHash(0, "b.c"), "b.c"), 0u);
}

TEST(MphMatcherGroup, EmptyPatterns) {
    MphMatcherGroup empty;
    addAll(empty, {});
    // Even without keys both tables have one entry, and lookups in them must still come out empty.
    EXPECT_EQ(empty.SeedTableSize(), 1u);
    EXPECT_EQ(empty.SlotTableSize(), 1u);
    expectQueries(empty, {{"", {}}, {"a", {}}, {".", {}}});

    MphMatcherGroup exact;
    addAll(exact, {{MatcherKind::Full, "", 1}});
    expectQueries(exact, {{"", {1}}, {"a", {}}, {"a.", {}}});

    MphMatcherGroup domain;
    // The empty domain pattern yields the keys "" and ".", so it matches the empty name and names
    // that end in a dot, but not "a".
    addAll(domain, {{MatcherKind::Domain, "", 2}});
    expectQueries(domain, {{"", {2}}, {"a.", {2}}, {"a.b.", {2}}, {"a", {}}});
}

TEST(MphMatcherGroup, TableSizes) {
    MphMatcherGroup group;
    std::vector<Pattern> patterns;
    for (uint32_t i = 0; i < 50; ++i) {
        std::string name = "d";
        name.append(std::to_string(i)).append(".com");
        patterns.push_back({MatcherKind::Domain, name, i + 1});
    }
    addAll(group, patterns);
    // Fifty domain patterns make 100 keys. 100 / 4 is 25, which rounds up to the power of two 32,
    // and 100 slots round up to 128.
    EXPECT_EQ(group.KeyCount(), 100u);
    EXPECT_EQ(group.SeedTableSize(), 32u);  // at least 100 / 4
    EXPECT_EQ(group.SlotTableSize(), 128u);
    EXPECT_EQ(group.FallbackKeyCount(), 0u);
}

// More dotted suffixes than the query keeps on its stack.
TEST(MphMatcherGroup, ManySuffixesDeepestFirst) {
    MphMatcherGroup group;
    DomainMatcherGroup labels;
    std::string pattern = "a";
    for (uint32_t k = 1; k <= 20; ++k) {
        group.AddDomainMatcher(DomainMatcher(pattern), k);
        labels.Add(DomainMatcher(pattern), k);
        pattern += ".a";
    }
    EXPECT_TRUE(group.Build());
    std::string domain = "x";
    for (int k = 0; k < 25; ++k) {
        domain += ".a";
    }
    // The domain has 25 dotted suffixes but the longest pattern has 20 labels, so the five longest
    // suffixes find nothing and the list runs from 20 down to 1.
    MatchList expected;
    for (uint32_t k = 20; k >= 1; --k) {
        expected.push_back(k);
    }
    EXPECT_EQ(group.Match(domain), expected);
    EXPECT_EQ(labels.Match(domain), expected);
}

// Five letters and forty numbers give just 200 labels, so equal patterns and patterns that are
// suffixes of others are common. About a third are Full.
std::vector<Pattern> randomPatterns(uint32_t count, std::mt19937& rng) {
    std::vector<Pattern> patterns;
    std::uniform_int_distribution<int> labels(1, 3);
    std::uniform_int_distribution<int> letter(0, 4);
    for (uint32_t i = 0; i < count; ++i) {
        std::string text;
        int n = labels(rng);
        for (int l = 0; l < n; ++l) {
            if (l) {
                text += '.';
            }
            text += std::string(1, static_cast<char>('a' + letter(rng))) + std::to_string(rng() % 40);
        }
        patterns.push_back({rng() % 3 == 0 ? MatcherKind::Full : MatcherKind::Domain, text, i + 1});
    }
    return patterns;
}

// Buckets that the bounded seed search cannot place go to the fallback map;
// the answers must be those of an unbounded build.
TEST(MphMatcherGroup, BoundedSeedSearchFallsBackCorrectly) {
    // The engine's sequence is fixed by the standard but that of the distributions is not, so the
    // patterns may differ between standard libraries.
    std::mt19937 rng(15);
    auto patterns = randomPatterns(3000, rng);
    std::vector<std::string> queries;
    // Each pattern is asked for as itself, as the parent of a longer name, and with a character
    // added to its last label.
    for (const auto& p : patterns) {
        queries.push_back(p.text);
        queries.push_back(std::string("w.").append(p.text));
        queries.push_back(std::string(p.text).append("x"));
    }
    for (int i = 0; i < 500; ++i) {
        queries.push_back(
            std::string("q").append(std::to_string(i)).append(".b").append(std::to_string(i % 40)));
    }

    MphMatcherGroup reference;
    addAll(reference, patterns);
    // The reference must have placed every key in its tables; otherwise the comparison would set
    // one fallback map against another.
    EXPECT_EQ(reference.FallbackKeyCount(), 0u);

    struct Limits {
        const char* name;
        MphBuildLimits limits;
    };
    // The first two rows cap the seeds tried for a single bucket; the last two leave that cap at
    // 65536 and starve the build as a whole.
    const std::vector<Limits> tight = {
        {"one seed per bucket", {1, 1u << 20, 32}},
        {"two seeds per bucket", {2, 1u << 20, 32}},
        {"budget runs out midway", {1u << 16, 500, 0}},
        {"no budget at all", {1u << 16, 0, 0}},
    };
    for (const auto& t : tight) {
        MphMatcherGroup bounded(t.limits);
        addAll(bounded, patterns);
        // Without keys in the fallback the comparison below would prove nothing about it. addAll
        // has also checked that Build still succeeds when its search is cut short.
        EXPECT_GT(bounded.FallbackKeyCount(), 0u) << t.name;
        EXPECT_LE(bounded.FallbackKeyCount(), bounded.KeyCount()) << t.name;
        for (const auto& q : queries) {
            ASSERT_EQ(bounded.Match(q), reference.Match(q)) << t.name << " " << q;
            ASSERT_EQ(bounded.MatchAny(q), reference.MatchAny(q)) << t.name << " " << q;
        }
    }
    MphMatcherGroup none({1u << 16, 0, 0});
    addAll(none, patterns);
    EXPECT_EQ(none.FallbackKeyCount(), none.KeyCount());
}

}  // namespace
}  // namespace Router
