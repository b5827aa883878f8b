/*
 * Frames and encrypts the messages of the hop control channel. On the way out, sealHopFrame
 * encrypts a serialised message and encode puts the header in front; frameControlMessage instead
 * writes that header before data already lying in a buffer. On the way in, HopFrameReader collects
 * stream chunks and cuts frames from them, and openHopFrame recovers the plaintext. Both cipher
 * directions share runCipher; the wrappers returning int use the process-wide hopChannelKeys, the
 * others take keys as an argument.
 */
#include "daemon/multi_hop_session/hopControlFrame.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "daemon/common/bufferException.h"

namespace zvproxy {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167. A bad digit halfway
// leaves earlier bytes written, so out is only valid on true.
bool parseHex16(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) {
        return false;
    }
    for (size_t i = 0; i < 16; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return true;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One context per call, freed on every path.
std::optional<std::vector<uint8_t>> runCipher(const HopChannelKeys& keys, std::span<const uint8_t> input,
                                              bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) {
        return std::nullopt;
    }
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keys.key.data(), keys.iv.data(),
                          encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds at most one 16-byte block, so the 32 spare bytes cover both cipher steps.
    // Encrypting 20 bytes writes 16 in the update and 16 in the final step.
    std::vector<uint8_t> output(input.size() + 32);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1) {
        return std::nullopt;
    }
    int last = 0;
    // When decrypting, this step checks and strips the padding, so a damaged last block is
    // normally noticed here.
    if (EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1) {
        return std::nullopt;
    }
    output.resize(static_cast<size_t>(written + last));
    return output;
}

// A null input is accepted only with length 0. The result is built in its own vector first, so a
// failure leaves output untouched and input and output may be the same area.
int cipherInto(const uint8_t* input, int length, uint8_t* output, bool encrypt) {
    if (length < 0 || (length > 0 && input == nullptr) || output == nullptr) {
        return -1;
    }
    auto result = runCipher(hopChannelKeys(), {input, static_cast<size_t>(length)}, encrypt);
    if (!result) {
        return -1;
    }
    std::memcpy(output, result->data(), result->size());
    return static_cast<int>(result->size());
}

}  // namespace

std::vector<uint8_t> HopControlFrame::encode() const {
    std::vector<uint8_t> out(kHeaderSize + payload.size());
    writeHopFrameHeader(out.data(), type, flags, static_cast<uint16_t>(payload.size()));
    if (!payload.empty()) {
        std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    }
    return out;
}

void writeHopFrameHeader(uint8_t* out, uint8_t type, uint8_t flags, uint16_t length) {
    out[0] = HopControlFrame::kMagic0;
    out[1] = HopControlFrame::kMagic1;
    out[2] = type;
    out[3] = flags;
    // High byte first: a length of 300 (0x012C) is written as 01 2C. It counts the payload without
    // the header.
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length & 0xFF);
}

// The head room is tested before anything is written, so the buffer is unchanged when this throws.
// The length is the caller's; the buffer's own size is not consulted.
void frameControlMessage(BufferAllocated& buffer, uint8_t type, uint16_t length) {
    if (buffer.headroom() < HopControlFrame::kHeaderSize) {
        throw BufferException(BufferException::buffer_headroom);
    }
    writeHopFrameHeader(buffer.prepend(HopControlFrame::kHeaderSize), type, HopControlFrame::kFlagEncrypted,
                        length);
}

void HopFrameReader::append(std::span<const uint8_t> chunk) {
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), chunk.begin(), chunk.end());
}

void HopFrameReader::reset() {
    m_buffer.clear();
    m_start = 0;
}

