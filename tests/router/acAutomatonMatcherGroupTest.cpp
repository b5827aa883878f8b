/*
 * Checks which indices the Aho-Corasick matcher group reports, and in what order. Patterns are
 * added with an index, Build() must run next, and then Match() and MatchAny() are asked. Exact and
 * domain hits come before keyword hits, which follow their start position in the name, so the
 * order inside an expected list matters.
 */
#include "daemon/router/acAutomatonMatcherGroup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Router {
namespace {

struct Query {
    std::string domain;
    MatchList expected;
};

// The MatchAny() answer is derived from the expected list, so a name on which the two methods
// disagree must be checked by hand.
void expectQueries(const ACAutomatonMatcherGroup& group, const std::vector<Query>& queries) {
    for (const auto& q : queries) {
        EXPECT_EQ(group.Match(q.domain), q.expected) << "\"" << q.domain << "\"";
        EXPECT_EQ(group.MatchAny(q.domain), !q.expected.empty()) << "\"" << q.domain << "\"";
    }
}

ACAutomatonMatcherGroup keywords(const std::vector<std::string>& texts) {
    ACAutomatonMatcherGroup group;
    uint32_t index = 0;
    for (const auto& text : texts) {
        group.Add(SubstrMatcher(text), ++index);
    }
    EXPECT_TRUE(group.Build());
    return group;
}

TEST(ACAutomatonMatcherGroup, KeywordReportOrder) {
    // In "abc", position 0 gives "ab" (1); position 1 gives the longer "bc" (3) before "b" (2).
    auto group = keywords({"ab", "b", "bc"});
    expectQueries(group, {
                             {"abc", {1, 3, 2}},
                             {"abab", {1, 2, 1, 2}},
                             {"xaby", {1, 2}},
                             {"zzz", {}},
                             {"", {}},
                         });
}

TEST(ACAutomatonMatcherGroup, LongestFirstThenShortestToLongest) {
    // At position 0 of "abcd" the trie path reached is "abcd" itself (index 4),
    // then the other keywords that begin there, shortest first.
    auto group = keywords({"a", "ab", "abc", "abcd", "cd"});
    expectQueries(group, {{"abcd", {4, 1, 2, 3, 5}}, {"xabc", {3, 1, 2}}});
}

TEST(ACAutomatonMatcherGroup, AlphabetFoldsCaseAndOtherBytes) {
    auto group = keywords({"ab", "A_B", "Z9-."});
    // '_' shares a symbol with '*', '/' and 0x80, while '-' stays distinct, so "z9_." misses. The
    // literal is split after \x80 because a following 'b' would be read as another hex digit.
    expectQueries(group, {
                             {"xABy", {1}},
                             {"a*b", {2}},
                             {"a/b", {2}},
                             {"a\x80"
                              "b",
                              {2}},
                             {"aab", {1}},
                             {"z9-.com", {3}},
                             {"Z9-.", {3}},
                             {"z9_.", {}},
                         });
}

TEST(ACAutomatonMatcherGroup, EmptyKeywordLivesAtTheRoot) {
    auto group = keywords({"", "q"});
    // Match() does not list the empty keyword, although MatchAny() reports it for an empty name.
    EXPECT_EQ(group.Match(""), MatchList{});
    EXPECT_TRUE(group.MatchAny(""));
    EXPECT_EQ(group.Match("abc"), MatchList{});
    EXPECT_EQ(group.Match("aqa"), MatchList{2});

    auto none = keywords({"q"});
    EXPECT_FALSE(none.MatchAny(""));
}

TEST(ACAutomatonMatcherGroup, AnchoredPatterns) {
    ACAutomatonMatcherGroup group;
    group.AddDomainMatcher(DomainMatcher("b.c"), 1);
    group.AddFullMatcher(FullMatcher("a.b.c"), 2);
    group.AddDomainMatcher(DomainMatcher("c"), 3);
    group.Add(SubstrMatcher("x"), 4);
    group.AddFullMatcher(FullMatcher("B.c"), 5);
    EXPECT_TRUE(group.Build());
    // "xb.c" ends in "b.c" but not at a label boundary, so the domain "c" (3) matches and the
    // keyword "x" (4) follows.
    expectQueries(group, {
                             {"a.b.c", {2, 1, 3}},
                             {"b.c", {5, 1, 3}},
                             {"B.C", {5, 1, 3}},
                             {"xb.c", {3, 4}},
                             {"b.c.", {}},
                             {"b.d", {}},
                             {"x.a.b.c", {1, 3, 4}},
                         });
}

TEST(ACAutomatonMatcherGroup, EmptyDomainYieldsRootExactThenDomain) {
    ACAutomatonMatcherGroup group;
    group.AddDomainMatcher(DomainMatcher(""), 1);
    group.AddFullMatcher(FullMatcher(""), 2);
    EXPECT_TRUE(group.Build());
    EXPECT_EQ(group.Match(""), (MatchList{2, 1}));
    EXPECT_TRUE(group.MatchAny(""));
}

}  // namespace
}  // namespace Router
