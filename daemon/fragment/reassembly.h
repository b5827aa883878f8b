#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

// Reassembly of the numbered fragments of one tunnel datagram. The UDP/ICMP
// relay tunnels and the hop/multi-link tunnels each have their own set of
// class names over this one implementation.

template <typename Tag>
class BasicUdpFragment {
  public:
    BasicUdpFragment(const uint8_t* bytes, uint64_t size)
        : m_data(size > 0 ? new uint8_t[size] : nullptr), m_size(size) {
        if (size > 0) {
            std::memcpy(m_data, bytes, size);
        }
    }
    BasicUdpFragment(const BasicUdpFragment&) = delete;
    BasicUdpFragment& operator=(const BasicUdpFragment&) = delete;
    virtual ~BasicUdpFragment() { delete[] m_data; }

    const uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

  private:
    uint8_t* m_data;
    uint64_t m_size;
};

// Logs the debug line for an empty entry met while assembling; kept out of the
// template so that the header does not pull in the engine log.
void logInvalidFragmentIndex(int index, int fragments);
// Logs (now and then) that a partial datagram was dropped to stay in bounds.
void logFragmentsEvicted(uint64_t dropped, uint64_t flowBytes, uint64_t totalBytes);

// Bytes of partial datagrams held by every reassembly table of the process.
inline std::atomic<uint64_t> g_fragmentBytesHeld{0};

template <typename Tag>
class BasicUdpPacket {
  public:
    using Fragment = BasicUdpFragment<Tag>;
    static constexpr uint32_t kAddressCapacity = 28;

    BasicUdpPacket(const void* address, uint32_t addressLength) : m_addressLength(addressLength) {
        m_address.fill(0);
        const uint32_t copy = addressLength < kAddressCapacity ? addressLength : kAddressCapacity;
        if (address != nullptr && copy > 0) {
            std::memcpy(m_address.data(), address, copy);
        }
    }
    virtual ~BasicUdpPacket() = default;

    // True when every fragment from 0 to the one flagged last is present. On
    // completion, entries above the last index are dropped: a stray fragment
    // beyond the end must not cost the whole datagram.
    bool addFragment(const uint8_t* bytes, uint64_t size, uint8_t index, bool last) {
        auto fragment = std::make_shared<Fragment>(bytes, size);
        if (index >= m_fragments.size()) {
            m_fragments.resize(static_cast<size_t>(index) + 1);
        }
        if (m_fragments[index]) {
            m_bytes -= m_fragments[index]->size();
        }
        m_bytes += size;
        m_fragments[index] = std::move(fragment);
        if (last) {
            m_lastIndex = index;
        }
        if (m_lastIndex < 0) {
            return false;
        }
        for (int i = 0; i <= m_lastIndex; ++i) {
            if (!m_fragments[static_cast<size_t>(i)]) {
                return false;
            }
        }
        for (size_t i = static_cast<size_t>(m_lastIndex) + 1; i < m_fragments.size(); ++i) {
            if (m_fragments[i]) {
                m_bytes -= m_fragments[i]->size();
            }
        }
        m_fragments.resize(static_cast<size_t>(m_lastIndex) + 1);
        return true;
    }

    // Bytes of the fragments held.
    uint64_t bytes() const { return m_bytes; }

    int32_t getFragmentCount() const { return m_lastIndex + 1; }

    // Fills the caller's (pointer, length) pairs; the pairs point into this
    // packet, so the caller keeps its handle until it has copied them.
    int32_t assemble(struct msghdr* header) const {
        if (header == nullptr || header->msg_iovlen != m_fragments.size() ||
            (header->msg_iovlen > 0 && header->msg_iov == nullptr)) {
            return -1;
        }
        for (size_t i = 0; i < m_fragments.size(); ++i) {
            const auto& fragment = m_fragments[i];
            if (fragment) {
                header->msg_iov[i].iov_base = const_cast<uint8_t*>(fragment->data());
                header->msg_iov[i].iov_len = fragment->size();
            } else {
                header->msg_iov[i].iov_base = nullptr;
                header->msg_iov[i].iov_len = 0;
                logInvalidFragmentIndex(static_cast<int>(i), static_cast<int>(m_fragments.size()));
            }
        }
        return 0;
    }

    bool sameSender(const void* address, uint32_t addressLength) const {
        if (addressLength != m_addressLength) {
            return false;
        }
        const uint32_t copy = addressLength < kAddressCapacity ? addressLength : kAddressCapacity;
        return copy == 0 || (address != nullptr && std::memcmp(m_address.data(), address, copy) == 0);
    }

    const uint8_t* address() const { return m_address.data(); }
    uint32_t addressLength() const { return m_addressLength; }
    size_t entryCount() const { return m_fragments.size(); }

  private:
    std::vector<std::shared_ptr<Fragment>> m_fragments;
    int32_t m_lastIndex = -1;
    uint64_t m_bytes = 0;
    std::array<uint8_t, kAddressCapacity> m_address;
    uint32_t m_addressLength;
};

template <typename Tag>
class BasicPacketManager {
  public:
    using Packet = BasicUdpPacket<Tag>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A partial datagram older than this is dropped at the next arrival.
    static constexpr std::chrono::seconds kMaxAge{10};
    // Bound on partial datagrams kept at once, over all ids and senders.
    static constexpr size_t kMaxPending = 512;
    // Bounds on the bytes of partial datagrams: of one flow's table, and of
    // all tables of the process together. Past either the oldest partial
    // datagram of the table is dropped. A datagram is at most 64 KiB.
    static constexpr uint64_t kMaxFlowBytes = 2 * 1024 * 1024;
    static constexpr uint64_t kMaxTotalBytes = 64 * 1024 * 1024;

