#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "daemon/common/bufferException.h"
#include "daemon/common/rc.h"

namespace zvproxy {

// Buffer flags, given to init()/reset() and kept by the buffer.
enum BufferFlag : uint32_t {
    BUF_ZERO_ON_ALLOC = 1u << 0,  // storage made by init() is zero-filled
    BUF_ZERO_ON_FREE = 1u << 1,   // storage left behind by grow() is wiped first
    BUF_GROWABLE = 1u << 2,       // append() may reallocate instead of failing with buffer_full
    BUF_FULL_SIZE = 1u << 3,      // init() makes the whole capacity data
};

// A window over a block of storage: head room (offset bytes), then size data
// bytes, then tail room up to the capacity. Every operation checks its bound
// and throws BufferException without touching the buffer when it is broken.
template <typename T>
class BufferType {
  public:
    using value_type = T;

    BufferType() noexcept = default;
    // A view over storage owned by someone else; filled makes it all data.
    BufferType(T* storage, size_t capacity, bool filled) noexcept
        : m_data(storage), m_size(filled ? capacity : 0), m_capacity(capacity) {}
    virtual ~BufferType() = default;

    // Start of the data, that is of the bytes after the head room.
    T* data() noexcept { return m_data + m_offset; }
    const T* data() const noexcept { return m_data + m_offset; }
    const T* c_data() const noexcept { return m_data + m_offset; }
    T* data_end() noexcept { return m_data + m_offset + m_size; }
    const T* c_data_end() const noexcept { return m_data + m_offset + m_size; }
    // Start of the storage (null while the capacity is 0).
    T* data_raw() noexcept { return m_data; }
    const T* c_data_raw() const noexcept { return m_data; }

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    size_t capacity() const noexcept { return m_capacity; }
    size_t offset() const noexcept { return m_offset; }
    size_t headroom() const noexcept { return m_offset; }
    size_t tailroom() const noexcept { return m_capacity - m_offset - m_size; }
    // Room after the offset: the most set_size() accepts.
    size_t max_size() const noexcept { return m_offset > m_capacity ? 0 : m_capacity - m_offset; }

    std::span<T> span() noexcept { return {data(), m_size}; }
    std::span<const T> cspan() const noexcept { return {c_data(), m_size}; }

    // Offset becomes h and the buffer holds no data.
    void set_headroom(size_t h) {
        if (h > m_capacity) {
            throw BufferException(BufferException::buffer_headroom);
        }
        m_offset = h;
        m_size = 0;
    }

    void set_size(size_t n) {
        if (n > max_size()) {
            throw BufferException(BufferException::buffer_set_size);
        }
        m_size = n;
    }

    // Moves the data window to start at n, keeping its size.
    void set_offset(size_t n) {
        if (n > m_capacity || m_capacity - n < m_size) {
            throw BufferException(BufferException::buffer_offset);
        }
        m_offset = n;
    }

    // Drops the data; the head room stays where it is.
    void clear() noexcept { m_size = 0; }

    // Opens n bytes of head room as data in front of the current data and
    // returns their start, for the caller to write a header there.
    T* prepend(size_t n) {
        if (m_offset < n) {
            throw BufferException(BufferException::buffer_headroom);
        }
        m_offset -= n;
        m_size += n;
        return data();
    }
    void prepend(const T* src, size_t n) { std::memcpy(prepend(n), src, n * sizeof(T)); }

    void push_front(T value) {
        if (m_offset == 0) {
            throw BufferException(BufferException::buffer_push_front_headroom);
        }
        --m_offset;
        ++m_size;
        *data() = value;
    }

    // Consumes n bytes from the front (a header that has been read).
    void advance(size_t n) {
        if (n > m_size) {
            throw BufferException(BufferException::buffer_overflow);
        }
        m_offset += n;
        m_size -= n;
    }

    // Copies n bytes from the front into dst and consumes them.
    void read(T* dst, size_t n) {
        if (n > m_size) {
            throw BufferException(BufferException::buffer_underflow);
        }
        std::memcpy(dst, data(), n * sizeof(T));
        m_offset += n;
        m_size -= n;
    }

