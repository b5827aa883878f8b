#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zvproxy::xpc {

// A frame on the helper socket: a 4-byte big-endian length, then that many
// bytes of one UTF-8 JSON object.
constexpr uint32_t kMaxFrame = 16u << 20;

std::string encodeFrame(std::string_view payload);

// Collects bytes as they arrive and hands out whole frames. A length above
// kMaxFrame or an empty frame is an error and poisons the decoder: the
// connection is to be closed.
//
// The buffer grows with the bytes that arrived, never to a length word's
// promise alone and never past the end of the frame being read, and it is
// released once a large frame has been handed out; held() is what it costs.
class FrameDecoder {
  public:
    enum class Status { NeedMore, Frame, Error };

    void feed(std::span<const uint8_t> bytes);
    Status next(std::string& payload);

    // Bytes of memory the buffer holds now, and would hold after n more bytes.
    size_t held() const { return m_buffer.capacity(); }
    size_t heldAfter(size_t n) const;

  private:
    std::vector<char> m_buffer;
    size_t m_start = 0;  // the first byte not yet handed out
    bool m_failed = false;
};

}  // namespace zvproxy::xpc
