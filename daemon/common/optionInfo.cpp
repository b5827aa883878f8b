/*
 * Builds and walks a flow's option list, a run of type, length and value records in one byte
 * vector. The add methods encode their argument and pass it to append, which alone grows the list
 * and drops a record that does not fit, leaving the earlier ones intact. setDstAddress instead
 * rewrites a record in place, so it has an effect only after an address was added. Once addLock
 * has run, addMtu and addKcpFlag do nothing, while the other additions still go through.
 */
#include "daemon/common/optionInfo.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
// Records carry their length in one byte, and the whole list must stay below
// 256 bytes for the connect header that carries it.
constexpr size_t kMaxListSize = 255;
}  // namespace

void OptionInfo::append(uint8_t type, const uint8_t* value, size_t length) {
    // The 2 counts the type and length bytes. An address record takes 18 bytes, so fourteen fill
    // 252 and a fifteenth, which would make 270, is logged and dropped; the caller gets no sign of
    // it.
    if (length > 255 || m_data.size() + 2 + length > kMaxListSize) {
        PLOG_ERROR("option record type %u of %zu bytes does not fit the list of %zu bytes", type, length,
                   m_data.size());
        return;
    }
    m_data.push_back(type);
    m_data.push_back(static_cast<uint8_t>(length));
    m_data.insert(m_data.end(), value, value + length);
}

void OptionInfo::encodeSocketAddress(const std::string& address, uint16_t port,
                                     uint8_t out[kSocketAddressSize]) {
    // inet_addr gives INADDR_NONE (255.255.255.255) for a text it cannot read,
    // which is what the relay expects for such a record.
    const uint32_t networkOrder = inet_addr(address.c_str());
    uint8_t addressBytes[4];
    std::memcpy(addressBytes, &networkOrder, sizeof(addressBytes));
    std::memset(out, 0, kSocketAddressSize);
    out[0] = 0;
    out[1] = 2;
    // Port 443 (0x01BB) becomes 01 BB whatever the processor's byte order; the address bytes are
    // already in network order and are copied as they lie.
    out[2] = static_cast<uint8_t>(port >> 8);
    out[3] = static_cast<uint8_t>(port & 0xFF);
    out[4] = addressBytes[0];
    out[5] = addressBytes[1];
    out[6] = addressBytes[2];
    out[7] = addressBytes[3];
}

void OptionInfo::addDstAddress(const std::string& address, uint16_t port) {
    uint8_t value[kSocketAddressSize];
    encodeSocketAddress(address, port, value);
    append(kDstAddress, value, sizeof(value));
}

void OptionInfo::setDstAddress(const std::string& address, uint16_t port) {
    size_t pos = 0;
    // pos never passes the size, because each length is checked before it is added, so the
    // unsigned subtraction cannot wrap.
    while (m_data.size() - pos >= 2) {
        const uint8_t type = m_data[pos];
        const size_t length = m_data[pos + 1];
        if (length > m_data.size() - pos - 2) {
            return;
        }
        if (type == kDstAddress) {
            // A foreign-sized record is left alone rather than written past.
            if (length == kSocketAddressSize) {
                encodeSocketAddress(address, port, &m_data[pos + 2]);
            }
            return;
        }
        pos += 2 + length;
    }
}

void OptionInfo::addSrcAddress(const std::string& address, uint16_t port) {
    uint8_t value[kSocketAddressSize];
    encodeSocketAddress(address, port, value);
    append(kSrcAddress, value, sizeof(value));
}

void OptionInfo::addMtu(uint16_t mtu) {
    if (m_locked) {
        return;
    }
    const uint8_t value[2] = {static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu & 0xFF)};
    append(kMtu, value, sizeof(value));
}

void OptionInfo::addScrambleKey(const uint8_t key[8]) {
    append(kScrambleKey, key, 8);
}

void OptionInfo::addOutTag(const std::string& tag) {
    if (tag.empty()) {
        return;
    }
    append(kOutTag, reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
}

void OptionInfo::addKcpFlag(uint8_t flag) {
    if (m_locked) {
        return;
    }
    append(kKcpFlag, &flag, 1);
}

void OptionInfo::addLock() {
    // Set even if the record finds no room, so later MTU and KCP flag additions stop either way.
    m_locked = true;
    const uint8_t one = 1;
    append(kLock, &one, 1);
}

uint64_t OptionInfo::newScrambleKey() {
    uint64_t key = 0;
    auto* out = reinterpret_cast<uint8_t*>(&key);
    size_t filled = 0;
    // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
    // behind those already filled; other errors throw, and no half-filled key is returned.
    while (filled < sizeof(key)) {
        const ssize_t got = getrandom(out + filled, sizeof(key) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("random_error: ") + std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
    return key;
}

void OptionInfo::scrambleKeyBytes(uint64_t key, uint8_t out[8]) {
    std::memcpy(out, &key, 8);
}

bool OptionInfo::forEachRecord(std::span<const uint8_t> list, const RecordVisitor& visit) {
    size_t pos = 0;
    while (list.size() - pos >= 2) {
        const uint8_t type = list[pos];
        const size_t length = list[pos + 1];
        if (length > list.size() - pos - 2) {
            return false;
        }
        visit(type, list.subspan(pos + 2, length));
        pos += 2 + length;
    }
    // A lone byte left over also gives false: 07 02 05 DC 00 yields one visit and ends with pos at
    // 4 of 5.
    return pos == list.size();
}

}  // namespace zvproxy
