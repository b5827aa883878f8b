/*
 * Finds which of many patterns occur in a domain with one walk over its bytes. The Add methods
 * enter patterns into a trie through Insert, Build turns the trie into a complete transition table
 * with keyword links, and Match and MatchAny walk that table. All patterns must be in before
 * Build, and Build must run before a query. Nodes and outputs are named by index; 0 stands for the
 * root or for no entry.
 */
#include "daemon/router/acAutomatonMatcherGroup.h"

#include <deque>

namespace Router {

namespace {

// Zero-filling gives symbol 0 to the bytes not set below. 'b' and 'B' both become 2 and '7'
// becomes 7 + 29 = 36, so the highest symbol is 38 and kSymbols must stay 39.
constexpr std::array<uint8_t, 256> makeSymbols() {
    std::array<uint8_t, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'a' + 1);
        table[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 1);
    }
    table['-'] = 27;
    table['.'] = 28;
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0' + 29);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kSymbolOf = makeSymbols();

inline uint8_t symbolOf(char c) {
    return kSymbolOf[static_cast<uint8_t>(c)];
}

constexpr size_t kKeyword = static_cast<size_t>(MatcherKind::Substr);
constexpr size_t kDomain = static_cast<size_t>(MatcherKind::Domain);
constexpr size_t kExact = static_cast<size_t>(MatcherKind::Full);

}  // namespace

ACAutomatonMatcherGroup::ACAutomatonMatcherGroup() : m_nodes(1), m_outputs(1) {}

ACAutomatonMatcherGroup::~ACAutomatonMatcherGroup() = default;

void ACAutomatonMatcherGroup::Add(const SubstrMatcher& matcher, uint32_t index) {
    Insert(0, matcher.PatternRef(), matcher.Type(), index);
}

void ACAutomatonMatcherGroup::AddFullMatcher(const FullMatcher& matcher, uint32_t index) {
    Insert(0, matcher.PatternRef(), matcher.Type(), index);
}

void ACAutomatonMatcherGroup::AddDomainMatcher(const DomainMatcher& matcher, uint32_t index) {
    uint32_t end = Insert(0, matcher.PatternRef(), matcher.Type(), index);
    // A second end one dot further left catches names below the domain: for a.com the index sits
    // at the nodes for a.com and .a.com.
    Insert(end, ".", matcher.Type(), index);
}

uint32_t ACAutomatonMatcherGroup::Insert(uint32_t start, std::string_view text, MatcherKind kind,
                                         uint32_t index) {
    uint32_t node = start;
    for (size_t i = text.size(); i > 0; --i) {
        uint8_t s = symbolOf(text[i - 1]);
        // A nonzero edge means a child only until Build fills the gaps with fallback targets.
        if (m_nodes[node].next[s] == 0) {
            m_nodes.emplace_back();
            // emplace_back may move the nodes, so they are reached by index again, not through a
            // kept reference.
            m_nodes[node].next[s] = static_cast<uint32_t>(m_nodes.size() - 1);
            m_nodes[node].trieEdges |= uint64_t{1} << s;
        }
        node = m_nodes[node].next[s];
    }
    if (m_nodes[node].output == 0) {
        m_outputs.emplace_back();
        m_nodes[node].output = static_cast<uint32_t>(m_outputs.size() - 1);
    }
    // lists has three entries, so kind may be Full, Domain or Substr; Regex would index past the
    // end.
    m_outputs[m_nodes[node].output].lists[static_cast<size_t>(kind)].push_back(index);
    return node;
}

// Goes breadth first, so a node's fallback, which is shallower, is complete before the node needs
// it. With keyword ab and domain abb, the second b leads from node 1 back to node 1 instead of to
// the root, and the a then completes the keyword.
bool ACAutomatonMatcherGroup::Build() {
    std::vector<uint32_t> failure(m_nodes.size(), 0);
    std::deque<uint32_t> queue;
    for (size_t s = 0; s < kSymbols; ++s) {
        if (m_nodes[0].next[s] != 0) {
            queue.push_back(m_nodes[0].next[s]);
        }
    }
    while (!queue.empty()) {
        uint32_t u = queue.front();
        queue.pop_front();
        uint32_t f = failure[u];
        for (size_t s = 0; s < kSymbols; ++s) {
            uint32_t v = m_nodes[u].next[s];
            uint32_t w = m_nodes[f].next[s];
            if (v != 0 && (m_nodes[u].trieEdges >> s & 1) != 0) {
                queue.push_back(v);
                failure[v] = w;
                // Links skip nodes without keywords. With cab entered before a, node 2 (ab) gets
                // fallback 4 (a), which holds a keyword, so its link is 4.
                m_nodes[v].outputLink = hasKeywords(w) ? w : m_nodes[w].outputLink;
            } else {
                m_nodes[u].next[s] = w;
                m_nodes[u].trieEdges &= ~(uint64_t{1} << s);
            }
        }
    }
    return true;
}

