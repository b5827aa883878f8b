/*
 * Holds the two index layouts, linear and mph, to the same answers. Patterns of four kinds are
 * added to both, each gets an index from the matcher itself, and after Build() the lists from
 * Match() are compared. Fixed tables spell out the order of hits and the places where the layouts
 * may differ; a randomized test then compares them on colliding patterns. Hits come as exact,
 * domain, keyword, then regular expression, whatever the order of addition between kinds.
 */
#include "daemon/router/indexMatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Router {
namespace {

struct Pattern {
    MatcherKind kind;
    std::string text;
};

// Two expected lists, because the layouts order keyword hits differently and the automaton also
// folds case.
struct Query {
    std::string domain;
    MatchList linear;
    MatchList mph;
};

std::shared_ptr<IMatcher> make(const Pattern& p) {
    switch (p.kind) {
        case MatcherKind::Full:
            return std::make_shared<FullMatcher>(p.text);
        case MatcherKind::Domain:
            return std::make_shared<DomainMatcher>(p.text);
        case MatcherKind::Substr:
            return std::make_shared<SubstrMatcher>(p.text);
        case MatcherKind::Regex:
            return std::make_shared<RegexMatcher>(p.text);
    }
    // Reached just for a value outside the four kinds; the switch has no default, which lets a
    // compiler warn when a kind is added to the enum.
    return nullptr;
}

// Indices come from Add(), so a pattern's index is its position in the list plus one. Build() has
// to follow the last addition.
void fill(IIndexMatcher& matcher, const std::vector<Pattern>& patterns) {
    for (const auto& p : patterns) {
        matcher.Add(make(p));
    }
    EXPECT_TRUE(matcher.Build());
}

TEST(IndexMatcher, NewMatcherIsEmpty) {
    LinearIndexMatcher linear;
    MphIndexMatcher mph;
    for (IIndexMatcher* m : std::vector<IIndexMatcher*>{&linear, &mph}) {
        EXPECT_EQ(m->Size(), 0u);
        // Building with no patterns counts as success, and queries then find nothing.
        EXPECT_TRUE(m->Build());
        EXPECT_EQ(m->Match("a.b"), MatchList{});
        EXPECT_FALSE(m->MatchAny("a.b"));
        EXPECT_FALSE(m->MatchAny(""));
    }
}

TEST(IndexMatcher, IndicesFollowAdditionWhateverTheKind) {
    LinearIndexMatcher linear;
    MphIndexMatcher mph;
    for (IIndexMatcher* m : std::vector<IIndexMatcher*>{&linear, &mph}) {
        EXPECT_EQ(m->Add(std::make_shared<RegexMatcher>("r.*")), 1u);
        EXPECT_EQ(m->Add(std::make_shared<SubstrMatcher>("k")), 2u);
        EXPECT_EQ(m->Add(std::make_shared<FullMatcher>("f.com")), 3u);
        EXPECT_EQ(m->Add(std::make_shared<DomainMatcher>("d.com")), 4u);
        // A repeated pattern is not merged: it takes its own index, and a match reports both 4 and
        // 5.
        EXPECT_EQ(m->Add(std::make_shared<DomainMatcher>("d.com")), 5u);
        EXPECT_EQ(m->Size(), 5u);
        EXPECT_TRUE(m->Build());
        EXPECT_EQ(m->Match("rx"), MatchList{1});
        EXPECT_TRUE(m->MatchAny("rx"));
        EXPECT_EQ(m->Match("a.d.com"), (MatchList{4, 5}));
    }
}

// Both layouts on one category; the lists differ only where the Aho-Corasick
// automaton folds case and bytes that the keyword scan compares exactly.
TEST(IndexMatcher, TableOfPatternsAndQueries) {
    const std::vector<Pattern> patterns = {
        {MatcherKind::Domain, "b.c"},         // 1
        {MatcherKind::Full, "a.b.c"},         // 2
        {MatcherKind::Domain, "c"},           // 3
        {MatcherKind::Substr, "ab"},          // 4
        {MatcherKind::Substr, "b"},           // 5
        {MatcherKind::Substr, "bc"},          // 6
        {MatcherKind::Regex, "(.*\\.)?z.*"},  // 7
        {MatcherKind::Full, "x.y"},           // 8
        {MatcherKind::Domain, "x.y"},         // 9
    };
    const std::vector<Query> queries = {
        {"a.b.c", {2, 1, 3, 5}, {2, 1, 3, 5}},
        {"abc", {4, 5, 6}, {4, 6, 5}},
        {"abab", {4, 5, 4, 5}, {4, 5, 4, 5}},
        {"x.y", {8, 9}, {8, 9}},
        {"w.x.y", {9}, {9}},
        {"q.zz", {7}, {7}},
        {"zb.c", {3, 5, 7}, {3, 5, 7}},
        {"xABy", {}, {4, 5}},
        {"nothing.here", {}, {}},
        {"", {}, {}},
    };
    LinearIndexMatcher linear;
    MphIndexMatcher mph;
    fill(linear, patterns);
    fill(mph, patterns);
    for (const auto& q : queries) {
        EXPECT_EQ(linear.Match(q.domain), q.linear) << "linear \"" << q.domain << "\"";
        EXPECT_EQ(linear.MatchAny(q.domain), !q.linear.empty()) << "linear \"" << q.domain << "\"";
        EXPECT_EQ(mph.Match(q.domain), q.mph) << "mph \"" << q.domain << "\"";
        EXPECT_EQ(mph.MatchAny(q.domain), !q.mph.empty()) << "mph \"" << q.domain << "\"";
    }
}

TEST(IndexMatcher, LinearExactThenKeyword) {
    LinearIndexMatcher linear;
    fill(linear, {{MatcherKind::Full, "ab.c"}, {MatcherKind::Substr, "b.c"}});
    EXPECT_EQ(linear.Match("ab.c"), (MatchList{1, 2}));
}

// Gives one to three characters, never an empty label. The modulus is 6 although the array has
// seven elements, which keeps the terminating zero out.
std::string randomLabel(std::mt19937& rng) {
    static const char kChars[] = "abc01-";
    std::string label;
    size_t n = 1 + rng() % 3;
    for (size_t i = 0; i < n; ++i) {
        label += kChars[rng() % 6];
    }
    return label;
}

std::string randomName(std::mt19937& rng, size_t maxLabels) {
    std::string name;
    size_t n = 1 + rng() % maxLabels;
    for (size_t i = 0; i < n; ++i) {
        if (i) {
            name += '.';
        }
        name += randomLabel(rng);
    }
    return name;
}

// Takes a copy, so the caller's list keeps its order. Repeated indices stay, so a keyword found
// twice must be found twice by both layouts.
MatchList sorted(MatchList list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Random categories over a tiny alphabet, so that patterns collide, nest and
// repeat. The layouts must agree: exactly, when a category has no keywords
// (whose order within one position the linear scan does not copy), and as a
// multiset otherwise. Keywords and names stay within lower-case letters,
// digits, '-' and '.', where the automaton's alphabet is exact.
TEST(IndexMatcher, LayoutsAgreeOnRandomCategories) {
    // The seed is fixed, and the standard defines the output of mt19937. Reducing it with % rather
    // than a library distribution keeps the sequence the same on other platforms, so a failing
    // round can be repeated.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 24; ++round) {
        bool withKeywords = round % 2 == 1;
        std::vector<Pattern> patterns;
        size_t count = 1 + rng() % 120;
        for (size_t i = 0; i < count; ++i) {
            // Keywords are the fourth choice, so even rounds, which draw from three, contain none
            // and can be compared in exact order.
            uint32_t pick = rng() % (withKeywords ? 4 : 3);
            if (pick == 0) {
                patterns.push_back({MatcherKind::Full, randomName(rng, 3)});
            } else if (pick == 1) {
                patterns.push_back({MatcherKind::Domain, randomName(rng, 3)});
            } else if (pick == 2) {
                // The optional prefix lets the label stand alone or after a dot: "(.*\.)?ab"
                // accepts "ab" and "c.ab" but not "cab".
                patterns.push_back({MatcherKind::Regex, "(.*\\.)?" + randomLabel(rng)});
            } else {
                patterns.push_back({MatcherKind::Substr, randomLabel(rng)});
            }
        }
        LinearIndexMatcher linear;
        MphIndexMatcher mph;
        // Built under its own limits, this matcher must still give the same lists as the default
        // one.
        MphIndexMatcher mphFallback(MphBuildLimits{1, 8, 0});
        fill(linear, patterns);
        fill(mph, patterns);
        fill(mphFallback, patterns);
        for (int q = 0; q < 200; ++q) {
            // Purely random names would seldom hit, so up to a third of the queries put a label in
            // front of a pattern. That is a sure hit for a domain or keyword and a near miss for
            // an exact name. For a regular expression the text is its source, so the name contains
            // characters such as '(' and '*'.
            std::string domain = q < static_cast<int>(patterns.size()) && q % 3 == 0
                                     ? randomLabel(rng) + "." + patterns[q].text
                                     : randomName(rng, 5);
            MatchList expected = linear.Match(domain);
            MatchList got = mph.Match(domain);
            if (withKeywords) {
                ASSERT_EQ(sorted(got), sorted(expected)) << "round " << round << " " << domain;
            } else {
                ASSERT_EQ(got, expected) << "round " << round << " " << domain;
            }
            // Compared unsorted even in keyword rounds, because both matchers share one layout and
            // so must agree on order too.
            ASSERT_EQ(mphFallback.Match(domain), got) << "round " << round << " " << domain;
            ASSERT_EQ(mph.MatchAny(domain), linear.MatchAny(domain)) << "round " << round << " " << domain;
            ASSERT_EQ(mphFallback.MatchAny(domain), linear.MatchAny(domain));
        }
    }
}

}  // namespace
}  // namespace Router
