#include "platform/xpc/frame.h"

namespace zvproxy::xpc {

std::string encodeFrame(std::string_view payload) {
    std::string out;
    out.reserve(4 + payload.size());
    uint32_t n = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(payload);
    return out;
}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
    if (!m_failed) {
        m_buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

FrameDecoder::Status FrameDecoder::next(std::string& payload) {
    if (m_failed) {
        return Status::Error;
    }
    if (m_buffer.size() < 4) {
        return Status::NeedMore;
    }
    auto b = [this](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(m_buffer[i])); };
    uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (length == 0 || length > kMaxFrame) {
        m_failed = true;
        m_buffer.clear();
        return Status::Error;
    }
    if (m_buffer.size() - 4 < length) {
        return Status::NeedMore;
    }
    payload.assign(m_buffer, 4, length);
    m_buffer.erase(0, 4 + static_cast<size_t>(length));
    return Status::Frame;
}

}  // namespace zvproxy::xpc
