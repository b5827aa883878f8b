#pragma once

// Replaces the global operator new and delete of the program that includes it (include it in exactly one
// translation unit) with ones that count the allocations made on a thread while that thread counts.
// Frees are never counted: a buffer made on one thread is often let go on another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zvtest {

inline std::atomic<uint64_t> g_countedAllocations{0};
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

inline void* countedAllocation(std::size_t size, std::size_t alignment) {
    if (t_countAllocations) {
        g_countedAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (size == 0) {
        size = 1;
    }
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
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
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
