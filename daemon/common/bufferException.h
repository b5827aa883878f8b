#pragma once

#include <cstdint>
#include <exception>

namespace zvproxy {

// Thrown by every buffer operation whose bound is broken; the buffer is left
// as it was. what() is the status name, "buffer_???" for an unknown status.
class BufferException : public std::exception {
  public:
    enum Status : uint32_t {
        buffer_full = 0,
        buffer_headroom = 1,
        buffer_underflow = 2,
        buffer_overflow = 3,
        buffer_offset = 4,
        buffer_index = 5,
        buffer_const_index = 6,
        buffer_push_front_headroom = 7,
        buffer_no_reset_impl = 8,
        buffer_pop_back = 9,
        buffer_set_size = 10,
        buffer_range = 11,
        buffer_alloc = 12,
    };

    explicit BufferException(uint32_t status) noexcept : m_status(status) {}

    uint32_t status() const noexcept { return m_status; }
    const char* what() const noexcept override { return statusName(m_status); }

    static const char* statusName(uint32_t status) noexcept;

  private:
    uint32_t m_status;
};

}  // namespace zvproxy
