#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

// Per-flow option list handed to the relay node when a tunnel opens a flow: a
// plain concatenation of (type u8, length u8, value) records, under 256 bytes.
class OptionInfo {
  public:
    enum RecordType : uint8_t {
        kDstAddress = 2,
        kSrcAddress = 3,
        kMtu = 7,
        kScrambleKey = 8,
        kOutTag = 10,
        kKcpFlag = 11,
        kLock = 12,
        kThirdFlag = 13,
    };

    static constexpr size_t kSocketAddressSize = 16;

    OptionInfo() = default;
    virtual ~OptionInfo() = default;

    void addDstAddress(const std::string& address, uint16_t port);
    void setDstAddress(const std::string& address, uint16_t port);
    void addSrcAddress(const std::string& address, uint16_t port);
    void addMtu(uint16_t mtu);
    void addScrambleKey(const uint8_t key[8]);
    void addOutTag(const std::string& tag);
    void addKcpFlag(uint8_t flag);
    void addLock();

    const uint8_t* data() const { return m_data.data(); }
    size_t size() const { return m_data.size(); }
    bool isLocked() const { return m_locked; }

    static uint64_t makeScrambleKey(uint64_t first, uint64_t second) { return (second << 32) | first; }

    // A fresh per-flow key from the kernel's cryptographic random source. The
    // key travels to the relay node, so it must not be derived from anything
    // that reveals the engine's memory layout.
    static uint64_t newScrambleKey();

    // The key's 8 bytes in the processor's memory order, as the record carries them.
    static void scrambleKeyBytes(uint64_t key, uint8_t out[8]);

    // The 16-byte socket-address value of records 2 and 3, written field by
    // field: 00 02, big-endian port, the IPv4 address, eight zero bytes. A text
    // that is not a classic dotted address gives 255.255.255.255.
    static void encodeSocketAddress(const std::string& address, uint16_t port,
                                    uint8_t out[kSocketAddressSize]);

    // Walks the records of an option list as the tunnels read it: stops when
    // fewer than 2 bytes remain or a record's length runs past the end. Returns
    // false when it stopped early on a truncated record.
    using RecordVisitor = std::function<void(uint8_t type, std::span<const uint8_t> value)>;
    static bool forEachRecord(std::span<const uint8_t> list, const RecordVisitor& visit);

  private:
    void append(uint8_t type, const uint8_t* value, size_t length);

    std::vector<uint8_t> m_data;
    bool m_locked = false;
};

}  // namespace zvproxy
