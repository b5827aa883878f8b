#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/router/matcher.h"

namespace Router {

// Keywords (and, if asked, exact and domain patterns) in one Aho-Corasick
// automaton over a 39-symbol alphabet in which letters fold case and every byte
// other than a letter, digit, '-' or '.' is the same symbol. Patterns are
// entered, and domains read, from the last byte to the first.
class ACAutomatonMatcherGroup : public IMatcherGroup {
  public:
    static constexpr size_t kSymbols = 39;

    ACAutomatonMatcherGroup();
    ~ACAutomatonMatcherGroup() override;

    void Add(const SubstrMatcher& matcher, uint32_t index);
    void AddFullMatcher(const FullMatcher& matcher, uint32_t index);
    void AddDomainMatcher(const DomainMatcher& matcher, uint32_t index);
    // Enters the string from start; returns the node where it ends.
    uint32_t Insert(uint32_t start, std::string_view text, MatcherKind kind, uint32_t index);
    bool Build();

    // Exact indices of the whole domain, its domain indices, the domain indices
    // of the dotted suffixes longest first, then the keywords by the position
    // where they begin, left to right, one index per occurrence.
    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

    size_t NodeCount() const { return m_nodes.size(); }

  private:
    struct Node {
        std::array<uint32_t, kSymbols> next{};
        uint64_t trieEdges = 0;  // bit s: next[s] was made by inserting a pattern
        uint32_t outputLink = 0;
        uint32_t output = 0;
    };
    struct Output {
        MatchList lists[3];  // by MatcherKind: exact, domain, keyword
    };

    bool hasKeywords(uint32_t node) const {
        uint32_t out = m_nodes[node].output;
        return out != 0 && !m_outputs[out].lists[2].empty();
    }

    std::vector<Node> m_nodes;
    std::vector<Output> m_outputs;
};

}  // namespace Router
