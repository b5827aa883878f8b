/*
 * Four ways of answering which added indices match a domain: a trie of labels, a hash map of whole
 * strings, a list of matcher objects and a list of keywords. Add stores a caller's index beside
 * its pattern, Match collects the stored indices, and MatchAny stops at the first hit without
 * building a list. Nothing here removes repeated indices. No group locks its tables, so Add must
 * not run at the same time as a query.
 */
#include "daemon/router/matcherGroup.h"

#include <algorithm>
#include <tuple>

namespace Router {

DomainMatcherGroup::DomainMatcherGroup() : m_root(std::make_unique<Node>()) {}

DomainMatcherGroup::~DomainMatcherGroup() {
    // Tear the trie down without recursion so that a pattern of thousands of
    // labels cannot exhaust the stack.
    std::vector<std::unique_ptr<Node>> pending;
    pending.push_back(std::move(m_root));
    while (!pending.empty()) {
        std::unique_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        for (auto& [label, child] : node->children) {
            pending.push_back(std::move(child));
        }
    }
}

// "example.com" goes down through "com" and then "example", and its index lands on the last node.
// Adding the same pattern again appends to that node's list. An empty pattern has no labels, so
// its index stays on the root, whose values the queries do not read.
void DomainMatcherGroup::Add(const DomainMatcher& matcher, uint32_t index) {
    Node* node = m_root.get();
    ForEachLabelFromRight(matcher.PatternRef(), [&](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            it = node->children.emplace(std::string(label), std::make_unique<Node>()).first;
        }
        node = it->second.get();
        return true;
    });
    node->values.push_back(index);
}

// Collects one list per matching suffix, shortest first: with "com" as 1 and "example.com" as 2,
// "a.example.com" keeps {1} and then {2}. Whole labels are compared, so "badexample.com" does not
// match "example.com".
MatchList DomainMatcherGroup::Match(std::string_view domain) const {
    std::vector<MatchList> kept;
    const Node* node = m_root.get();
    ForEachLabelFromRight(domain, [&](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            return false;
        }
        node = it->second.get();
        if (!node->values.empty()) {
            kept.push_back(node->values);
        }
        // A leaf cannot lead to a longer pattern, so the walk ends there and skips the labels left
        // over.
        return !node->children.empty();
    });
    return JoinMatchesReversed(kept);
}

bool DomainMatcherGroup::MatchAny(std::string_view domain) const {
    bool found = false;
    const Node* node = m_root.get();
    ForEachLabelFromRight(domain, [&](std::string_view label) {
        auto it = node->children.find(label);
        if (it == node->children.end()) {
            return false;
        }
        node = it->second.get();
        if (!node->values.empty()) {
            found = true;
            return false;
        }
        return !node->children.empty();
    });
    return found;
}

void FullMatcherGroup::Add(const FullMatcher& matcher, uint32_t index) {
    auto it = m_patterns.find(std::string_view(matcher.PatternRef()));
    if (it == m_patterns.end()) {
        m_patterns.emplace(matcher.PatternRef(), MatchList{index});
    } else {
        it->second.push_back(index);
    }
}

MatchList FullMatcherGroup::Match(std::string_view domain) const {
    auto it = m_patterns.find(domain);
    return it == m_patterns.end() ? MatchList() : it->second;
}

bool FullMatcherGroup::MatchAny(std::string_view domain) const {
    return m_patterns.find(domain) != m_patterns.end();
}

// The matcher must not be null, because both queries dereference it unchecked.
void SimpleMatcherGroup::Add(std::shared_ptr<IMatcher> matcher, uint32_t index) {
    m_entries.emplace_back(std::move(matcher), index);
}

MatchList SimpleMatcherGroup::Match(std::string_view domain) const {
    MatchList out;
    for (const auto& [matcher, index] : m_entries) {
        if (matcher->Match(domain)) {
            out.push_back(index);
        }
    }
    return out;
}

bool SimpleMatcherGroup::MatchAny(std::string_view domain) const {
    for (const auto& entry : m_entries) {
        if (entry.first->Match(domain)) {
            return true;
        }
    }
    return false;
}

// The two vectors run in parallel: m_indices[k] belongs to m_keywords[k], so they must grow
// together.
void SubstrMatcherGroup::Add(const SubstrMatcher& matcher, uint32_t index) {
    m_keywords.push_back(matcher.PatternRef());
    m_indices.push_back(index);
}

MatchList SubstrMatcherGroup::Match(std::string_view domain) const {
    // (position, order of addition) of every occurrence.
    std::vector<std::pair<size_t, size_t>> hits;
    for (size_t k = 0; k < m_keywords.size(); ++k) {
        const std::string& keyword = m_keywords[k];
        // Without this case, find() would report an empty keyword at every position of the domain.
        if (keyword.empty()) {
            hits.emplace_back(0, k);
            continue;
        }
        if (domain.size() < keyword.size()) {
            continue;
        }
        // Stepping by one rather than by the keyword's length keeps overlapping hits: "aa" in
        // "aaa" is found at 0 and at 1.
        for (size_t pos = domain.find(keyword); pos != std::string_view::npos;
             pos = domain.find(keyword, pos + 1)) {
            hits.emplace_back(pos, k);
        }
    }
    std::sort(hits.begin(), hits.end());
    MatchList out;
    out.reserve(hits.size());
    for (const auto& hit : hits) {
        out.push_back(m_indices[hit.second]);
    }
    return out;
}

bool SubstrMatcherGroup::MatchAny(std::string_view domain) const {
    for (const std::string& keyword : m_keywords) {
        if (domain.size() >= keyword.size() && domain.find(keyword) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace Router
