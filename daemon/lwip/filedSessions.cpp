/*
 * Keeps sessions in one array sorted by id, where an erased session becomes a gap until it can be
 * dropped cheaply. Lookups run a binary search over gaps and sessions alike, then reject gaps.
 * Iteration steps from position to position with the helpers that skip gaps. m_gaps must match the
 * number of gap entries, because size() and the closing of gaps rest on it.
 */
#include "daemon/lwip/filedSessions.h"

#include <algorithm>

namespace zvproxy {

std::pair<FiledSessions::iterator, bool> FiledSessions::emplace(uint64_t id, FiledSession filed) {
    // The back entry holds the highest id, so this one test keeps the order. A refused id yields
    // its existing entry, or end() if that is a gap or absent.
    if (!m_entries.empty() && m_entries.back().first >= id) {
        const size_t at = positionOf(id);
        return {at != kEnd && !isGap(m_entries[at]) ? iterator(this, at) : end(), false};
    }
    m_entries.emplace_back(id, std::move(filed));
    return {iterator(this, m_entries.size() - 1), true};
}

FiledSessions::iterator FiledSessions::find(uint64_t id) {
    const size_t at = positionOf(id);
    return at != kEnd && !isGap(m_entries[at]) ? iterator(this, at) : end();
}

FiledSessions::const_iterator FiledSessions::find(uint64_t id) const {
    const size_t at = positionOf(id);
    return at != kEnd && !isGap(m_entries[at]) ? const_iterator(this, at) : end();
}

void FiledSessions::erase(const_iterator entry) {
    if (entry == end()) {
        return;
    }
    // The assignment releases the session but keeps the id.
    m_entries[entry.m_at].second = FiledSession{nullptr, kGap};
    ++m_gaps;
    while (!m_entries.empty() && isGap(m_entries.front())) {
        m_entries.pop_front();
        --m_gaps;
    }
    while (!m_entries.empty() && isGap(m_entries.back())) {
        m_entries.pop_back();
        --m_gaps;
    }
    // With 64 gaps, 64 sessions trigger the pass and 65 do not.
    if (m_gaps >= kGapsWorthClosing && m_gaps >= size()) {
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), isGap), m_entries.end());
        m_gaps = 0;
    }
}

void FiledSessions::clear() {
    m_entries.clear();
    m_gaps = 0;
}

void FiledSessions::swap(FiledSessions& other) noexcept {
    m_entries.swap(other.m_entries);
    std::swap(m_gaps, other.m_gaps);
}

size_t FiledSessions::nextFiled(size_t at) const {
    for (; at < m_entries.size(); ++at) {
        if (!isGap(m_entries[at])) {
            return at;
        }
    }
    return kEnd;
}

size_t FiledSessions::previousFiled(size_t at) const {
    while (at > 0) {
        // Stepping down after the test lets position 0 be examined without wrapping below zero.
        --at;
        if (!isGap(m_entries[at])) {
            return at;
        }
    }
    return kEnd;
}

size_t FiledSessions::positionOf(uint64_t id) const {
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                  [](const value_type& entry, uint64_t key) { return entry.first < key; });
    return found != m_entries.end() && found->first == id ? static_cast<size_t>(found - m_entries.begin())
                                                          : kEnd;
}

}  // namespace zvproxy