MatchList ACAutomatonMatcherGroup::Match(std::string_view domain) const {
    // The lists found, as references into the output entries, in the order the
    // walk meets them; the answer is their concatenation from last to first.
    std::vector<const MatchList*> keywords;
    std::vector<const MatchList*> anchored;
    uint32_t node = 0;
    bool onTrie = true;
    for (size_t i = domain.size(); i > 0; --i) {
        char c = domain[i - 1];
        uint8_t s = symbolOf(c);
        // Must be tested before node moves. Exact and domain patterns count only when read from
        // the very end of the domain: comx reaches the node of com after x has failed, yet must
        // not match com.
        onTrie = onTrie && (m_nodes[node].trieEdges >> s & 1) != 0;
        node = m_nodes[node].next[s];
        if (node == 0) {
            // Back at the root: an empty keyword is stored there and is never
            // reported by the walk.
            continue;
        }
        for (uint32_t link = m_nodes[node].outputLink; link != 0; link = m_nodes[link].outputLink) {
            keywords.push_back(&m_outputs[m_nodes[link].output].lists[kKeyword]);
        }
        uint32_t out = m_nodes[node].output;
        if (out != 0) {
            const Output& entry = m_outputs[out];
            if (!entry.lists[kKeyword].empty()) {
                keywords.push_back(&entry.lists[kKeyword]);
            }
            if (onTrie && c == '.' && !entry.lists[kDomain].empty()) {
                anchored.push_back(&entry.lists[kDomain]);
            }
        }
    }
    if (onTrie && m_nodes[node].output != 0) {
        const Output& entry = m_outputs[m_nodes[node].output];
        if (!entry.lists[kDomain].empty()) {
            anchored.push_back(&entry.lists[kDomain]);
        }
        if (!entry.lists[kExact].empty()) {
            anchored.push_back(&entry.lists[kExact]);
        }
    }
    size_t count = 0;
    for (const MatchList* list : keywords) {
        count += list->size();
    }
    for (const MatchList* list : anchored) {
        count += list->size();
    }
    MatchList out;
    out.reserve(count);
    for (size_t i = anchored.size(); i > 0; --i) {
        out.insert(out.end(), anchored[i - 1]->begin(), anchored[i - 1]->end());
    }
    for (size_t i = keywords.size(); i > 0; --i) {
        out.insert(out.end(), keywords[i - 1]->begin(), keywords[i - 1]->end());
    }
    return out;
}

bool ACAutomatonMatcherGroup::MatchAny(std::string_view domain) const {
    uint32_t node = 0;
    bool onTrie = true;
    for (size_t i = domain.size(); i > 0; --i) {
        char c = domain[i - 1];
        uint8_t s = symbolOf(c);
        onTrie = onTrie && (m_nodes[node].trieEdges >> s & 1) != 0;
        node = m_nodes[node].next[s];
        if (node == 0) {
            continue;
        }
        const Node& n = m_nodes[node];
        // A link only points to a node with keywords, so its presence alone settles the answer.
        if (n.outputLink != 0) {
            return true;
        }
        if (n.output != 0) {
            const Output& entry = m_outputs[n.output];
            if (!entry.lists[kKeyword].empty() || (onTrie && c == '.' && !entry.lists[kDomain].empty())) {
                return true;
            }
        }
    }
    if (!onTrie) {
        return false;
    }
    // Keyword outputs have returned inside the loop, so after a nonempty domain an output left
    // here is an exact or domain one.
    return m_nodes[node].output != 0;
}

}  // namespace Router
