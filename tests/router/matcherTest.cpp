// GCC 12 reports a false maybe-uninitialized inside its own <regex> when
// building with the sanitizers; this test runs the engine directly.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "daemon/router/matcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Router {
namespace {

// The switch has no default, so a value outside the enumerators falls through to nullptr, and
// callers use the result without a check. A malformed expression makes the Regex branch throw out
// of this function.
std::shared_ptr<IMatcher> make(MatcherKind kind, const std::string& text) {
    switch (kind) {
        case MatcherKind::Full:
            return std::make_shared<FullMatcher>(text);
        case MatcherKind::Domain:
            return std::make_shared<DomainMatcher>(text);
        case MatcherKind::Substr:
            return std::make_shared<SubstrMatcher>(text);
        case MatcherKind::Regex:
            return std::make_shared<RegexMatcher>(text);
    }
    return nullptr;
}

// One row of the table: a matcher built from kind and pattern must answer matches for domain.
struct PatternCase {
    MatcherKind kind;
    std::string pattern;
    std::string domain;
    bool matches;
};

TEST(PatternMatcher, MatchesTable) {
    const std::vector<PatternCase> cases = {
        {MatcherKind::Full, "", "", true},
        {MatcherKind::Full, "", "a", false},
        {MatcherKind::Full, "a.b", "a.b", true},
        {MatcherKind::Full, "a.b", "x.a.b", false},
        {MatcherKind::Full, "a.b", "A.b", false},
        {MatcherKind::Full, "a.b", "a.b.", false},
        {MatcherKind::Domain, "a.b", "a.b", true},
        {MatcherKind::Domain, "a.b", "x.a.b", true},
        {MatcherKind::Domain, "a.b", "xa.b", false},
        {MatcherKind::Domain, "a.b", "a.b.c", false},
        {MatcherKind::Domain, "a.b", "A.B", false},
        {MatcherKind::Domain, "a.b", "b", false},
        {MatcherKind::Substr, "", "", true},
        {MatcherKind::Substr, "", "anything", true},
        {MatcherKind::Substr, "ab", "xaby", true},
        {MatcherKind::Substr, "ab", "a.b", false},
        {MatcherKind::Substr, "ab", "xABy", false},
        {MatcherKind::Substr, "abc", "ab", false},
        {MatcherKind::Regex, "a.*", "abc", true},
        {MatcherKind::Regex, "a.*", "xabc", false},
        {MatcherKind::Regex, "a.*", "ABC", false},
        {MatcherKind::Regex, "b", "abc", false},
        {MatcherKind::Regex, "(^|\\.)example\\.com", "www.example.com", false},
        {MatcherKind::Regex, "(.*\\.)?example\\.com", "www.example.com", true},
    };
    for (const auto& c : cases) {
        auto matcher = make(c.kind, c.pattern);
        EXPECT_EQ(matcher->Match(c.domain), c.matches) << matcher->String() << " on \"" << c.domain << "\"";
        EXPECT_EQ(matcher->Type(), c.kind);
        EXPECT_EQ(matcher->Pattern(), c.pattern);
    }
}

// The prefix is not always the enumerator's name: Substr prints as "keyword:".
TEST(PatternMatcher, StringCarriesTheKindPrefix) {
    EXPECT_EQ(make(MatcherKind::Full, "a.b")->String(), "full:a.b");
    EXPECT_EQ(make(MatcherKind::Domain, "a.b")->String(), "domain:a.b");
    EXPECT_EQ(make(MatcherKind::Substr, "a.b")->String(), "keyword:a.b");
    EXPECT_EQ(make(MatcherKind::Regex, "a.b")->String(), "regex:a.b");
}

// A malformed expression is reported by the constructor, so no matcher for it ever exists and
// Match needs no error path.
TEST(PatternMatcher, BadRegularExpressionFailsConstruction) {
    EXPECT_THROW(RegexMatcher("("), std::regex_error);
    EXPECT_THROW(RegexMatcher("[a-"), std::regex_error);
    EXPECT_NO_THROW(RegexMatcher("a(b)?"));
}

TEST(PatternMatcher, RequiredLiteral) {
    // The literal is text that every match must contain, so it may be shorter than possible but
    // never wrong. In "abc?d" the c may be absent, which leaves "ab"; in "abc+d" one c is certain,
    // which leaves "abc". Of "b" and "cdef" around the repeat in "ab{2,3}cdef" the longer run
    // wins. The alternatives of "a|bcd" share no required text, so the answer is empty, meaning
    // that nothing can be ruled out beforehand.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(.+\\.)?example[0-9]+\\.com", "example"},
        {"(^|\\.)ads\\.tracker\\.net$", "ads.tracker.net"},
        {"abc?d", "ab"},
        {"abc*", "ab"},
        {"abc+d", "abc"},
        {"ab{2,3}cdef", "cdef"},
        {"a|bcd", ""},
        {"(a|b)cd", "cd"},
        {"x\\dyyyy", "x"},
        {"\\x41bc", ""},
        {"[a-z]+\\.cn", ".cn"},
        {"[]a]bb", ""},
        {"(?:ab)cd", "cd"},
        {"a.*", "a"},
        {".*", ""},
        {"", ""},
    };
    for (const auto& [expression, literal] : cases) {
        EXPECT_EQ(RequiredLiteralOf(expression), literal) << expression;
    }
}

