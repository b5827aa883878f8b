#pragma once

#include <cstddef>
#include <new>

namespace zvproxy {

// Room for one pending asynchronous operation inside the object that waits: an idle flow always has its
// socket's wait pending, and that operation on the heap would be a block of every flow. A handler names
// the slot through its allocator (HandlerSlot::Allocator); an operation that does not fit, or a second
// one while the first is pending, goes to the heap as usual.
//
// The slot must outlive the operation: the handler holds its owner, and the reactor moves the handler out
// of the operation before it gives the operation's memory back, so the owner is still alive then.
template <std::size_t Size>
class HandlerSlot {
  public:
    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    bool inUse() const { return m_inUse; }

    void* take(std::size_t size, std::size_t alignment) {
        if (!m_inUse && size <= Size && alignment <= kAlignment) {
            m_inUse = true;
            return m_storage;
        }
        return ::operator new(size, std::align_val_t(alignment));
    }

    void give(void* p, std::size_t alignment) noexcept {
        if (p == m_storage) {
            m_inUse = false;
            return;
        }
        ::operator delete(p, std::align_val_t(alignment));
    }

    template <typename T>
    class Allocator {
      public:
        using value_type = T;
        template <typename U>
        struct rebind {
            using other = Allocator<U>;
        };

        explicit Allocator(HandlerSlot* slot) noexcept : m_slot(slot) {}
        template <typename U>
        Allocator(const Allocator<U>& other) noexcept : m_slot(other.slot()) {}

        T* allocate(std::size_t n) { return static_cast<T*>(m_slot->take(n * sizeof(T), alignof(T))); }
        void deallocate(T* p, std::size_t) noexcept { m_slot->give(p, alignof(T)); }

        HandlerSlot* slot() const noexcept { return m_slot; }
        template <typename U>
        bool operator==(const Allocator<U>& other) const noexcept {
            return m_slot == other.slot();
        }

      private:
        HandlerSlot* m_slot;
    };

    Allocator<void> allocator() noexcept { return Allocator<void>(this); }

  private:
    // An operation holds pointers and counts: a pointer's alignment keeps
    // the slot from padding its owner.
    static constexpr std::size_t kAlignment = alignof(void*);

    alignas(kAlignment) unsigned char m_storage[Size];
    bool m_inUse = false;
};

}  // namespace zvproxy