    // Extends the data by n bytes of tail room and returns their start; the
    // storage grows first when the buffer allows it, else buffer_full.
    T* write_alloc(size_t n) {
        makeTailroom(n);
        T* at = data_end();
        m_size += n;
        return at;
    }
    void append(const T* src, size_t n) {
        if (n == 0) {
            return;
        }
        std::memcpy(write_alloc(n), src, n * sizeof(T));
    }
    void append(std::span<const T> bytes) { append(bytes.data(), bytes.size()); }
    void push_back(T value) { *write_alloc(1) = value; }

    T pop_back() {
        if (m_size == 0) {
            throw BufferException(BufferException::buffer_pop_back);
        }
        --m_size;
        return m_data[m_offset + m_size];
    }

    // Data bytes by index. Reading past the data throws buffer_index (from a
    // const buffer buffer_const_index) rather than reading the head or tail room.
    T& operator[](size_t i) {
        if (i >= m_size) {
            throw BufferException(BufferException::buffer_index);
        }
        return data()[i];
    }
    const T& operator[](size_t i) const {
        if (i >= m_size) {
            throw BufferException(BufferException::buffer_const_index);
        }
        return c_data()[i];
    }
    // The first data byte; buffer_index when the buffer is empty.
    const T& front() const {
        if (m_size == 0) {
            throw BufferException(BufferException::buffer_index);
        }
        return c_data()[0];
    }
    T& front() {
        if (m_size == 0) {
            throw BufferException(BufferException::buffer_index);
        }
        return data()[0];
    }

    // n data bytes from position pos.
    std::span<T> range(size_t pos, size_t n) {
        if (pos > m_size || m_size - pos < n) {
            throw BufferException(BufferException::buffer_range);
        }
        return {data() + pos, n};
    }

    // Makes the storage at least needed bytes; a view over foreign storage
    // cannot, so it is full.
    virtual void grow(size_t needed) {
        if (needed > m_capacity) {
            throw BufferException(BufferException::buffer_full);
        }
    }

  protected:
    void makeTailroom(size_t n) {
        if (tailroom() >= n) {
            return;
        }
        size_t used = m_offset + m_size;
        if (n > std::numeric_limits<size_t>::max() - used) {
            throw BufferException(BufferException::buffer_full);
        }
        grow(used + n);
        if (tailroom() < n) {
            throw BufferException(BufferException::buffer_full);
        }
    }

    T* m_data = nullptr;
    size_t m_offset = 0;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// A buffer that owns its storage and is intrusively counted, so packets can be
// handed along by RCPtr without copying. REFCOUNT picks an atomic or a plain
// count.
template <typename T = unsigned char, typename REFCOUNT = thread_safe_refcount>
class BufferAllocatedType : public BufferType<T>, public RC<REFCOUNT> {
    using Base = BufferType<T>;

  public:
    BufferAllocatedType() noexcept = default;
    BufferAllocatedType(size_t capacity, uint32_t flags) { init(capacity, flags); }
    // A buffer holding a copy of n bytes, without head or tail room.
    BufferAllocatedType(const T* src, size_t n, uint32_t flags) {
        init(n, flags);
        if (n != 0) {
            std::memcpy(this->m_data, src, n * sizeof(T));
        }
        this->m_size = n;
    }
    // A deep copy: same geometry and flags, a count of its own.
    BufferAllocatedType(const BufferAllocatedType& other) : Base(), RC<REFCOUNT>() { copyFrom(other); }
    // Takes over the other buffer's storage; the other is left empty.
    BufferAllocatedType(BufferAllocatedType&& other) noexcept : Base(), RC<REFCOUNT>() { take(other); }
    BufferAllocatedType& operator=(const BufferAllocatedType& other) {
        if (this != &other) {
            BufferAllocatedType copy(other);
            swap(copy);
        }
        return *this;
    }
    BufferAllocatedType& operator=(BufferAllocatedType&& other) noexcept {
        if (this != &other) {
            move(other);
        }
        return *this;
    }
    ~BufferAllocatedType() override { delete[] this->m_data; }

