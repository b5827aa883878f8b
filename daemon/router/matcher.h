#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Domain patterns of the DNS path. Matching works on the bytes of the domain
// exactly as the caller passes them: nothing here folds case or strips a
// trailing dot.
namespace Router {

using MatchList = std::vector<uint32_t>;

enum class MatcherKind : uint8_t {
    Full = 0,
    Domain = 1,
    Substr = 2,
    Regex = 3,
};

class IMatcher {
  public:
    virtual ~IMatcher() = default;
    virtual MatcherKind Type() const = 0;
    virtual std::string Pattern() const = 0;
    // The kind's prefix ("full:", "domain:", "keyword:", "regex:") and the pattern.
    virtual std::string String() const = 0;
    virtual bool Match(std::string_view domain) const = 0;
};

// A group asks many patterns at once; the indices are those the index matcher
// handed out when the patterns were added.
class IMatcherGroup {
  public:
    virtual ~IMatcherGroup() = default;
    virtual MatchList Match(std::string_view domain) const = 0;
    virtual bool MatchAny(std::string_view domain) const = 0;
};

class FullMatcher : public IMatcher {
  public:
    explicit FullMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherKind Type() const override { return MatcherKind::Full; }
    std::string Pattern() const override { return m_pattern; }
    std::string String() const override { return "full:" + m_pattern; }
    bool Match(std::string_view domain) const override;
    const std::string& PatternRef() const { return m_pattern; }

  private:
    std::string m_pattern;
};

// The domain itself and every name below it.
class DomainMatcher : public IMatcher {
  public:
    explicit DomainMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherKind Type() const override { return MatcherKind::Domain; }
    std::string Pattern() const override { return m_pattern; }
    std::string String() const override { return "domain:" + m_pattern; }
    bool Match(std::string_view domain) const override;
    const std::string& PatternRef() const { return m_pattern; }

  private:
    std::string m_pattern;
};

class SubstrMatcher : public IMatcher {
  public:
    explicit SubstrMatcher(std::string pattern) : m_pattern(std::move(pattern)) {}
    MatcherKind Type() const override { return MatcherKind::Substr; }
    std::string Pattern() const override { return m_pattern; }
    std::string String() const override { return "keyword:" + m_pattern; }
    bool Match(std::string_view domain) const override;
    const std::string& PatternRef() const { return m_pattern; }

  private:
    std::string m_pattern;
};

// ECMAScript grammar, case sensitive, and the whole domain must match. The
// constructor throws std::regex_error for an expression that does not compile.
class RegexMatcher : public IMatcher {
  public:
    explicit RegexMatcher(const std::string& pattern);
    ~RegexMatcher() override;
    MatcherKind Type() const override { return MatcherKind::Regex; }
    std::string Pattern() const override { return m_pattern; }
    std::string String() const override { return "regex:" + m_pattern; }
    bool Match(std::string_view domain) const override;
    // Bytes that every matching domain holds in a row (possibly none); a domain
    // without them is refused before the expression engine runs.
    const std::string& RequiredLiteral() const { return m_literal; }

  private:
    // Kept out of this header so that only one unit instantiates the engine.
    struct Compiled;
    std::unique_ptr<const Compiled> m_regex;
    std::string m_pattern;
    std::string m_literal;
};

// The longest run of plain characters that every full match of the
// ECMAScript expression must contain, or "" when none can be proved (an
// alternation at the top level, for instance).
std::string RequiredLiteralOf(std::string_view expression);

// The text to put into a DomainMatcher: letters folded to lower case, or the
// empty string when the text holds a byte other than a letter, digit, '-' or '.'.
std::string NormalizeDomainPattern(std::string text);

// Concatenate the lists first to last (JoinMatches) or last to first
// (JoinMatchesReversed), each list in its own order; nothing is sorted or removed.
MatchList JoinMatches(const std::vector<MatchList>& lists);
MatchList JoinMatchesReversed(const std::vector<MatchList>& lists);

}  // namespace Router
