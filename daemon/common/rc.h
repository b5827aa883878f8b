#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zvproxy {

// Count policies for intrusively counted objects. The thread-safe one is used
// by packet buffers whose handles cross threads; the plain one by objects that
// one thread owns (frames, option lists).
class thread_unsafe_refcount {
  public:
    thread_unsafe_refcount() noexcept = default;
    thread_unsafe_refcount(const thread_unsafe_refcount&) = delete;
    thread_unsafe_refcount& operator=(const thread_unsafe_refcount&) = delete;

    void increment() noexcept { ++m_count; }
    // Returns the count after the decrement.
    uint64_t decrement() noexcept { return --m_count; }
    uint64_t count() const noexcept { return m_count; }

  private:
    uint64_t m_count = 0;
};

class thread_safe_refcount {
  public:
    thread_safe_refcount() noexcept = default;
    thread_safe_refcount(const thread_safe_refcount&) = delete;
    thread_safe_refcount& operator=(const thread_safe_refcount&) = delete;

    // Taking a reference needs no ordering: the caller already holds one.
    void increment() noexcept { m_count.fetch_add(1, std::memory_order_relaxed); }
    // The releasing decrement must publish every write made through this
    // handle to whichever thread ends up destroying the object.
    uint64_t decrement() noexcept { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    uint64_t count() const noexcept { return m_count.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> m_count{0};
};

template <typename T>
class RCPtr;

// Base of an intrusively counted object; the count starts at 0 and the object
// is deleted through its virtual destructor when the last RCPtr lets go.
// Objects are not copyable: a copy would share nothing but the bytes.
template <typename REFCOUNT>
class RC {
  public:
    using refcount_type = REFCOUNT;

    RC() noexcept = default;
    RC(const RC&) = delete;
    RC& operator=(const RC&) = delete;
    virtual ~RC() = default;

    uint64_t use_count() const noexcept { return m_refcount.count(); }

    void rcIncrement() const noexcept { m_refcount.increment(); }
    uint64_t rcDecrement() const noexcept { return m_refcount.decrement(); }

  private:
    mutable REFCOUNT m_refcount;
};

// As RC, but the object may be copied: the copy is a new object with a count
// of its own starting at 0, and assignment leaves both counts alone.
template <typename REFCOUNT>
class RCCopyable {
  public:
    using refcount_type = REFCOUNT;

    RCCopyable() noexcept = default;
    RCCopyable(const RCCopyable&) noexcept {}
    RCCopyable& operator=(const RCCopyable&) noexcept { return *this; }
    virtual ~RCCopyable() = default;

    uint64_t use_count() const noexcept { return m_refcount.count(); }

    void rcIncrement() const noexcept { m_refcount.increment(); }
    uint64_t rcDecrement() const noexcept { return m_refcount.decrement(); }

  private:
    mutable REFCOUNT m_refcount;
};

// Handle to an RC or RCCopyable object. Taking an object or copying a handle
// adds a reference; the handle that drops the count to 0 deletes the object.
// Moving a handle leaves the count alone.
template <typename T>
class RCPtr {
  public:
    using element_type = T;

    RCPtr() noexcept = default;
    RCPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
    explicit RCPtr(T* p, bool addRef = true) noexcept : m_ptr(p) {
        if (m_ptr != nullptr && addRef) {
            m_ptr->rcIncrement();
        }
    }
    RCPtr(const RCPtr& other) noexcept : RCPtr(other.m_ptr) {}
    RCPtr(RCPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    template <typename U>
    RCPtr(const RCPtr<U>& other) noexcept : RCPtr(other.get()) {}  // NOLINT(google-explicit-constructor)
    template <typename U>
    RCPtr(RCPtr<U>&& other) noexcept : m_ptr(other.detach()) {}  // NOLINT(google-explicit-constructor)
    ~RCPtr() { release(m_ptr); }

    RCPtr& operator=(const RCPtr& other) noexcept {
        RCPtr(other).swap(*this);
        return *this;
    }
    RCPtr& operator=(RCPtr&& other) noexcept {
        RCPtr(std::move(other)).swap(*this);
        return *this;
    }
    template <typename U>
    RCPtr& operator=(const RCPtr<U>& other) noexcept {
        RCPtr(other).swap(*this);
        return *this;
    }
    template <typename U>
    RCPtr& operator=(RCPtr<U>&& other) noexcept {
        RCPtr(std::move(other)).swap(*this);
        return *this;
    }
    RCPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    void reset() noexcept { RCPtr().swap(*this); }
    void reset(T* p) noexcept { RCPtr(p).swap(*this); }
    void swap(RCPtr& other) noexcept { std::swap(m_ptr, other.m_ptr); }

    // Gives up the reference without releasing it; the caller now owns it.
    T* detach() noexcept { return std::exchange(m_ptr, nullptr); }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    uint64_t use_count() const noexcept { return m_ptr != nullptr ? m_ptr->use_count() : 0; }

    template <typename U>
    RCPtr<U> static_pointer_cast() const noexcept {
        return RCPtr<U>(static_cast<U*>(m_ptr));
    }
    template <typename U>
    RCPtr<U> dynamic_pointer_cast() const noexcept {
        return RCPtr<U>(dynamic_cast<U*>(m_ptr));
    }

  private:
    static void release(T* p) noexcept {
        if (p != nullptr && p->rcDecrement() == 0) {
            delete p;
        }
    }

    T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const RCPtr<T>& a, const RCPtr<U>& b) noexcept {
    return a.get() == b.get();
}
template <typename T>
bool operator==(const RCPtr<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}

template <typename T, typename... Args>
RCPtr<T> makeRc(Args&&... args) {
    return RCPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace zvproxy
