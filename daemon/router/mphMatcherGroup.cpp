/*
 * Builds a two-level hash table of exact and domain patterns and probes it with a domain and its
 * dotted suffixes. While collecting, the Add methods append each new key to one byte string and
 * record indices as pending values. Build() then lays the value lists out and searches for a seed
 * per bucket that sends its keys to free slots. Add everything before a single Build(): it frees
 * the pending data that duplicate detection and the value lists rest on. Queries made before it
 * find nothing.
 */
#include "daemon/router/mphMatcherGroup.h"

#include <algorithm>
#include <cstring>

namespace Router {

namespace {

constexpr uint32_t kRollingPrime = 16777619u;
// Marks a bucket whose keys live in the fallback map. The seed search never
// reaches it: the per-bucket bound is a uint32_t count starting at 0.
constexpr uint32_t kFallbackSeed = 0xFFFFFFFFu;

// r must lie between 1 and 31, since a shift by 32 would be undefined.
inline uint32_t rotl32(uint32_t x, int r) {
    return (x << r) | (x >> (32 - r));
}

// Arithmetic wraps modulo 2^32. Byte 0xE9 is -23 when signed, so it adds 0xFFFFFFE9. Build and
// query must share this rule, or keys with bytes above 0x7F would be missed.
inline uint32_t rollByte(uint32_t h, char byte) {
    // The byte counts as a signed 8-bit number.
    return h * kRollingPrime + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

// Folds ASCII letters only and leaves other bytes alone. The queries do not fold their domain, so
// callers must pass it in lower case to hit a folded key.
std::string foldLower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

uint32_t Murmur3_32(std::string_view data, uint32_t seed) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const size_t len = data.size();
    const size_t blocks = len / 4;
    constexpr uint32_t c1 = 0xcc9e2d51u;
    constexpr uint32_t c2 = 0x1b873593u;
    uint32_t h = seed;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k;
        // Copying avoids an unaligned read, as the data may start at any address.
        std::memcpy(&k, bytes + i * 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        k = __builtin_bswap32(k);
#endif
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = bytes + blocks * 4;
    uint32_t k = 0;
    // Takes the 1 to 3 bytes after the last full block: a length of 7 gives one block and three
    // tail bytes. A multiple of 4 skips the switch.
    switch (len & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    // The length tells apart inputs whose tails mix alike, such as "a" and "a" followed by a zero
    // byte.
    h ^= static_cast<uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Runs from the last byte to the first, so a suffix's hash can be extended leftwards: hashing "b"
// from 0 and then "a" from that result equals hashing "ab" from 0. AddDomainMatcher and the query
// loops depend on this.
uint32_t MphMatcherGroup::RollingHash(uint32_t start, std::string_view bytes) {
    uint32_t h = start;
    for (size_t i = bytes.size(); i > 0; --i) {
        h = rollByte(h, bytes[i - 1]);
    }
    return h;
}

MphMatcherGroup::MphMatcherGroup(MphBuildLimits limits)
    : m_limits(limits), m_keyOffsets{0, 0}, m_keyHashes{0}, m_valueOffsets{0, 0} {}

MphMatcherGroup::~MphMatcherGroup() = default;

void MphMatcherGroup::AddFullMatcher(const FullMatcher& matcher, uint32_t index) {
    std::string pattern = foldLower(matcher.Pattern());
    AddPattern(0, std::string_view(), pattern, matcher.Type(), index);
}

// Stores two keys: "example.com" for the domain itself and ".example.com" for anything below it.
// The first call's hash is the start for the second, so only the dot is left to hash.
void MphMatcherGroup::AddDomainMatcher(const DomainMatcher& matcher, uint32_t index) {
    std::string pattern = foldLower(matcher.Pattern());
    uint32_t hash = AddPattern(0, std::string_view(), pattern, matcher.Type(), index);
    AddPattern(hash, pattern, ".", matcher.Type(), index);
}

namespace {

// Spreads the rolling hash over the low bits for the collecting table.
inline uint32_t spread(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

}  // namespace

// Linear probing that ends at an empty entry. growPending() keeps the table at most half full, so
// there is always one to stop at.
uint32_t MphMatcherGroup::findPending(uint32_t hash, std::string_view key) const {
    if (m_pendingTable.empty()) {
        return 0;
    }
    const size_t mask = m_pendingTable.size() - 1;
    for (size_t i = spread(hash) & mask;; i = (i + 1) & mask) {
        uint32_t k = m_pendingTable[i];
        if (k == 0) {
            return 0;
        }
        // Different keys can share a hash or a probe run, so only the bytes decide.
        if (keyAt(k) == key) {
            return k;
        }
    }
}

// Makes room for one more key, so it must run before that key is appended. A table of 16 takes 8
// keys; the ninth needs 18 <= 16, which fails, and the size doubles to 32. The size stays a power
// of two, as the masks require.
void MphMatcherGroup::growPending() {
    size_t keys = KeyCount();
    if ((keys + 1) * 2 <= m_pendingTable.size()) {
        return;
    }
    size_t capacity = m_pendingTable.empty() ? 16 : m_pendingTable.size() * 2;
    m_pendingTable.assign(capacity, 0);
    const size_t mask = capacity - 1;
    // The mask has changed, so each key is placed anew, by the same start-0 hash that AddPattern()
    // searches with.
    for (uint32_t k = 1; k <= keys; ++k) {
        size_t i = spread(RollingHash(0, keyAt(k))) & mask;
        while (m_pendingTable[i] != 0) {
            i = (i + 1) & mask;
        }
        m_pendingTable[i] = k;
    }
}

uint32_t MphMatcherGroup::AddPattern(uint32_t start, std::string_view tail, std::string_view head,
                                     MatcherKind kind, uint32_t index) {
    std::string key;
    key.reserve(head.size() + tail.size());
    key.append(head).append(tail);
    // The collecting table is keyed by the key's own bytes, whatever start the
    // caller passed.
    const uint32_t own = RollingHash(0, key);
    uint32_t k = findPending(own, key);
    if (k == 0) {
        growPending();
        m_keyBytes.append(key);
        m_keyOffsets.push_back(static_cast<uint32_t>(m_keyBytes.size()));
        m_keyHashes.push_back(RollingHash(start, head));
        k = static_cast<uint32_t>(KeyCount());
        const size_t mask = m_pendingTable.size() - 1;
        size_t i = spread(own) & mask;
        while (m_pendingTable[i] != 0) {
            i = (i + 1) & mask;
        }
        m_pendingTable[i] = k;
    }
    // Recorded for repeated keys too, so one key can carry several indices.
    m_pendingValues.push_back({k, index, kind == MatcherKind::Domain});
    return m_keyHashes[k];
}

bool MphMatcherGroup::Build() {
    const size_t n = KeyCount();

    // Value lists: each key's exact indices in order of addition, then its
    // domain indices in order of addition.
    std::vector<uint32_t> exact(n + 1, 0);
    std::vector<uint32_t> total(n + 1, 0);
    for (const auto& v : m_pendingValues) {
        exact[v.key] += v.domain ? 0 : 1;
        ++total[v.key];
    }
    // Offsets are running totals with two extra entries, since key 0 is unused and each key reads
    // the offset after its own. Key 1 with domain 7, exact 3 and domain 9, in that order, ends up
    // as 3, 7, 9.
    m_valueOffsets.assign(n + 2, 0);
    for (size_t k = 1; k <= n; ++k) {
        m_valueOffsets[k + 1] = m_valueOffsets[k] + total[k];
    }
    m_values.assign(m_pendingValues.size(), 0);
    std::vector<uint32_t> nextExact(n + 1, 0);
    std::vector<uint32_t> nextDomain(n + 1, 0);
    for (size_t k = 1; k <= n; ++k) {
        nextExact[k] = m_valueOffsets[k];
        nextDomain[k] = m_valueOffsets[k] + exact[k];
    }
    for (const auto& v : m_pendingValues) {
        m_values[(v.domain ? nextDomain : nextExact)[v.key]++] = v.index;
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<PendingValue>().swap(m_pendingValues);
    std::vector<uint32_t>().swap(m_pendingTable);
    m_keyBytes.shrink_to_fit();
    m_keyOffsets.shrink_to_fit();

    // Both sizes are powers of two so that a mask can replace a division: 1000 keys give 256 seeds
    // and 1024 slots. With no keys each table still gets one entry, so an empty m_seeds means that
    // Build() has not run.
    size_t seedLen = 1;
    while (seedLen < n / 4) {
        seedLen <<= 1;
    }
    size_t slotLen = 1;
    while (slotLen < n) {
        slotLen <<= 1;
    }
    m_seeds.assign(seedLen, 0);
    m_seedMask = static_cast<uint32_t>(seedLen - 1);
    m_slots.assign(slotLen, Slot());
    m_slotMask = static_cast<uint32_t>(slotLen - 1);

    // Buckets as one array sorted by bucket number (counting sort), keys in
    // the order they entered.
    std::vector<uint32_t> bucketStart(seedLen + 1, 0);
    // Counting one place ahead makes the running sum yield start positions: bucket sizes 2, 0, 3
    // become 0, 2, 2, 5.
    for (size_t k = 1; k <= n; ++k) {
        ++bucketStart[(m_keyHashes[k] & m_seedMask) + 1];
    }
    for (size_t b = 0; b < seedLen; ++b) {
        bucketStart[b + 1] += bucketStart[b];
    }
    std::vector<uint32_t> bucketKeys(n);
    {
        std::vector<uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
        for (size_t k = 1; k <= n; ++k) {
            bucketKeys[fill[m_keyHashes[k] & m_seedMask]++] = static_cast<uint32_t>(k);
        }
    }
    auto bucketSize = [&](uint32_t b) { return bucketStart[b + 1] - bucketStart[b]; };

    std::vector<uint32_t> order(seedLen);
    for (size_t b = 0; b < seedLen; ++b) {
        order[b] = static_cast<uint32_t>(b);
    }
    // Large buckets need several free slots at once, so they go first while the table is emptiest.
    // Stability keeps equal buckets in number order, so the same input gives the same table.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return bucketSize(a) > bucketSize(b); });

    // With the default limits, 1000 keys allow 1048576 + 32000 hashes. The budget is checked
    // before each seed, so the last attempt may run slightly over.
    const uint64_t budgetLimit = m_limits.hashBudgetBase + m_limits.hashBudgetPerKey * n;
    uint64_t spent = 0;
    std::vector<bool> used(slotLen, false);
    std::vector<uint32_t> placed;
    for (uint32_t b : order) {
        const uint32_t* keys = bucketKeys.data() + bucketStart[b];
        const uint32_t size = bucketSize(b);
        if (size == 0) {
            break;  // Sorted largest first: the rest are empty too, and keep seed 0.
        }
        bool done = false;
        for (uint32_t seed = 0; seed < m_limits.seedsPerBucket && spent < budgetLimit; ++seed) {
            placed.clear();
            bool clash = false;
            for (uint32_t i = 0; i < size; ++i) {
                ++spent;
                uint32_t slot = Murmur3_32(keyAt(keys[i]), seed) & m_slotMask;
                if (used[slot]) {
                    clash = true;
                    break;
                }
                // Marked during the attempt, so two keys of the same bucket that meet in one slot
                // also count as a clash.
                used[slot] = true;
                placed.push_back(slot);
            }
            if (!clash) {
                for (uint32_t i = 0; i < size; ++i) {
                    uint32_t key = keys[i];
                    m_slots[placed[i]] = Slot{m_keyHashes[key], key, m_keyOffsets[key],
                                              m_keyOffsets[key + 1] - m_keyOffsets[key]};
                }
                m_seeds[b] = seed;
                done = true;
                break;
            }
            // Undo the failed attempt, or its slots would stay taken with no key in them.
            for (uint32_t slot : placed) {
                used[slot] = false;
            }
        }
        if (!done) {
            m_seeds[b] = kFallbackSeed;
            for (uint32_t i = 0; i < size; ++i) {
                m_fallback.emplace(std::string(keyAt(keys[i])), keys[i]);
            }
        }
    }
    m_buildHashes = spent;
    return true;
}

// hash must be the rolling hash of key from 0, because it picks the bucket. A key that was never
// added still lands on some slot, so hash, length and finally bytes are compared before it counts
// as found.
inline uint32_t MphMatcherGroup::probe(uint32_t hash, std::string_view key) const {
    uint32_t seed = m_seeds[hash & m_seedMask];
    if (seed == kFallbackSeed) [[unlikely]] {
        auto it = m_fallback.find(key);
        return it == m_fallback.end() ? 0 : it->second;
    }
    const Slot& slot = m_slots[Murmur3_32(key, seed) & m_slotMask];
    if (slot.hash != hash || slot.key == 0 || slot.length != key.size()) {
        return 0;
    }
    return std::memcmp(m_keyBytes.data() + slot.offset, key.data(), key.size()) == 0 ? slot.key : 0;
}

uint32_t MphMatcherGroup::Lookup(uint32_t hash, std::string_view key) const {
    return m_seeds.empty() ? 0 : probe(hash, key);
}

MatchList MphMatcherGroup::Match(std::string_view domain) const {
    if (m_seeds.empty()) {
        return MatchList();  // not built: nothing to probe
    }
    // Keys found, shortest suffix first; a domain rarely has more than a few.
    uint32_t inline_[16];
    std::vector<uint32_t> spill;
    size_t found = 0;
    // The first 16 keys stay on the stack. The 17th copies them all into spill, which then holds
    // the full list, so the code below reads one array either way.
    auto keep = [&](uint32_t key) {
        if (found < 16) {
            inline_[found] = key;
        } else {
            if (spill.empty()) {
                spill.assign(inline_, inline_ + 16);
            }
            spill.push_back(key);
        }
        ++found;
    };
    uint32_t h = 0;
    // The dotted suffix that starts at position 0 is the whole domain, which
    // the probe after the loop covers; probing it here too would report it twice.
    for (size_t i = domain.size(); i > 0; --i) {
        h = rollByte(h, domain[i - 1]);
        if (domain[i - 1] == '.' && i > 1) {
            if (uint32_t key = probe(h, domain.substr(i - 1))) {
                keep(key);
            }
        }
    }
    if (uint32_t key = probe(h, domain)) {
        keep(key);
    }
    const uint32_t* keys = spill.empty() ? inline_ : spill.data();
    size_t count = 0;
    for (size_t f = 0; f < found; ++f) {
        count += m_valueOffsets[keys[f] + 1] - m_valueOffsets[keys[f]];
    }
    MatchList out;
    out.reserve(count);
    // Walks backwards so that the longest match comes first: for "a.example.com", the values of
    // ".example.com" precede those of ".com".
    for (size_t f = found; f > 0; --f) {
        uint32_t key = keys[f - 1];
        out.insert(out.end(), m_values.begin() + m_valueOffsets[key],
                   m_values.begin() + m_valueOffsets[key + 1]);
    }
    return out;
}

bool MphMatcherGroup::MatchAny(std::string_view domain) const {
    if (m_seeds.empty()) {
        return false;
    }
    uint32_t h = 0;
    for (size_t i = domain.size(); i > 0; --i) {
        h = rollByte(h, domain[i - 1]);
        // A leading dot may be probed here and again below; that is harmless, as only a yes or no
        // is returned.
        if (domain[i - 1] == '.' && probe(h, domain.substr(i - 1)) != 0) {
            return true;
        }
    }
    return probe(h, domain) != 0;
}

}  // namespace Router
