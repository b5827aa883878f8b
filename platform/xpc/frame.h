#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zvproxy::xpc {

// A frame on the helper socket: a 4-byte big-endian length, then that many
// bytes of one UTF-8 JSON object.
constexpr uint32_t kMaxFrame = 16u << 20;

std::string encodeFrame(std::string_view payload);

// Collects bytes as they arrive and hands out whole frames. A length above
// kMaxFrame or an empty frame is an error and poisons the decoder: the
// connection is to be closed.
class FrameDecoder {
  public:
    enum class Status { NeedMore, Frame, Error };

    void feed(std::span<const uint8_t> bytes);
    Status next(std::string& payload);

  private:
    std::string m_buffer;
    bool m_failed = false;
};

}  // namespace zvproxy::xpc
