/*
 * Builds and reads the bytes that relay tunnels exchange: connect headers, 14-byte control
 * replies, per-datagram headers and XOR-scrambled stream data. A connect header is held as a token
 * plus a list of typed records, which emitConnectHeader turns into bytes and parseConnectHeader
 * turns back; the accessors then search that list by type and size. Flow state stays with the
 * caller: scramble takes its stream position by reference and moves it on, so the pieces of a
 * stream must pass through it in stream order.
 */
#include "daemon/session/tunnelWire.h"

#include <algorithm>
#include <cstring>

#include "daemon/common/optionInfo.h"

namespace zvproxy::tunnelwire {

namespace {

// Copies the value, so the record does not depend on the caller's buffer. The size is not limited
// here; emitConnectHeader cuts it to what a length byte can hold.
void putRecord(ConnectHeader& header, uint8_t type, const uint8_t* value, size_t size) {
    header.records.push_back(ConnectRecord{type, std::vector<uint8_t>(value, value + size)});
}

// Searches from the back so that a later record overrides an earlier one. A record of the right
// type but another size is passed over: a 2-byte MTU followed by a 3-byte one yields the first.
// The pointer aims into header.records and is good until that vector changes.
const ConnectRecord* lastRecord(const ConnectHeader& header, uint8_t type, size_t size) {
    for (auto it = header.records.rbegin(); it != header.records.rend(); ++it) {
        if (it->type == type && it->value.size() == size) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<uint8_t> buildConnectHeader(const ConnectHeaderInput& input) {
    ConnectHeader header;
    header.tokenId = input.tokenId;
    // A token longer than 12 bytes is cut here, and a shorter one leaves the zeros the array was
    // initialised with.
    std::copy_n(input.token.begin(), std::min(input.token.size(), kTokenSize), header.token.begin());
    if (input.destination) {
        uint8_t address[OptionInfo::kSocketAddressSize];
        OptionInfo::encodeSocketAddress(input.destination->first, input.destination->second, address);
        putRecord(header, kRecordDestination, address, sizeof address);
    }
    if (input.relaySession) {
        putRecord(header, kRecordRelaySession, input.relaySession->data(), input.relaySession->size());
    }
    // The flow's option bytes go as they are, whatever their records.
    std::vector<uint8_t> out = emitConnectHeader(header);
    // Appended after emission because these bytes are already encoded; putRecord would wrap them
    // in a second type and length.
    out.insert(out.end(), input.options.begin(), input.options.end());
    if (input.icmpTrailer) {
        out.push_back(kRecordIcmp);
        out.push_back(0);
    }
    // Computed again because the length emitConnectHeader wrote does not count the bytes appended
    // since. The 6 bytes of magic and length are left out: a header with the token record alone is
    // 24 bytes, so 18 lie behind and the field reads 80 12. The count has 15 bits, so it must stay
    // within 32767.
    const size_t behind = out.size() - 6;
    const uint16_t length = static_cast<uint16_t>((behind & 0x7FFF) | 0x8000);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return out;
}

std::optional<ConnectHeader::Destination> ConnectHeader::destination() const {
    const ConnectRecord* r = lastRecord(*this, kRecordDestination, OptionInfo::kSocketAddressSize);
    if (r == nullptr) {
        return std::nullopt;
    }
    Destination d;
    // Port and address are big-endian at offsets 2 and 4: port bytes 01 BB give 443. The family
    // bytes before them are not looked at here; parseConnectHeader checks them before it stores
    // the record.
    d.port = static_cast<uint16_t>((r->value[2] << 8) | r->value[3]);
    std::copy_n(r->value.begin() + 4, 4, d.address.begin());
    return d;
}

std::optional<uint16_t> ConnectHeader::mtu() const {
    const ConnectRecord* r = lastRecord(*this, kRecordMtu, 2);
    if (r == nullptr) {
        return std::nullopt;
    }
    // Big-endian, so the bytes 05 DC give 1500.
    return static_cast<uint16_t>((r->value[0] << 8) | r->value[1]);
}

std::optional<std::array<uint8_t, 8>> ConnectHeader::scrambleKey() const {
    const ConnectRecord* r = lastRecord(*this, kRecordScrambleKey, 8);
    if (r == nullptr) {
        return std::nullopt;
    }
    std::array<uint8_t, 8> key{};
    std::copy_n(r->value.begin(), 8, key.begin());
    return key;
}

std::optional<RelaySession> ConnectHeader::relaySession() const {
    const ConnectRecord* r = lastRecord(*this, kRecordRelaySession, 4);
    if (r == nullptr) {
        return std::nullopt;
    }
    RelaySession session{};
    std::copy_n(r->value.begin(), 4, session.begin());
    return session;
}

// Compares the type alone, so it can be true where the matching accessor finds nothing because the
// size is wrong. For a parsed header it is false for kRecordToken, since the token goes into its
// own fields.
bool ConnectHeader::has(uint8_t type) const {
    return std::any_of(records.begin(), records.end(),
                       [type](const ConnectRecord& r) { return r.type == type; });
}

const char* connectErrorText(ConnectError error) {
    switch (error) {
        case ConnectError::kNone:
            return "ok";
        case ConnectError::kTooShort:
            return "too short";
        case ConnectError::kBadMagic:
            return "not a connect header";
        case ConnectError::kBadLength:
            return "length does not match";
        case ConnectError::kTruncatedRecord:
            return "record runs past the end";
        case ConnectError::kBadToken:
            return "no 16-byte token record";
        case ConnectError::kBadDestination:
            return "destination is not an IPv4 socket address";
    }
    // Reached when the value is none of the enumerators, for example after a cast.
    return "unknown";
}

std::optional<size_t> connectHeaderSize(std::span<const uint8_t> first6) {
    // The size test comes first and short-circuits, which keeps the later reads inside the span.
    // AE DB CB EC 80 12 gives 6 + 18 = 24.
    if (first6.size() < 6 || !std::equal(kConnectMagic.begin(), kConnectMagic.end(), first6.begin()) ||
        (first6[4] & 0x80) == 0) {
        return std::nullopt;
    }
    return 6 + static_cast<size_t>(((first6[4] << 8) | first6[5]) & 0x7FFF);
}

// Checks the frame first, then walks the records, keeping unknown types in their order. After an
// error the header may hold the records read so far, so look at the error before using it.
ConnectParse parseConnectHeader(std::span<const uint8_t> bytes) {
    ConnectParse parsed;
    if (bytes.size() < 6) {
        parsed.error = ConnectError::kTooShort;
        return parsed;
    }
    if (!std::equal(kConnectMagic.begin(), kConnectMagic.end(), bytes.begin())) {
        parsed.error = ConnectError::kBadMagic;
        return parsed;
    }
    const auto size = connectHeaderSize(bytes.first(6));
    // The size must match exactly: missing bytes and surplus bytes are both refused.
    if (!size || *size != bytes.size()) {
        parsed.error = ConnectError::kBadLength;
        return parsed;
    }
    ConnectHeader& header = parsed.header;
    bool sawToken = false;
    size_t at = 6;
    while (at < bytes.size()) {
        // The first test makes sure that type and length are there before the length is read, and
        // keeps the second subtraction from wrapping below zero. With 5 bytes left and a length of
        // 4, 4 > 3 ends the parse.
        if (bytes.size() - at < 2 || bytes[at + 1] > bytes.size() - at - 2) {
            parsed.error = ConnectError::kTruncatedRecord;
            return parsed;
        }
        const uint8_t type = bytes[at];
        const std::span<const uint8_t> v = bytes.subspan(at + 2, bytes[at + 1]);
        at += 2 + v.size();
        if (type == kRecordToken) {
            // A second token record is an error, not an override as with the other kinds.
            if (v.size() != 4 + kTokenSize || sawToken) {
                parsed.error = ConnectError::kBadToken;
                return parsed;
            }
            // The top byte is widened before the shift, since a value from 0x80 up would otherwise
            // reach the sign bit of int.
            header.tokenId = static_cast<uint32_t>(v[0] | (v[1] << 8) | (v[2] << 16) |
                                                   (static_cast<uint32_t>(v[3]) << 24));
            std::copy(v.begin() + 4, v.end(), header.token.begin());
            sawToken = true;
            continue;
        }
        if (type == kRecordDestination &&
            (v.size() != OptionInfo::kSocketAddressSize || v[0] != 0 || v[1] != 2)) {
            parsed.error = ConnectError::kBadDestination;
            return parsed;
        }
        putRecord(header, type, v.data(), v.size());
    }
    // A 6-byte header with length 80 00 passes the frame checks, skips the loop and ends here as
    // kBadToken.
    parsed.error = sawToken ? ConnectError::kNone : ConnectError::kBadToken;
    return parsed;
}

std::vector<uint8_t> emitConnectHeader(const ConnectHeader& header) {
    std::vector<uint8_t> out(kConnectMagic.begin(), kConnectMagic.end());
    out.push_back(0);
    out.push_back(0);  // length, filled below
    out.push_back(kRecordToken);
    out.push_back(4 + kTokenSize);
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(header.tokenId >> (8 * i)));
    }
    out.insert(out.end(), header.token.begin(), header.token.end());
    for (const ConnectRecord& r : header.records) {
        // The length field is one byte, so a longer value is cut to its first 255 bytes.
        const size_t n = std::min<size_t>(r.value.size(), 255);
        out.push_back(r.type);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), r.value.begin(), r.value.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const size_t behind = out.size() - 6;
    const uint16_t length = static_cast<uint16_t>((behind & 0x7FFF) | 0x8000);
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return out;
}

std::optional<RelaySession> parseAck(std::span<const uint8_t> bytes) {
    // Bytes 2 to 9 are not examined and extra bytes are allowed. A refusal fails on its second
    // byte, which is 1.
    if (bytes.size() < kAckSize || bytes[0] != 5 || bytes[1] != 0) {
        return std::nullopt;
    }
    RelaySession session{};
    std::copy(bytes.begin() + 10, bytes.begin() + 14, session.begin());
    return session;
}

std::array<uint8_t, kAckSize> emitAck(const RelaySession& session) {
    std::array<uint8_t, kAckSize> ack{};
    ack[0] = 5;
    std::copy(session.begin(), session.end(), ack.begin() + 10);
    return ack;
}

std::array<uint8_t, kAckSize> emitRefusal() {
    std::array<uint8_t, kAckSize> refusal{};
    refusal[0] = 5;
    refusal[1] = 1;
    return refusal;
}

// The second byte is 0, not 3, so parseUdpHeader would not report this signal as kCloseSignal.
std::array<uint8_t, kControlSize> closeSignal() {
    std::array<uint8_t, kControlSize> signal{};
    signal[0] = 5;
    signal[3] = 8;
    return signal;
}

size_t writeUdpHeader(uint8_t* out, const UdpHeader& header) {
    out[0] = header.flags;
    // This byte counts address and port together, 4 + 2 or 16 + 2, so the whole header is its
    // value plus 4.
    out[1] = header.ipv6 ? kAddressLenV6 : kAddressLenV4;
    out[2] = header.packetId;
    out[3] = header.index;
    out[4] = static_cast<uint8_t>(header.port >> 8);
    out[5] = static_cast<uint8_t>(header.port);
    std::memcpy(out + 6, header.address.data(), header.ipv6 ? 16 : 4);
    return header.size();
}

ParsedUdp parseUdpHeader(std::span<const uint8_t> datagram, bool closeIsWrongHead) {
    ParsedUdp parsed;
    if (datagram.size() < kIpv4UdpHeader) {
        parsed.status = UdpParse::kTooShort;
        return parsed;
    }
    parsed.flags = static_cast<int8_t>(datagram[0]);
    parsed.addressLength = static_cast<int8_t>(datagram[1]);
    // Must come before the head test, where a first byte of 5 would fail as a flag above 3.
    if (!closeIsWrongHead && datagram.size() == kControlSize && datagram[0] == 5 && datagram[1] == 3) {
        parsed.status = UdpParse::kCloseSignal;
        return parsed;
    }
    const int length = parsed.addressLength;
    // The length is known to be 6 or 18 before it is cast, so a negative one cannot turn into a
    // huge size. A 20-byte datagram with length 18 is refused, as it needs 22.
    if (parsed.flags < 0 || parsed.flags > 3 || (length != kAddressLenV4 && length != kAddressLenV6) ||
        datagram.size() < static_cast<size_t>(length) + 4) {
        parsed.status = UdpParse::kWrongHead;
        return parsed;
    }
    UdpHeader& h = parsed.header;
    h.flags = datagram[0];
    h.packetId = datagram[2];
    h.index = datagram[3];
    h.port = static_cast<uint16_t>((datagram[4] << 8) | datagram[5]);
    h.ipv6 = length == kAddressLenV6;
    std::copy_n(datagram.begin() + 6, h.ipv6 ? 16 : 4, h.address.begin());
    parsed.headerSize = static_cast<size_t>(length) + 4;
    parsed.status = UdpParse::kOk;
    return parsed;
}

// The tag "ab" gives 01 02 61 62, and an empty tag gives 01 00.
std::vector<uint8_t> dnsPrefix(const std::string& outTag) {
    const size_t n = std::min<size_t>(outTag.size(), 255);
    std::vector<uint8_t> out;
    out.reserve(n + 2);
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), outTag.begin(), outTag.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

namespace {

typedef uint64_t Lanes16 __attribute__((vector_size(16)));
typedef uint64_t Lanes32 __attribute__((vector_size(32)));

// The bulk of a scramble pass, four vectors a step with the pattern in every 64-bit lane; returns how
// many bytes it did. Each vector is loaded and stored whole wherever it lies: a stream's reads start
// anywhere in their buffers.
template <typename Lanes>
[[gnu::always_inline]] inline size_t scrambleVectors(uint8_t* at, size_t size, uint64_t pattern) {
    // Adding a scalar to a zero vector puts the pattern in each lane.
    const Lanes lanes = Lanes{} + pattern;
    constexpr size_t kStep = 4 * sizeof(Lanes);
    size_t done = 0;
    // Takes whole steps of 64 or 128 bytes: of 200 bytes, Lanes32 does 128 and leaves 72 to the
    // caller.
    for (; done + kStep <= size; done += kStep) {
        for (size_t i = 0; i < kStep; i += sizeof(Lanes)) {
            Lanes vector;
            std::memcpy(&vector, at + done + i, sizeof vector);
            vector ^= lanes;
            std::memcpy(at + done + i, &vector, sizeof vector);
        }
    }
    return done;
}

size_t scrambleBulk16(uint8_t* at, size_t size, uint64_t pattern) {
    return scrambleVectors<Lanes16>(at, size, pattern);
}

using ScrambleBulk = size_t (*)(uint8_t*, size_t, uint64_t);

#if defined(__x86_64__)
// The attribute enables AVX2 for this function alone, so it may run only after the CPU check in
// scrambleBulk.
__attribute__((target("avx2"))) size_t scrambleBulk32(uint8_t* at, size_t size, uint64_t pattern) {
    return scrambleVectors<Lanes32>(at, size, pattern);
}

ScrambleBulk scrambleBulk() {
    // A function-local static, so the CPU is asked once, even with several threads calling.
    static const ScrambleBulk chosen = __builtin_cpu_supports("avx2") ? scrambleBulk32 : scrambleBulk16;
    return chosen;
}
#else
ScrambleBulk scrambleBulk() {
    return scrambleBulk16;
}
#endif

}  // namespace

void scramble(std::span<uint8_t> bytes, const std::array<uint8_t, 8>& key, uint32_t& position) {
    // Every stream byte of a scrambled flow passes here, so it goes a vector at a time: the key turned to
    // the position is one 64-bit pattern that repeats every 8 bytes.
    uint8_t turned[8];
    for (uint32_t i = 0; i < 8; ++i) {
        // At position 3 the pattern starts with key[3] and reaches key[0] at index 5.
        turned[i] = key[(position + i) & 7u];
    }
    uint64_t pattern = 0;
    std::memcpy(&pattern, turned, 8);
    uint8_t* at = bytes.data();
    const size_t size = bytes.size();
    // Below 64 bytes not even the smaller step fits. Between 64 and 127 the AVX2 version returns 0
    // and the word loop does the work.
    size_t done = size >= 64 ? scrambleBulk()(at, size, pattern) : 0;
    for (; done + 8 <= size; done += 8) {
        uint64_t word = 0;
        std::memcpy(&word, at + done, 8);
        word ^= pattern;
        std::memcpy(at + done, &word, 8);
    }
    // done is a multiple of 8 here, so the pattern starts over: of 13 bytes, the last five use
    // turned[0] to turned[4].
    for (; done < size; ++done) {
        at[done] ^= turned[done & 7u];
    }
    position += static_cast<uint32_t>(size);
}

}  // namespace zvproxy::tunnelwire
