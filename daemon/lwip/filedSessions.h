#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "daemon/common/session.h"

namespace zvproxy {

// A filed session and the clock value at which the sweep looks at it next (0
// while the sweep is looking at it).
struct FiledSession {
    std::shared_ptr<Session> session;
    uint64_t due = 0;
};

// A data plane's sessions by id, oldest first. Ids only grow, so a session is
// filed at the end of one array (32 bytes a session instead of a tree node)
// and found by binary search. A session let go leaves a gap that iteration
// passes over; gaps at either end go at once, the others once they are as
// many as the sessions. Filing a session keeps every entry where it is, and
// iteration by position carries on over what is filed meanwhile, as it would
// over a tree. Engine thread only.
class FiledSessions {
  public:
    using value_type = std::pair<uint64_t, FiledSession>;

    template <bool Const>
    class Iterator {
      public:
        using Table = std::conditional_t<Const, const FiledSessions, FiledSessions>;
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = FiledSessions::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iterator() = default;
        Iterator(Table* table, size_t at) : m_table(table), m_at(at) {}
        // A mutable iterator passes for a const one.
        template <bool C = Const, typename = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : m_table(other.m_table), m_at(other.m_at) {}

        reference operator*() const { return m_table->m_entries[m_at]; }
        pointer operator->() const { return &m_table->m_entries[m_at]; }
        Iterator& operator++() {
            m_at = m_table->nextFiled(m_at + 1);
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++*this;
            return was;
        }
        Iterator& operator--() {
            m_at = m_table->previousFiled(atEnd() ? m_table->m_entries.size() : m_at);
            return *this;
        }
        Iterator operator--(int) {
            Iterator was = *this;
            --*this;
            return was;
        }
        // The end stays the end however many sessions are filed meanwhile.
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.atEnd() == b.atEnd() && (a.atEnd() || a.m_at == b.m_at);
        }

      private:
        template <bool>
        friend class Iterator;
        friend class FiledSessions;
        bool atEnd() const { return m_table == nullptr || m_at >= m_table->m_entries.size(); }

        Table* m_table = nullptr;
        size_t m_at = kEnd;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    iterator begin() { return iterator(this, nextFiled(0)); }
    iterator end() { return iterator(this, kEnd); }
    const_iterator begin() const { return const_iterator(this, nextFiled(0)); }
    const_iterator end() const { return const_iterator(this, kEnd); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    size_t size() const { return m_entries.size() - m_gaps; }
    bool empty() const { return size() == 0; }

    // Files a session under an id above every id filed before; an id that is
    // not is refused (second: false) and nothing changes.
    std::pair<iterator, bool> emplace(uint64_t id, FiledSession filed);
    iterator find(uint64_t id);
    const_iterator find(uint64_t id) const;
    void erase(const_iterator entry);
    void clear();
    void swap(FiledSessions& other) noexcept;

  private:
    static constexpr size_t kEnd = std::numeric_limits<size_t>::max();
    // A gap keeps its id, so that the ids stay in order for the search.
    static constexpr uint64_t kGap = std::numeric_limits<uint64_t>::max();
    // Fewer gaps than this are never worth a pass over the table.
    static constexpr size_t kGapsWorthClosing = 64;

    static bool isGap(const value_type& entry) { return entry.second.due == kGap; }
    // The position of the first filed entry from `at` on, kEnd if none.
    size_t nextFiled(size_t at) const;
    // The position of the last filed entry before `at`, kEnd if none.
    size_t previousFiled(size_t at) const;
    // The position of the entry (filed or a gap) under id, kEnd if none.
    size_t positionOf(uint64_t id) const;

    // A deque: filing a session moves no entry, so references to the others
    // stay good.
    std::deque<value_type> m_entries;
    size_t m_gaps = 0;
};

}  // namespace zvproxy
