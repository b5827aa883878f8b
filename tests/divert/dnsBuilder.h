/*
 * Assembles DNS messages in wire order for the parser and filter tests. The constructor writes the
 * 12-byte header, each chained call appends to the same byte vector, and bytes() hands out a copy,
 * so a whole message fits in one expression. Counts and lengths are not checked against each
 * other, which lets a test build malformed messages on purpose.
 */
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace divertTest {

// Builds DNS datagrams byte by byte for the tests.
class Dns {
  public:
    // The counts are written as given, so a header may promise five questions while one follows.
    Dns(bool response, uint16_t questions, uint16_t answers, uint16_t additional = 0) {
        u16(0x1234);
        u16(response ? 0x8180 : 0x0100);
        u16(questions);
        u16(answers);
        u16(0);
        u16(additional);
    }
    Dns& u8(uint8_t v) {
        m_bytes.push_back(v);
        return *this;
    }
    Dns& u16(uint16_t v) {
        m_bytes.push_back(static_cast<uint8_t>(v >> 8));
        m_bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Dns& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    Dns& raw(std::initializer_list<uint8_t> bytes) {
        m_bytes.insert(m_bytes.end(), bytes);
        return *this;
    }
    // Labels of a dotted name and the closing zero byte.
    Dns& name(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) {
                dot = dotted.size();
            }
            // "a.bc" becomes 1 'a' 2 'b' 'c' 0; an empty string skips the loop and leaves just the
            // root's zero byte.
            u8(static_cast<uint8_t>(dot - start));
            m_bytes.insert(m_bytes.end(), dotted.begin() + static_cast<long>(start),
                           dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        return u8(0);
    }
    // The top two bits mark a pointer and leave 14 for the offset: pointer(12) gives C0 0C, the
    // first name after the header.
    Dns& pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    Dns& question(const std::string& dotted, uint16_t type = 1) { return name(dotted).u16(type).u16(1); }
    // Type, class IN, TTL 60, RDLENGTH and RDATA, after an owner name already written.
    Dns& record(uint16_t type, const std::vector<uint8_t>& data) {
        u16(type).u16(1).u32(60).u16(static_cast<uint16_t>(data.size()));
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
        return *this;
    }
    Dns& a(const char* dotted) {
        // inet_addr returns network order, so the bytes in memory are already in wire order.
        uint32_t address = inet_addr(dotted);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&address);
        return record(1, {p[0], p[1], p[2], p[3]});
    }
    // An EDNS OPT record (root owner, UDP size 1232).
    Dns& opt() { return u8(0).u16(41).u16(1232).u32(0).u16(0); }
    Dns& cut(size_t bytes) {
        // The count must not exceed the current size, or the unsigned subtraction wraps.
        m_bytes.resize(m_bytes.size() - bytes);
        return *this;
    }
    std::vector<uint8_t> bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

  private:
    std::vector<uint8_t> m_bytes;
};

inline std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &networkOrder, text, sizeof(text));
    return text;
}

}  // namespace divertTest