// The fixed-text check in front of the expression engine never changes an answer.
TEST(PatternMatcher, RegexShortcutAgreesWithTheEngine) {
    // The mix covers constructs where a wrongly chosen literal would show: optional and repeated
    // characters, alternatives, a lookahead, a word boundary and a back reference.
    const std::vector<std::string> expressions = {
        "(.+\\.)?ab[0-9]+\\.com", "a+b?c*\\.ab", "(ab|ba)a\\.b", "ab{1,2}a", "[ab]a\\.b.*",
        "(?=.*ba)ab.*",           "a\\bb|ab",    "\\.ab\\.",     "b(a)\\1b", "a\\.?b",
    };
    // A fixed start value gives the same domains on every run, so a failure can be repeated.
    uint64_t state = 7;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the upper 31 bits are
        // used.
        return static_cast<uint32_t>(state >> 33);
    };
    const char kChars[] = "ab.1c";
    for (const auto& expression : expressions) {
        RegexMatcher matcher(expression);
        std::regex engine(expression, std::regex::ECMAScript);
        for (int q = 0; q < 400; ++q) {
            std::string domain;
            // Lengths run from 0 to 8, so the empty domain is tried too.
            size_t n = next() % 9;
            for (size_t i = 0; i < n; ++i) {
                // The remainder by 5 picks among the five characters and leaves out the
                // terminating zero.
                domain += kChars[next() % 5];
            }
            ASSERT_EQ(matcher.Match(domain), std::regex_match(domain, engine))
                << expression << " on " << domain;
        }
    }
}

TEST(PatternMatcher, NormalizeDomainPattern) {
    // ASCII letters are lowered; digits, '-' and '.' stay. One other character, such as '_', '*',
    // a space or a byte above 0x7F, rejects the whole pattern. Rejection is answered with an empty
    // string, the same as for empty input, so a caller can't tell the two apart from the result.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ab-Cd.EF", "ab-cd.ef"},
        {"ab-cd.ef", "ab-cd.ef"},
        {"", ""},
        {"a_b.c", ""},
        {"a b.c", ""},
        {"*.a.b", ""},
        {"caf\xC3\xA9.fr", ""},
        {std::string("a\x80"), ""},
        {"09.x-Y", "09.x-y"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(NormalizeDomainPattern(in), out) << in;
    }
}

// Reversing applies to the order of the lists, not to their contents: {1}, {2, 3} becomes 2, 3, 1
// and not 3, 2, 1. Duplicates stay and empty lists add nothing.
TEST(PatternMatcher, JoinMatches) {
    using Lists = std::vector<MatchList>;
    EXPECT_EQ(JoinMatches(Lists{}), MatchList{});
    EXPECT_EQ(JoinMatchesReversed(Lists{}), MatchList{});
    EXPECT_EQ(JoinMatches(Lists{{3, 1}}), (MatchList{3, 1}));
    EXPECT_EQ(JoinMatchesReversed(Lists{{3, 1}}), (MatchList{3, 1}));
    EXPECT_EQ(JoinMatches(Lists{{1}, {2, 3}}), (MatchList{1, 2, 3}));
    EXPECT_EQ(JoinMatchesReversed(Lists{{1}, {2, 3}}), (MatchList{2, 3, 1}));
    EXPECT_EQ(JoinMatches(Lists{{4}, {4}}), (MatchList{4, 4}));
    EXPECT_EQ(JoinMatchesReversed(Lists{{4}, {4}}), (MatchList{4, 4}));
    EXPECT_EQ(JoinMatchesReversed(Lists{{1}, {}, {2}}), (MatchList{2, 1}));
}

}  // namespace
}  // namespace Router
