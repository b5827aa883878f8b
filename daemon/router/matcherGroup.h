#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/router/matcher.h"

namespace Router {

// Lets the hash maps below be asked with a string_view without making a string.
struct StringViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringViewHash, std::equal_to<>>;

// Calls fn(label) for each dot-separated label from the right end. A leading dot
// adds no label; a trailing dot adds an empty label first; "" adds none.
template <typename Fn>
void ForEachLabelFromRight(std::string_view text, Fn&& fn) {
    size_t end = text.size();
    while (end > 0) {
        size_t dot = text.rfind('.', end - 1);
        if (dot == std::string_view::npos) {
            fn(text.substr(0, end));
            return;
        }
        if (!fn(text.substr(dot + 1, end - dot - 1))) {
            return;
        }
        if (dot == 0) {
            return;
        }
        end = dot;
    }
}

// Domain patterns in a trie of labels, walked from the right.
class DomainMatcherGroup : public IMatcherGroup {
  public:
    DomainMatcherGroup();
    ~DomainMatcherGroup() override;
    void Add(const DomainMatcher& matcher, uint32_t index);
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

  private:
    struct Node {
        MatchList values;
        StringMap<std::unique_ptr<Node>> children;
    };
    std::unique_ptr<Node> m_root;
};

class FullMatcherGroup : public IMatcherGroup {
  public:
    void Add(const FullMatcher& matcher, uint32_t index);
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

  private:
    StringMap<MatchList> m_patterns;
};

// Any pattern object, asked one by one in order of addition.
class SimpleMatcherGroup : public IMatcherGroup {
  public:
    void Add(std::shared_ptr<IMatcher> matcher, uint32_t index);
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

  private:
    std::vector<std::pair<std::shared_ptr<IMatcher>, uint32_t>> m_entries;
};

// Keywords tried one by one. Match lists one index per occurrence, ordered by
// the position where the keyword begins and, at one position, by addition;
// an empty keyword occurs once, at position 0.
class SubstrMatcherGroup : public IMatcherGroup {
  public:
    void Add(const SubstrMatcher& matcher, uint32_t index);
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

  private:
    std::vector<std::string> m_keywords;
    std::vector<uint32_t> m_indices;
};

}  // namespace Router