// Takes at most one frame per call, so callers loop until kNeedMore. m_start marks the first
// unread byte and moves past each frame taken.
HopFrameReader::Result HopFrameReader::next() {
    Result result;
    const size_t left = pending();
    const uint8_t* head = m_buffer.data() + m_start;
    // The magic is checked as soon as its bytes are there, so a stream out of
    // step is noticed without waiting for a length it does not have.
    if ((left >= 1 && head[0] != HopControlFrame::kMagic0) ||
        (left >= 2 && head[1] != HopControlFrame::kMagic1)) {
        result.status = Status::kError;
        result.error = "wrong buffer:" + std::to_string(left) + ", bad magic";
        reset();
        return result;
    }
    if (left < HopControlFrame::kHeaderSize) {
        return result;
    }
    // With 01 2C the frame is whole once 306 bytes are pending. Until then m_start stays put, and
    // the next call reads the header again.
    const size_t length = (static_cast<size_t>(head[4]) << 8) | head[5];
    if (left < HopControlFrame::kHeaderSize + length) {
        return result;
    }
    result.status = Status::kFrame;
    // Copied out before the buffer is compacted, because head points into m_buffer.
    result.frame.type = head[2];
    result.frame.flags = head[3];
    result.frame.payload.assign(head + HopControlFrame::kHeaderSize,
                                head + HopControlFrame::kHeaderSize + length);
    m_start += HopControlFrame::kHeaderSize + length;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 4096) {
        // Consumed bytes are erased only beyond 4096, so small frames do not each shift the rest
        // of the buffer.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    return result;
}

HopChannelKeys HopChannelKeys::defaults() {
    HopChannelKeys keys;
    static constexpr char kKey[] = "PondrakeHopCtl01";
    static constexpr char kIv[] = "PondrakeHopIv001";
    std::memcpy(keys.key.data(), kKey, 16);
    std::memcpy(keys.iv.data(), kIv, 16);
    return keys;
}

std::optional<HopChannelKeys> HopChannelKeys::fromHex(const std::string& keyHex, const std::string& ivHex) {
    HopChannelKeys keys;
    if (!parseHex16(keyHex, keys.key) || !parseHex16(ivHex, keys.iv)) {
        return std::nullopt;
    }
    return keys;
}

// Returns a reference to the one shared pair, so an assignment through it affects later calls.
HopChannelKeys& hopChannelKeys() {
    static HopChannelKeys keys = HopChannelKeys::defaults();
    return keys;
}

std::optional<std::vector<uint8_t>> encryptHopPayload(const HopChannelKeys& keys,
                                                      std::span<const uint8_t> plain) {
    return runCipher(keys, plain, true);
}

std::optional<std::vector<uint8_t>> decryptHopPayload(const HopChannelKeys& keys,
                                                      std::span<const uint8_t> cipher) {
    // Padded ciphertext is never empty and fills whole blocks, so 0 or 20 bytes are refused before
    // any cipher work.
    if (cipher.empty() || cipher.size() % 16 != 0) {
        return std::nullopt;
    }
    return runCipher(keys, cipher, false);
}

int encryptControlPayload(const uint8_t* input, int length, uint8_t* output) {
    return cipherInto(input, length, output, true);
}

int decryptControlPayload(const uint8_t* input, int length, uint8_t* output) {
    if (length <= 0 || length % 16 != 0) {
        return -1;
    }
    return cipherInto(input, length, output, false);
}

std::optional<HopControlFrame> sealHopFrame(const HopChannelKeys& keys, uint8_t type,
                                            std::span<const uint8_t> plain) {
    HopControlFrame frame;
    frame.type = type;
    frame.flags = HopControlFrame::kFlagEncrypted;
    // An empty message travels as a bare header without a padding block; openHopFrame passes an
    // empty payload through to match.
    if (!plain.empty()) {
        auto cipher = encryptHopPayload(keys, plain);
        // The limit applies after padding: 65519 plain bytes give 65520 and fit, 65520 give 65536
        // and do not.
        if (!cipher || cipher->size() > HopControlFrame::kMaxPayload) {
            return std::nullopt;
        }
        frame.payload = std::move(*cipher);
    }
    return frame;
}

std::optional<std::vector<uint8_t>> openHopFrame(const HopChannelKeys& keys, const HopControlFrame& frame) {
    // The flags are compared as a whole value, not bit by bit: only exactly 3 leads to decryption.
    if (frame.flags != HopControlFrame::kFlagEncrypted || frame.payload.empty()) {
        return frame.payload;
    }
    return decryptHopPayload(keys, frame.payload);
}

}  // namespace zvproxy
