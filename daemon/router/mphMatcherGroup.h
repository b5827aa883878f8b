#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/router/matcher.h"
#include "daemon/router/matcherGroup.h"

namespace Router {

// MurmurHash3_x86_32 of the bytes with the given seed.
uint32_t Murmur3_32(std::string_view data, uint32_t seed);

// How long the seed search may run. A bucket that finds no free seed within
// its bound, or any bucket left once the whole budget is spent, keeps its keys
// in a plain hash map instead, so that no key set can stall the build.
struct MphBuildLimits {
    uint32_t seedsPerBucket = 1u << 16;
    // Budget of level-two hashes for the whole build: base + perKey * keys.
    uint64_t hashBudgetBase = 1u << 20;
    uint64_t hashBudgetPerKey = 32;
};

// Exact and domain patterns in a two-level minimal perfect hash table. A query
// reads the domain once from the right with a rolling hash and probes the
// whole domain and every suffix that starts at a dot.
class MphMatcherGroup : public IMatcherGroup {
  public:
    explicit MphMatcherGroup(MphBuildLimits limits = MphBuildLimits());
    ~MphMatcherGroup() override;

    void AddFullMatcher(const FullMatcher& matcher, uint32_t index);
    void AddDomainMatcher(const DomainMatcher& matcher, uint32_t index);
    // Adds index under the key head+tail; start is the rolling hash of tail.
    // Returns the rolling hash of head+tail.
    uint32_t AddPattern(uint32_t start, std::string_view tail, std::string_view head, MatcherKind kind,
                        uint32_t index);
    bool Build();

    // The key's index (1 and up), or 0 when the key is not in the table.
    uint32_t Lookup(uint32_t hash, std::string_view key) const;

    MatchList Match(std::string_view domain) const override;
    bool MatchAny(std::string_view domain) const override;

    static uint32_t RollingHash(uint32_t start, std::string_view bytes);

    size_t KeyCount() const { return m_keyOffsets.size() - 2; }
    size_t SeedTableSize() const { return m_seeds.size(); }
    size_t SlotTableSize() const { return m_slots.size(); }
    // Keys that the seed search gave up on and that live in the fallback map.
    size_t FallbackKeyCount() const { return m_fallback.size(); }
    // Level-two hashes that the last Build() spent on the seed search.
    uint64_t BuildHashCount() const { return m_buildHashes; }

  private:
    struct Slot {
        // The key's rolling hash, so that most misses are told apart without
        // touching the key bytes; the key's place, so that a hit reads its bytes
        // at once.
        uint32_t hash = 0;
        uint32_t key = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    // One pattern index added under a key, kept until Build() lays the value
    // lists out.
    struct PendingValue {
        uint32_t key;
        uint32_t index;
        bool domain;
    };

    std::string_view keyAt(uint32_t key) const {
        return std::string_view(m_keyBytes)
            .substr(m_keyOffsets[key], m_keyOffsets[key + 1] - m_keyOffsets[key]);
    }
    uint32_t findPending(uint32_t hash, std::string_view key) const;
    void growPending();
    uint32_t probe(uint32_t hash, std::string_view key) const;

    MphBuildLimits m_limits;
    // Key table: key i is the bytes from m_keyOffsets[i] to m_keyOffsets[i + 1];
    // key 0 is the empty string and never denotes a key. Keys are appended as
    // they are first added, so the table needs no rebuilding.
    std::string m_keyBytes;
    std::vector<uint32_t> m_keyOffsets;
    std::vector<uint32_t> m_keyHashes;
    // Value table: key i's pattern indices are m_values[m_valueOffsets[i] ..
    // m_valueOffsets[i + 1]), exact patterns first, then domain patterns.
    std::vector<uint32_t> m_valueOffsets;
    std::vector<uint32_t> m_values;
    std::vector<uint32_t> m_seeds;
    uint32_t m_seedMask = 0;
    std::vector<Slot> m_slots;
    uint32_t m_slotMask = 0;
    StringMap<uint32_t> m_fallback;
    uint64_t m_buildHashes = 0;

    // While collecting: an open-addressing table of key numbers (0 = empty)
    // to find a key added before, and every index in order of addition.
    std::vector<uint32_t> m_pendingTable;
    std::vector<PendingValue> m_pendingValues;
};

}  // namespace Router
