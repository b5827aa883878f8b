#include "platform/xpc/frame.h"

#include <algorithm>

namespace zvproxy::xpc {

namespace {

// A buffer above this size is given back as soon as it is empty, so that one
// large call does not leave its memory with the connection.
constexpr size_t kKeptCapacity = 64u << 10;

uint32_t lengthAt(const char* p) {
    auto b = [p](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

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

size_t FrameDecoder::heldAfter(size_t n) const {
    const size_t capacity = m_buffer.capacity();
    if (m_failed || m_buffer.size() + n <= capacity) {
        return capacity;
    }
    // Bytes already handed out are dropped before the buffer grows.
    const size_t pending = m_buffer.size() - m_start;
    const size_t need = pending + n;
    if (need <= capacity) {
        return capacity;
    }
    size_t target = std::max(need, capacity * 2);
    if (pending >= 4) {
        // Doubling stops at the end of the frame being read; what comes
        // beyond it (the start of the next) is taken in as it is.
        const uint32_t length = lengthAt(m_buffer.data() + m_start);
        if (length <= kMaxFrame) {
            target = std::min(target, std::max(need, 4 + static_cast<size_t>(length)));
        }
    }
    return target;
}

void FrameDecoder::feed(std::span<const uint8_t> bytes) {
    if (m_failed || bytes.empty()) {
        return;
    }
    const size_t target = heldAfter(bytes.size());
    if (m_buffer.size() + bytes.size() > m_buffer.capacity() && m_start > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.reserve(target);
    m_buffer.insert(m_buffer.end(), reinterpret_cast<const char*>(bytes.data()),
                    reinterpret_cast<const char*>(bytes.data()) + bytes.size());
}

FrameDecoder::Status FrameDecoder::next(std::string& payload) {
    if (m_failed) {
        return Status::Error;
    }
    const size_t pending = m_buffer.size() - m_start;
    if (pending < 4) {
        return Status::NeedMore;
    }
    const uint32_t length = lengthAt(m_buffer.data() + m_start);
    if (length == 0 || length > kMaxFrame) {
        m_failed = true;
        std::vector<char>().swap(m_buffer);
        m_start = 0;
        return Status::Error;
    }
    if (pending - 4 < length) {
        return Status::NeedMore;
    }
    payload.assign(m_buffer.data() + m_start + 4, length);
    m_start += 4 + static_cast<size_t>(length);
    const size_t rest = m_buffer.size() - m_start;
    if (rest == 0) {
        m_buffer.clear();
        m_start = 0;
    }
    if (m_buffer.capacity() > kKeptCapacity && rest * 4 < m_buffer.capacity()) {
        std::vector<char> kept(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start), m_buffer.end());
        m_buffer.swap(kept);
        m_start = 0;
    }
    return Status::Frame;
}

}  // namespace zvproxy::xpc
