// GCC 12 reports a false maybe-uninitialized inside its own <regex> when
// building with the sanitizers; the whole engine lives in this unit.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "daemon/router/matcher.h"

#include <regex>

namespace Router {

// Defined in this unit so that the destructor below sees the whole type when unique_ptr deletes
// it.
struct RegexMatcher::Compiled {
    std::regex regex;
};

bool FullMatcher::Match(std::string_view domain) const {
    return domain == m_pattern;
}

bool DomainMatcher::Match(std::string_view domain) const {
    if (!domain.ends_with(m_pattern)) {
        return false;
    }
    size_t start = domain.size() - m_pattern.size();
    return start == 0 || domain[start - 1] == '.';
}

bool SubstrMatcher::Match(std::string_view domain) const {
    if (domain.size() < m_pattern.size()) {
        return false;
    }
    // An empty pattern is found in every domain.
    return domain.find(m_pattern) != std::string_view::npos;
}

// The expression compiles first, because m_regex is declared first; one that throws never reaches
// RequiredLiteralOf.
RegexMatcher::RegexMatcher(const std::string& pattern)
    : m_regex(new Compiled{std::regex(pattern, std::regex::ECMAScript)}),
      m_pattern(pattern),
      m_literal(RequiredLiteralOf(pattern)) {}

RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::Match(std::string_view domain) const {
    // The expression engine is slow; most domains lack the expression's fixed
    // text and are refused by one search.
    if (!m_literal.empty() && domain.find(m_literal) == std::string_view::npos) {
        return false;
    }
    return std::regex_match(domain.begin(), domain.end(), m_regex->regex);
}

// Collects runs of plain bytes outside groups and keeps the longest. Whatever is uncertain ends a
// run: the result may be shorter than possible, but must not hold a byte that a match could lack.
// For ads?\.example\.com$ the s is dropped and ad is kept, then .example.com with 12 bytes
// replaces it.
std::string RequiredLiteralOf(std::string_view re) {
    auto isAlnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    std::string best;
    std::string run;
    bool lastLiteral = false;  // the previous token is the last byte of run
    auto commit = [&] {
        if (run.size() > best.size()) {
            best = run;
        }
        run.clear();
        lastLiteral = false;
    };
    int depth = 0;
    size_t i = 0;
    while (i < re.size()) {
        char c = re[i];
        if (c == '\\') {
            if (i + 1 >= re.size()) {
                return std::string();
            }
            char e = re[i + 1];
            i += 2;
            if (isAlnum(e) || e == '_') {
                // A class, an assertion, a back reference or a character
                // code: not plain text, and what follows it may be part of it.
                commit();
                // This may also swallow plain text, such as the ads in \dads, which only costs a
                // literal.
                while (i < re.size() && (isAlnum(re[i]) || re[i] == '_')) {
                    ++i;
                }
                continue;
            }
            if (depth == 0) {
                run += e;
                lastLiteral = true;
            }
            continue;
        }
        if (c == '[') {
            commit();
            ++i;
            if (i < re.size() && re[i] == '^') {
                ++i;
            }
            if (i < re.size() && re[i] == ']') {
                return std::string();  // an edge of the grammar: give up
            }
            while (i < re.size() && re[i] != ']') {
                // An escaped bracket does not close the class. Skipping two may pass the end,
                // which the next test catches.
                i += re[i] == '\\' ? 2 : 1;
            }
            if (i >= re.size()) {
                return std::string();
            }
            ++i;
            continue;
        }
        if (c == '(') {
            // A group may be optional or repeated, so its text does not count and the runs on
            // either side of it stay apart.
            commit();
            ++depth;
            ++i;
            continue;
        }
        if (c == ')') {
            commit();
            --depth;
            ++i;
            continue;
        }
        if (c == '|') {
            if (depth == 0) {
                // Either branch may match alone, so even a run already found proves nothing.
                return std::string();
            }
            ++i;
            continue;
        }
        if (c == '?' || c == '*' || c == '{' || c == '+') {
            if (lastLiteral && depth == 0) {
                // With + the byte is present at least once and stays, but the run still ends: ab+c
                // also matches abbc, so abc is not certain. A { is taken as possibly zero,
                // whatever its numbers.
                if (c != '+') {
                    run.pop_back();  // the byte before may be absent
                }
            }
            commit();
            if (c == '{') {
                // The digits of the count must not be read as plain text.
                while (i < re.size() && re[i] != '}') {
                    ++i;
                }
            }
            ++i;
            continue;
        }
        if (c == '.' || c == '^' || c == '$' || c == ']' || c == '}') {
            commit();
            ++i;
            continue;
        }
        if (depth == 0) {
            run += c;
            lastLiteral = true;
        }
        ++i;
    }
    // A run that reaches the end of the expression has not been compared yet.
    commit();
    return best;
}

std::string NormalizeDomainPattern(std::string text) {
    bool upper = false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool lower = c >= 'a' && c <= 'z';
        bool capital = c >= 'A' && c <= 'Z';
        bool digit = c >= '0' && c <= '9';
        // Empty text also returns empty, so a caller cannot tell it from refused text.
        if (!lower && !capital && !digit && c != '-' && c != '.') {
            return std::string();
        }
        upper = upper || capital;
    }
    if (upper) {
        for (char& ch : text) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
    }
    return text;
}

namespace {

// Serves forward and reverse iterators alike. count must equal the number of lists in the range,
// since 0 and 1 are answered without looping.
template <typename It>
MatchList joinRange(It begin, It end, size_t count) {
    if (count == 0) {
        return MatchList();
    }
    if (count == 1) {
        return *begin;
    }
    MatchList out;
    out.reserve(5);
    for (It it = begin; it != end; ++it) {
        out.insert(out.end(), it->begin(), it->end());
    }
    return out;
}

}  // namespace

MatchList JoinMatches(const std::vector<MatchList>& lists) {
    return joinRange(lists.begin(), lists.end(), lists.size());
}

// Only the order of the lists turns: {1, 2} and {3} give 3, 1, 2.
MatchList JoinMatchesReversed(const std::vector<MatchList>& lists) {
    return joinRange(lists.rbegin(), lists.rend(), lists.size());
}

}  // namespace Router