    // Offset and size 0, flags replaced. Storage is reallocated only when the
    // capacity changes; new storage is in place before the old is freed, so a
    // failed allocation leaves the buffer as it was.
    virtual void init(size_t capacity, uint32_t flags) {
        if (capacity != this->m_capacity) {
            T* storage = capacity != 0 ? new T[capacity] : nullptr;
            delete[] this->m_data;
            this->m_data = storage;
            this->m_capacity = capacity;
        }
        this->m_offset = 0;
        this->m_size = 0;
        m_flags = flags;
        if (capacity != 0 && (flags & BUF_ZERO_ON_ALLOC) != 0) {
            std::memset(this->m_data, 0, capacity * sizeof(T));
        }
        if ((flags & BUF_FULL_SIZE) != 0) {
            this->m_size = capacity;
        }
    }

    // init() only when the buffer is smaller than minCapacity; a buffer that
    // is big enough is left exactly as it is.
    void reset(size_t minCapacity, uint32_t flags) {
        if (minCapacity > this->m_capacity) {
            init(minCapacity, flags);
        }
    }

    // Grows to the larger of twice the capacity and needed, keeping the data
    // at its offset. Without BUF_GROWABLE the buffer is full.
    void grow(size_t needed) override {
        size_t doubled = this->m_capacity > std::numeric_limits<size_t>::max() / 2
                             ? std::numeric_limits<size_t>::max()
                             : this->m_capacity * 2;
        size_t capacity = std::max(doubled, needed);
        if (capacity <= this->m_capacity) {
            return;
        }
        if ((m_flags & BUF_GROWABLE) == 0) {
            throw BufferException(BufferException::buffer_full);
        }
        T* storage = new T[capacity];
        if (this->m_size != 0) {
            std::memcpy(storage + this->m_offset, this->m_data + this->m_offset, this->m_size * sizeof(T));
        }
        wipeAndFree();
        this->m_data = storage;
        this->m_capacity = capacity;
    }

    // Takes over the other buffer's storage, geometry and flags (no byte is
    // copied); this buffer's own storage is freed and the other left empty.
    void move(BufferAllocatedType& other) noexcept {
        if (this == &other) {
            return;
        }
        delete[] this->m_data;
        this->m_data = nullptr;
        take(other);
    }

    void swap(BufferAllocatedType& other) noexcept {
        std::swap(this->m_data, other.m_data);
        std::swap(this->m_offset, other.m_offset);
        std::swap(this->m_size, other.m_size);
        std::swap(this->m_capacity, other.m_capacity);
        std::swap(m_flags, other.m_flags);
    }

    // Frees the storage; the buffer is empty with capacity 0.
    void freeStorage() noexcept {
        delete[] this->m_data;
        this->m_data = nullptr;
        this->m_offset = 0;
        this->m_size = 0;
        this->m_capacity = 0;
    }

    uint32_t flags() const noexcept { return m_flags; }
    void set_flags(uint32_t flags) noexcept { m_flags = flags; }
    void or_flags(uint32_t flags) noexcept { m_flags |= flags; }
    void and_flags(uint32_t flags) noexcept { m_flags &= flags; }

  private:
    void take(BufferAllocatedType& other) noexcept {
        this->m_data = std::exchange(other.m_data, nullptr);
        this->m_offset = std::exchange(other.m_offset, 0);
        this->m_size = std::exchange(other.m_size, 0);
        this->m_capacity = std::exchange(other.m_capacity, 0);
        m_flags = std::exchange(other.m_flags, 0);
    }

    void copyFrom(const BufferAllocatedType& other) {
        if (other.m_capacity != 0) {
            this->m_data = new T[other.m_capacity];
            if (other.m_size != 0) {
                std::memcpy(this->m_data + other.m_offset, other.m_data + other.m_offset,
                            other.m_size * sizeof(T));
            }
        }
        this->m_offset = other.m_offset;
        this->m_size = other.m_size;
        this->m_capacity = other.m_capacity;
        m_flags = other.m_flags;
    }

    void wipeAndFree() noexcept {
        if ((m_flags & BUF_ZERO_ON_FREE) != 0 && this->m_data != nullptr) {
            // volatile so the wipe of storage about to be freed is not elided.
            volatile T* p = this->m_data;
            for (size_t i = 0; i < this->m_capacity; ++i) {
                p[i] = T();
            }
        }
        delete[] this->m_data;
        this->m_data = nullptr;
    }

    uint32_t m_flags = 0;
};

// The engine's packet buffer and its handle.
using BufferAllocated = BufferAllocatedType<unsigned char, thread_safe_refcount>;
using BufferPtr = RCPtr<BufferAllocated>;

}  // namespace zvproxy
