#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"

namespace zvproxy {

// One frame of the multi-hop control channel: BC B0, type, flags, big-endian
// payload length, payload. A non-empty payload is an encrypted protobuf
// message of the control channel.
struct HopControlFrame {
    static constexpr uint8_t kMagic0 = 0xBC;
    static constexpr uint8_t kMagic1 = 0xB0;
    static constexpr uint8_t kFlagEncrypted = 3;
    static constexpr size_t kHeaderSize = 6;
    static constexpr size_t kMaxPayload = 0xFFFF;

    enum Type : uint8_t {
        kConnect = 1,
        kConnectAck = 2,
        kStopNotice = 3,
        kHeartbeat = 4,
        kHeartbeatAck = 5,
        kPush = 6,
        kPushAck = 7,
    };

    uint8_t type = 0;
    uint8_t flags = kFlagEncrypted;
    std::vector<uint8_t> payload;  // as it travels (ciphertext when encrypted)

    // The whole frame as bytes. The payload must not exceed kMaxPayload.
    std::vector<uint8_t> encode() const;
};

// Writes the 6 header bytes into out.
void writeHopFrameHeader(uint8_t* out, uint8_t type, uint8_t flags, uint16_t length);

// Writes the header into the buffer's head room in front of its data (flags
// 3), growing the data by 6 bytes. Throws BufferException buffer_headroom when
// fewer than 6 bytes of head room are left.
void frameControlMessage(BufferAllocated& buffer, uint8_t type, uint16_t length);

// Splits a TCP byte stream into frames. Bytes are kept across reads until a
// frame is whole; bytes after a frame start the next one. A header whose magic
// is wrong means the stream lost its alignment: the kept bytes are dropped
// and reading starts afresh with the next chunk.
class HopFrameReader {
  public:
    enum class Status { kFrame, kNeedMore, kError };
    struct Result {
        Status status = Status::kNeedMore;
        HopControlFrame frame;  // with kFrame
        std::string error;      // with kError
    };

    void append(std::span<const uint8_t> chunk);
    // The next whole frame, kNeedMore when the kept bytes hold none, or kError
    // (the kept bytes are then dropped).
    Result next();
    size_t pending() const { return m_buffer.size() - m_start; }
    void reset();

  private:
    std::vector<uint8_t> m_buffer;
    size_t m_start = 0;
};

// The channel's cipher: AES-128-CBC with PKCS#7 padding under one key and
// initialisation vector, the same for every message in both directions.
struct HopChannelKeys {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};

    // The pair every relay node of the deployment was given, unless the
    // settings name another one.
    static HopChannelKeys defaults();
    // Reads 32 hexadecimal digits each; nothing when either is malformed.
    static std::optional<HopChannelKeys> fromHex(const std::string& keyHex, const std::string& ivHex);
};

// The engine's setting of the channel keys (defaults until set). Never logged.
HopChannelKeys& hopChannelKeys();

// The ciphertext; nothing when a cipher step fails.
std::optional<std::vector<uint8_t>> encryptHopPayload(const HopChannelKeys& keys,
                                                      std::span<const uint8_t> plain);
// The plaintext; nothing on any failure (a wrong padding included).
std::optional<std::vector<uint8_t>> decryptHopPayload(const HopChannelKeys& keys,
                                                      std::span<const uint8_t> cipher);

// The channel's cipher under the engine's keys, into a caller's area of at
// least the input length + 32 bytes; the output length or -1.
int encryptControlPayload(const uint8_t* input, int length, uint8_t* output);
int decryptControlPayload(const uint8_t* input, int length, uint8_t* output);

// A frame of the given type carrying the serialised message encrypted under
// keys; nothing when encryption fails or the ciphertext exceeds the length field.
std::optional<HopControlFrame> sealHopFrame(const HopChannelKeys& keys, uint8_t type,
                                            std::span<const uint8_t> plain);
// The plaintext of a frame: unchanged when not encrypted or empty, else
// decrypted; nothing when decryption fails.
std::optional<std::vector<uint8_t>> openHopFrame(const HopChannelKeys& keys, const HopControlFrame& frame);

}  // namespace zvproxy
