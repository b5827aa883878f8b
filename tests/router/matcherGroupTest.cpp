/*
 * Tests the separate groups that hold one kind of pattern, and the simple group that takes mixed
 * kinds. Patterns go in with indices chosen by the caller, and queries follow directly, with no
 * build step. The order of hits depends on the group: deepest domain first, keywords by position,
 * otherwise order of addition.
 */
#include "daemon/router/matcherGroup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Router {
namespace {

struct Query {
    std::string domain;
    MatchList expected;
};

template <typename Group>
void expectQueries(const Group& group, const std::vector<Query>& queries) {
    for (const auto& q : queries) {
        EXPECT_EQ(group.Match(q.domain), q.expected) << "\"" << q.domain << "\"";
        EXPECT_EQ(group.MatchAny(q.domain), !q.expected.empty()) << "\"" << q.domain << "\"";
    }
}

TEST(LabelSplit, FromTheRight) {
    auto split = [](std::string_view text) {
        std::vector<std::string> labels;
        ForEachLabelFromRight(text, [&](std::string_view label) {
            labels.emplace_back(label);
            // Returning true asks for the next label.
            return true;
        });
        return labels;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(split("b.c"), (L{"c", "b"}));
    EXPECT_EQ(split(".b.c"), (L{"c", "b"}));
    // A trailing dot yields an empty label first, while the leading dot above yields none.
    EXPECT_EQ(split("b.c."), (L{"", "c", "b"}));
    EXPECT_EQ(split("a..b"), (L{"b", "", "a"}));
    EXPECT_EQ(split(""), L{});
    EXPECT_EQ(split("."), (L{""}));
}

TEST(DomainMatcherGroup, LabelTrie) {
    DomainMatcherGroup group;
    group.Add(DomainMatcher("c"), 1);
    group.Add(DomainMatcher("b.c"), 2);
    group.Add(DomainMatcher("x.y"), 3);
    group.Add(DomainMatcher("x.y"), 4);
    group.Add(DomainMatcher(""), 5);
    // "y" is a node on the way to "x.y" and has no index itself. "b.c." starts with an empty
    // label, which has no branch here. Index 5, the empty pattern, appears in none of the lists.
    expectQueries(group, {
                             {"a.b.c", {2, 1}},
                             {"b.c", {2, 1}},
                             {"xb.c", {1}},
                             {".b.c", {2, 1}},
                             {"b.c.", {}},
                             {"B.c", {1}},
                             {"c", {1}},
                             {"x.y", {3, 4}},
                             {"w.x.y", {3, 4}},
                             {"y", {}},
                             {"", {}},
                             {"d", {}},
                         });
}

TEST(DomainMatcherGroup, DeepPatternIsFreedWithoutRecursion) {
    std::string deep;
    // Makes a trie path of 200001 labels; freeing it with one nested call per level could exhaust
    // the stack.
    for (int i = 0; i < 200000; ++i) {
        deep += "a.";
    }
    deep += "com";
    auto group = std::make_unique<DomainMatcherGroup>();
    group->Add(DomainMatcher(deep), 1);
    EXPECT_EQ(group->Match(deep), MatchList{1});
    group.reset();
}

TEST(FullMatcherGroup, ExactBytes) {
    FullMatcherGroup group;
    group.Add(FullMatcher("b.c"), 1);
    group.Add(FullMatcher(""), 2);
    group.Add(FullMatcher("b.c"), 3);
    expectQueries(group, {{"b.c", {1, 3}}, {"a.b.c", {}}, {"B.c", {}}, {"", {2}}, {"b.c.", {}}});
}

TEST(SubstrMatcherGroup, KeywordsByPosition) {
    SubstrMatcherGroup group;
    group.Add(SubstrMatcher("ab"), 1);
    group.Add(SubstrMatcher("b"), 2);
    group.Add(SubstrMatcher("bc"), 3);
    // At position 1 of "abc" this group lists "b" (2) before "bc" (3).
    expectQueries(group,
                  {{"abc", {1, 2, 3}}, {"abab", {1, 2, 1, 2}}, {"xABy", {}}, {"xaby", {1, 2}}, {"", {}}});

    SubstrMatcherGroup empty;
    empty.Add(SubstrMatcher(""), 7);
    // The empty keyword is reported once per name, not once per position.
    expectQueries(empty, {{"", {7}}, {"x", {7}}});
    SubstrMatcherGroup none;
    expectQueries(none, {{"x", {}}});
}

TEST(SimpleMatcherGroup, OrderOfAddition) {
    SimpleMatcherGroup group;
    group.Add(std::make_shared<RegexMatcher>(".*c"), 4);
    group.Add(std::make_shared<SubstrMatcher>("b"), 2);
    group.Add(std::make_shared<FullMatcher>("abc"), 9);
    group.Add(std::make_shared<DomainMatcher>("c"), 1);
    // Indices play no part in the order: 4 precedes 2 because it was added first.
    expectQueries(group, {{"abc", {4, 2, 9}}, {"a.c", {4, 1}}, {"b", {2}}, {"zz", {}}});
    SimpleMatcherGroup none;
    expectQueries(none, {{"abc", {}}});
}

}  // namespace
}  // namespace Router