    BasicPacketManager() : BasicPacketManager(&std::chrono::steady_clock::now) {}
    explicit BasicPacketManager(Clock clock, uint64_t flowLimit = kMaxFlowBytes,
                                uint64_t totalLimit = kMaxTotalBytes)
        : m_clock(std::move(clock)), m_flowLimit(flowLimit), m_totalLimit(totalLimit) {}
    BasicPacketManager(const BasicPacketManager&) = delete;
    BasicPacketManager& operator=(const BasicPacketManager&) = delete;
    virtual ~BasicPacketManager() { g_fragmentBytesHeld.fetch_sub(m_bytes); }

    // Returns the packet when this fragment completed it, else an empty handle.
    // Fragments are joined only with fragments of the same id from the same sender.
    std::shared_ptr<Packet> addFragment(const void* address, uint32_t addressLength, const uint8_t* bytes,
                                        uint64_t size, uint8_t id, uint8_t index, bool last) {
        const auto now = m_clock();
        evictStale(now);
        if (!m_slots) {
            // Most flows never see a fragment: the table is made for the first.
            m_slots = std::make_unique<std::array<Slot, 256>>();
        }

        Slot& slot = (*m_slots)[id];
        Pending* pending = nullptr;
        for (auto& entry : slot) {
            if (entry.packet->sameSender(address, addressLength)) {
                pending = &entry;
                break;
            }
        }
        if (pending == nullptr) {
            if (m_pending >= kMaxPending) {
                evictOldest();
            }
            slot.push_back(Pending{std::make_shared<Packet>(address, addressLength), now});
            ++m_pending;
            pending = &slot.back();
        }

        std::shared_ptr<Packet> complete;
        const uint64_t before = pending->packet->bytes();
        const bool done = pending->packet->addFragment(bytes, size, index, last);
        account(before, pending->packet->bytes());
        if (done) {
            complete = pending->packet;
            eraseFrom(slot, pending);
        } else {
            enforceByteBounds();
        }

        // Ids run in sequence per sender: a sender that is 3 to 5 ids further on
        // will not finish those older datagrams.
        for (int back = 3; back <= 5; ++back) {
            dropSender(static_cast<uint8_t>(id - back), address, addressLength);
        }
        return complete;
    }

    size_t pendingCount() const { return m_pending; }
    // Bytes of the partial datagrams of this table.
    uint64_t pendingBytes() const { return m_bytes; }
    // Whether the table of partial datagrams has been made (at the first fragment).
    bool hasTable() const { return m_slots != nullptr; }

  private:
    struct Pending {
        std::shared_ptr<Packet> packet;
        std::chrono::steady_clock::time_point created;
    };
    using Slot = std::vector<Pending>;

    void account(uint64_t before, uint64_t after) {
        m_bytes += after;
        m_bytes -= before;
        g_fragmentBytesHeld.fetch_add(after);
        g_fragmentBytesHeld.fetch_sub(before);
    }

    void eraseFrom(Slot& slot, Pending* entry) {
        account(entry->packet->bytes(), 0);
        slot.erase(slot.begin() + (entry - slot.data()));
        --m_pending;
    }

    // Drops oldest partial datagrams until both byte bounds hold again.
    void enforceByteBounds() {
        uint64_t dropped = 0;
        while (m_pending > 0 && (m_bytes > m_flowLimit || g_fragmentBytesHeld.load() > m_totalLimit)) {
            const uint64_t held = m_bytes;
            evictOldest();
            dropped += held - m_bytes;
        }
        if (dropped != 0) {
            logFragmentsEvicted(dropped, m_bytes, g_fragmentBytesHeld.load());
        }
    }

    void dropSender(uint8_t id, const void* address, uint32_t addressLength) {
        Slot& slot = (*m_slots)[id];
        for (size_t i = 0; i < slot.size(); ++i) {
            if (slot[i].packet->sameSender(address, addressLength)) {
                eraseFrom(slot, &slot[i]);
                return;
            }
        }
    }

    void evictStale(std::chrono::steady_clock::time_point now) {
        if (m_pending == 0 || now - m_lastSweep < std::chrono::seconds(1)) {
            return;
        }
        m_lastSweep = now;
        for (auto& slot : *m_slots) {
            for (size_t i = 0; i < slot.size();) {
                if (now - slot[i].created >= kMaxAge) {
                    eraseFrom(slot, &slot[i]);
                } else {
                    ++i;
                }
            }
        }
    }

    void evictOldest() {
        Slot* oldestSlot = nullptr;
        size_t oldestIndex = 0;
        for (auto& slot : *m_slots) {
            for (size_t i = 0; i < slot.size(); ++i) {
                if (oldestSlot == nullptr || slot[i].created < (*oldestSlot)[oldestIndex].created) {
                    oldestSlot = &slot;
                    oldestIndex = i;
                }
            }
        }
        if (oldestSlot != nullptr) {
            eraseFrom(*oldestSlot, &(*oldestSlot)[oldestIndex]);
        }
    }

    Clock m_clock;
    uint64_t m_flowLimit;
    uint64_t m_totalLimit;
    std::unique_ptr<std::array<Slot, 256>> m_slots;
    size_t m_pending = 0;
    uint64_t m_bytes = 0;
    std::chrono::steady_clock::time_point m_lastSweep{};
};
