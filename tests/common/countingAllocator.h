#pragma once

// Replaces the global operator new and delete of the program that includes it (include it in exactly one
// translation unit) with ones that count the allocations made on a thread while that thread counts.
// Frees are never counted: a buffer made on one thread is often let go on another. What is still held of
// the counted allocations is kept too, whichever thread lets them go (each block carries its size and
// whether it was counted in a header of its own).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zvtest {

inline std::atomic<uint64_t> g_countedAllocations{0};
// Bytes asked for by the counted allocations and not yet given back.
inline std::atomic<int64_t> g_liveCountedBytes{0};
inline thread_local bool t_countAllocations = false;

// While it lives, allocations on this thread are counted.
class CountAllocationsHere {
  public:
    CountAllocationsHere() { t_countAllocations = true; }
    ~CountAllocationsHere() { t_countAllocations = false; }
    CountAllocationsHere(const CountAllocationsHere&) = delete;
    CountAllocationsHere& operator=(const CountAllocationsHere&) = delete;
};

// While it lives, this thread's allocations are not counted (the test's own bookkeeping).
class DoNotCountHere {
  public:
    DoNotCountHere() : m_was(t_countAllocations) { t_countAllocations = false; }
    ~DoNotCountHere() { t_countAllocations = m_was; }
    DoNotCountHere(const DoNotCountHere&) = delete;
    DoNotCountHere& operator=(const DoNotCountHere&) = delete;

  private:
    bool m_was;
};

struct BlockHeader {
    std::size_t size;
    std::size_t counted;
};
static_assert(sizeof(BlockHeader) <= alignof(std::max_align_t));

// Room in front of a block for its header, keeping the block aligned.
inline std::size_t headerRoom(std::size_t alignment) {
    return alignment <= alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
}

inline void* countedAllocation(std::size_t size, std::size_t alignment) {
    const bool counted = t_countAllocations;
    if (counted) {
        g_countedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    const std::size_t room = headerRoom(alignment);
    const std::size_t total = room + (size == 0 ? 1 : size);
    void* base = alignment <= alignof(std::max_align_t)
                     ? std::malloc(total)
                     : std::aligned_alloc(alignment, (total + alignment - 1) / alignment * alignment);
    if (base == nullptr) {
        throw std::bad_alloc();
    }
    auto* block = static_cast<unsigned char*>(base) + room;
    auto* header = reinterpret_cast<BlockHeader*>(block - sizeof(BlockHeader));
    header->size = size;
    header->counted = counted ? 1 : 0;
    if (counted) {
        g_liveCountedBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    }
    return block;
}

inline void countedRelease(void* p, std::size_t alignment) {
    if (p == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(p);
    const auto* header = reinterpret_cast<const BlockHeader*>(block - sizeof(BlockHeader));
    if (header->counted != 0) {
        g_liveCountedBytes.fetch_sub(static_cast<int64_t>(header->size), std::memory_order_relaxed);
    }
    std::free(block - headerRoom(alignment));
}

}  // namespace zvtest

void* operator new(std::size_t size) {
    return zvtest::countedAllocation(size, 0);
}
void* operator new[](std::size_t size) {
    return zvtest::countedAllocation(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return zvtest::countedAllocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return zvtest::countedAllocation(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zvtest::countedAllocation(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return zvtest::countedAllocation(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// The replacements pair operator new with malloc and operator delete with free; the compiler, seeing both
// ends once they are inlined into a caller, would take that for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    zvtest::countedRelease(p, 0);
}
void operator delete[](void* p) noexcept {
    zvtest::countedRelease(p, 0);
}
void operator delete(void* p, std::size_t) noexcept {
    zvtest::countedRelease(p, 0);
}
void operator delete[](void* p, std::size_t) noexcept {
    zvtest::countedRelease(p, 0);
}
void operator delete(void* p, std::align_val_t alignment) noexcept {
    zvtest::countedRelease(p, static_cast<std::size_t>(alignment));
}
void operator delete[](void* p, std::align_val_t alignment) noexcept {
    zvtest::countedRelease(p, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::size_t, std::align_val_t alignment) noexcept {
    zvtest::countedRelease(p, static_cast<std::size_t>(alignment));
}
void operator delete[](void* p, std::size_t, std::align_val_t alignment) noexcept {
    zvtest::countedRelease(p, static_cast<std::size_t>(alignment));
}
#pragma GCC diagnostic pop
