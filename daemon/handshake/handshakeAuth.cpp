// The requesting end's authentication, heartbeat and reconnect.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <ctime>

#include "daemon/handshake/handshake.h"
#include "daemon/handshake/handshakeInternal.h"

using namespace hsi;

namespace {

// Codes of the password form, which authInput uses for every protocol other than 4. The V1 to V3
// endings select the body layout that onPapForm parses.
enum : uint8_t {
    PAP_REQUEST = 1,
    PAP_SUCCESS_V1 = 2,
    PAP_FAILURE_V1 = 3,
    PAP_SUCCESS_V2 = 4,
    PAP_FAILURE_V2 = 5,
    PAP_SUCCESS_V3 = 6,
};

// The CHAP answers sit one higher than the PAP ones (success version 1 is 3 here, 2 there),
// because the challenge and response take up two codes before them.
enum : uint8_t {
    CHAP_CHALLENGE = 1,
    CHAP_RESPONSE = 2,
    CHAP_SUCCESS_V1 = 3,
    CHAP_FAILURE_V1 = 4,
    CHAP_SUCCESS_V2 = 5,
    CHAP_FAILURE_V2 = 6,
    CHAP_SUCCESS_V3 = 7,
};

// Entry types in a version 3 token list. onSuccess steps over other types by their length, so an
// unknown entry does not fail the login.
enum : uint8_t { TOKEN_SESSION = 2, TOKEN_TUNNEL = 3 };

// The session token's first four bytes are its id: anything shorter cannot
// identify the session in data tunnels or a reconnect.
constexpr size_t kSessionTokenMin = 4;

// The fields are set before the callback so that it sees the final state, and the callback comes
// last because it may reset or release the handle. auth_failed is called without a null check, so
// the context must have it set.
void failAuthentication(handshake* hs, uint16_t code) {
    hs->state = HS_INIT;
    hs->authenticated = 0;
    hs->result_code = code;
    hs->ctx->auth_failed(hs, hs->user);
}

// Success: the session token of version 1 and 2, or the token list of
// version 3. Malformed packets are dropped; a session token too short to hold
// its id refuses the login.
void onSuccess(handshake* hs, int version, std::span<const uint8_t> data) {
    if (version == 3) {
        // Checked in full before any callback, so a refused login hands out no token.
        Reader check(data);
        // Each entry is a type byte, a length byte and that many bytes, and the list must end
        // exactly on an entry boundary. For example 2, 4, four bytes, 3, 1, one byte holds a
        // session token and a one-byte tunnel token; without the last byte the whole packet is
        // dropped and the state stays as it was.
        for (;;) {
            uint8_t type = 0, length = 0;
            std::span<const uint8_t> value;
            if (check.left() == 0) {
                break;
            }
            if (!check.u8(type) || !check.u8(length) || !check.take(length, value)) {
                log(hs, HS_LOG_WARN, "(handshake) token list malformed, packet dropped");
                return;
            }
            // This refuses as soon as the entry is reached, so a short session token followed by a
            // broken entry fails the login instead of dropping the packet.
            if (type == TOKEN_SESSION && length < kSessionTokenMin) {
                log(hs, HS_LOG_WARN, "(handshake) session token too short, len: %d, login refused", length);
                failAuthentication(hs, HS_RESULT_AUTH_FAILED);
                return;
            }
        }
    } else if (data.size() < kSessionTokenMin) {
        log(hs, HS_LOG_WARN, "(handshake) session token too short, len: %d, login refused",
            static_cast<int>(data.size()));
        failAuthentication(hs, HS_RESULT_AUTH_FAILED);
        return;
    }

    hs->state = HS_OPENED;
    hs->authenticated = 1;
    hs->result_code = HS_RESULT_SUCCESS;
    // A callback below may call handshake_reset, which bumps the epoch, or release the handle.
    // Comparing against this copy keeps a login that was started over from receiving further
    // callbacks that belong to the old one.
    const uint32_t epoch = hs->epoch;
    if (version == 1 || version == 2) {
        hs->ctx->session_token(hs, data.data(), data.size(), hs->user);
        log(hs, HS_LOG_DEBUG,
            version == 1 ? "(handshake) Authenticate success. data len: %d"
                         : "(handshake) Authenticate success v2. data len: %d",
            static_cast<int>(data.size()));
    } else {
        log(hs, HS_LOG_DEBUG, "(handshake) Authenticate success v3.");
        Reader r(data);
        // The read results are not tested because the first pass has already walked the same
        // bytes. The epoch and release checks are repeated before each entry, since the previous
        // entry's callback may have ended this login.
        while (r.left() > 0 && hs->epoch == epoch && !hs->release_pending) {
            uint8_t type = 0, length = 0;
            std::span<const uint8_t> value;
            r.u8(type);
            r.u8(length);
            r.take(length, value);
            if (type == TOKEN_SESSION) {
                hs->ctx->session_token(hs, value.data(), value.size(), hs->user);
                log(hs, HS_LOG_DEBUG, "(handshake) recv session token len: %d", length);
            } else if (type == TOKEN_TUNNEL && hs->ctx->tunnel_token) {
                hs->ctx->tunnel_token(hs, value.data(), value.size(), hs->user);
                log(hs, HS_LOG_DEBUG, "(handshake) recv tunel token len: %d", length);
            }
        }
    }
    // Reported after the tokens, so the user already holds them when auth_success runs.
    if (hs->epoch == epoch && !hs->release_pending) {
        hs->ctx->auth_success(hs, hs->user);
    }
}

// Failure: version 1 carries a message only, version 2 the result code first.
void onFailure(handshake* hs, int version, std::span<const uint8_t> message, uint16_t code) {
    if (version == 1) {
        log(hs, HS_LOG_INFO, "(handshake) Authenticate failure. code: 0x%04X message(len:%d)", code,
            static_cast<int>(message.size()));
    } else {
        log(hs, HS_LOG_INFO, "(handshake) Authenticate failure v2. code: 0x%04X message(len:%d)", code,
            static_cast<int>(message.size()));
    }
    failAuthentication(hs, code);
}

// Body of the version 2 and 3 answers: result u16, length u8, that many bytes.
bool resultAndData(Reader& r, uint16_t& result, std::span<const uint8_t>& data) {
    uint8_t length = 0;
    return r.u16(result) && r.u8(length) && r.take(length, data);
}

// Leaves state, authenticated flag and result code untouched, so a later well-formed answer is
// still processed.
void dropMalformed(handshake* hs, const Packet& p) {
    log(hs, HS_LOG_WARN, "(handshake) malformed authentication packet (protocol %d, code %d), dropped",
        p.protocol, p.code);
}

// Every form here has a length byte before its data, version 1 included, unlike the CHAP version 1
// answers. Bytes after the counted data are ignored.
void onPapForm(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    uint8_t length = 0;
    uint16_t result = 0;
    std::span<const uint8_t> data;
    switch (p.code) {
        case PAP_SUCCESS_V1:
        case PAP_FAILURE_V1:
            if (!r.u8(length) || !r.take(length, data)) {
                return dropMalformed(hs, p);
            }
            if (p.code == PAP_SUCCESS_V1) {
                onSuccess(hs, 1, data);
            } else {
                onFailure(hs, 1, data, HS_RESULT_AUTH_FAILED);
            }
            break;
        case PAP_SUCCESS_V2:
        case PAP_SUCCESS_V3:
            if (!resultAndData(r, result, data)) {
                return dropMalformed(hs, p);
            }
            onSuccess(hs, p.code == PAP_SUCCESS_V2 ? 2 : 3, data);
            break;
        case PAP_FAILURE_V2:
            if (!resultAndData(r, result, data)) {
                return dropMalformed(hs, p);
            }
            onFailure(hs, 2, data, result);
            break;
        default:
            log(hs, HS_LOG_DEBUG, "(handshake) ignore authentication code: %d", p.code);
            break;
    }
}

// Hashes a, b and c as one run of bytes without separators. The chain stops at the first failing
// step, and the single exit also suits a failed allocation, because EVP_MD_CTX_free accepts null.
// The digest is valid only when this returns true.
bool md5(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c,
         std::array<uint8_t, 16>& out) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, a.data(), a.size()) == 1 &&
              EVP_DigestUpdate(md, b.data(), b.size()) == 1 &&
              EVP_DigestUpdate(md, c.data(), c.size()) == 1 && EVP_DigestFinal_ex(md, out.data(), &n) == 1 &&
              n == out.size();
    EVP_MD_CTX_free(md);
    return ok;
}

// Answers with the MD5 of identifier, secret and challenge value, in that order, which the
// answering end recomputes in chapDigest; a change of order on one side alone makes every login
// fail. With an 8-byte secret and a 16-byte challenge, 25 bytes are hashed. Whatever follows the
// value in the packet is not read.
void onChallenge(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    uint8_t size = 0;
    std::span<const uint8_t> value;
    if (!r.u8(size) || !r.take(size, value)) {
        return dropMalformed(hs, p);
    }
    const uint8_t identifier = p.identifier;
    std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(hs->secret),
                                    strnlen(hs->secret, HS_SECRET_MAX));
    std::array<uint8_t, 16> digest{};
    if (!md5(std::span<const uint8_t>(&identifier, 1), secret, value, digest)) {
        log(hs, HS_LOG_ERROR, "(handshake) chap digest failed");
        return;
    }
    size_t nameLength = strnlen(hs->name, HS_NAME_MAX);
    Writer w(hs, nullptr, 0);
    // The challenge's identifier is echoed because the answering end drops a response whose
    // identifier differs from that of its pending challenge.
    w.header(4, CHAP_RESPONSE, identifier);
    w.u8(16);
    w.bytes(digest.data(), digest.size());
    // The name has no length byte: it runs to the end of the packet, where the answering end takes
    // it as the rest after the digest.
    w.bytes(hs->name, nameLength);
    w.send();
    OPENSSL_cleanse(digest.data(), digest.size());
}

// Version 1 answers carry no length byte, so the whole remaining payload is the token or the
// message. Versions 2 and 3 share their body layout with the PAP form.
void onChap(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    uint16_t result = 0;
    std::span<const uint8_t> data;
    switch (p.code) {
        case CHAP_CHALLENGE:
            onChallenge(hs, p);
            break;
        case CHAP_SUCCESS_V1:
            onSuccess(hs, 1, r.rest());
            break;
        case CHAP_FAILURE_V1:
            onFailure(hs, 1, r.rest(), HS_RESULT_AUTH_FAILED);
            break;
        case CHAP_SUCCESS_V2:
        case CHAP_SUCCESS_V3:
            if (!resultAndData(r, result, data)) {
                return dropMalformed(hs, p);
            }
            onSuccess(hs, p.code == CHAP_SUCCESS_V2 ? 2 : 3, data);
            break;
        case CHAP_FAILURE_V2:
            if (!resultAndData(r, result, data)) {
                return dropMalformed(hs, p);
            }
            onFailure(hs, 2, data, result);
            break;
        default:
            log(hs, HS_LOG_DEBUG, "(handshake) ignore authentication code: %d", p.code);
            break;
    }
}

}  // namespace

namespace hsi {

// Sends name and secret, each behind a length byte. Their limits of 128 and 64 bytes keep the
// casts to one byte exact. The protocol field carries the auth type itself, so both PAP types
// share this code.
void startAuthentication(handshake* hs) {
    if (hs->auth_type != HS_AUTH_PAP && hs->auth_type != HS_AUTH_PAP6) {
        return;  // none and CHAP: the peer speaks next
    }
    size_t nameLength = strnlen(hs->name, HS_NAME_MAX);
    size_t secretLength = strnlen(hs->secret, HS_SECRET_MAX);
    Writer w(hs, nullptr, 0);
    w.header(static_cast<uint8_t>(hs->auth_type), PAP_REQUEST, 0);
    w.u8(static_cast<uint8_t>(nameLength));
    w.bytes(hs->name, nameLength);
    w.u8(static_cast<uint8_t>(secretLength));
    w.bytes(hs->secret, secretLength);
    w.send();
    // The packet holds the secret in clear, so the buffer is wiped once sent. A send callback
    // therefore has to use or copy the bytes before it returns.
    OPENSSL_cleanse(hs->output, sizeof hs->output);
}

void authInput(handshake* hs, const Packet& p) {
    if (p.protocol == 4) {
        onChap(hs, p);
    } else {
        onPapForm(hs, p);
    }
}

// Collects the token id (type 1) and the token (type 2), then lets reconnect_check decide. Options
// may come in either order, and a repeated one replaces the earlier. A malformed option ends the
// parsing, but what was read before it still counts.
void onReconnectRequest(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    bool haveId = false, haveToken = false;
    uint32_t tokenId = 0;
    std::span<const uint8_t> token;
    while (r.left() > 0) {
        uint8_t type = 0, length = 0;
        std::span<const uint8_t> value;
        // The length byte counts its own two header bytes, so the header is read through a copy
        // and r then takes the whole option at once. For example 1, 6, 0, 0, 0, 42 is taken as six
        // bytes, and the four left after the header give id 42.
        Reader peek = r;
        if (!peek.u8(type) || !peek.u8(length)) {
            log(hs, HS_LOG_WARN, "(handshake) reconnect_request malformed option, rest ignored");
            break;
        }
        // A zero length would not advance r, and going on would loop forever on the same option.
        if (length == 0) {
            log(hs, HS_LOG_WARN, "(handshake) reconnect_request length = 0");
            break;
        }
        // Below 2 the option could not hold its own header, and subspan(2) would reach past its
        // end.
        if (length < 2 || !r.take(length, value)) {
            log(hs, HS_LOG_WARN, "(handshake) reconnect_request malformed option, rest ignored");
            break;
        }
        value = value.subspan(2);
        if (type == 1 && value.size() == 4) {
            tokenId = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                      static_cast<uint32_t>(value[2]) << 8 | value[3];
            haveId = true;
        } else if (type == 2) {
            token = value;
            haveToken = true;
        } else {
            log(hs, HS_LOG_WARN, "(handshake) reconnect_request invalid type = %d", type);
        }
    }
    // The check runs only when both options were present, and 0 accepts. Without a reconnect_check
    // every request is refused. A token option of length 2 counts as present and is passed on with
    // size 0.
    const bool accepted = haveId && haveToken && hs->ctx->reconnect_check &&
                          hs->ctx->reconnect_check(hs, tokenId, token.data(), token.size(), hs->user) == 0;
    if (accepted) {
        log(hs, HS_LOG_TRACE, "(handshake) hs: %p reconnect check success, send reconnect ack",
            static_cast<void*>(hs));
        sendBare(hs, 10, freshIdentifier());
        if (hs->ctx->reconnect_ack) {
            hs->ctx->reconnect_ack(hs, hs->user);
        }
    } else {
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p reconnect check failed, send reconnect nak",
            static_cast<void*>(hs));
        sendBare(hs, 11, freshIdentifier());
        if (hs->ctx->reconnect_nak) {
            hs->ctx->reconnect_nak(hs, hs->user);
        }
    }
}

}  // namespace hsi

extern "C" {

int handshake_send_heartbeat(handshake* hs) {
    if (!hs) {
        return -1;
    }
    log(hs, HS_LOG_TRACE, "(handshake) send heartbeat request. time: %ld", static_cast<long>(time(nullptr)));
    // The reference keeps the handle alive if the send callback releases it. The result is stored
    // before the unref, after which hs may be gone.
    handshake_ref(hs);
    int result = sendBare(hs, 7, freshIdentifier()) ? 0 : -1;
    handshake_unref(hs);
    return result;
}

int handshake_send_reconnect_request(handshake* hs, const uint8_t* prefix, size_t prefix_length,
                                     uint32_t token_id, const uint8_t* token, size_t token_length) {
    if (!hs) {
        return -1;
    }
    // The option's length byte holds the token length plus 2, so 253 gives 255, the most it can
    // hold; 254 would wrap to 0. An empty token may come with a null pointer.
    if (token_length > 253 || (token_length > 0 && !token)) {
        log(hs, HS_LOG_ERROR, "(handshake) reconnect token length %ld not sendable",
            static_cast<long>(token_length));
        return -1;
    }
    log(hs, HS_LOG_DEBUG, "(handshake) PROXY_LITTLE_ENDIAN id: %d, htonl(id): %d", static_cast<int>(token_id),
        static_cast<int>(__builtin_bswap32(token_id)));
    handshake_ref(hs);
    Writer w(hs, prefix, prefix_length);
    w.header(1, 9, 0);
    w.u8(1);
    // Two header bytes plus the four bytes of the id.
    w.u8(6);
    w.u32(token_id);
    w.u8(2);
    w.u8(static_cast<uint8_t>(token_length + 2));
    w.bytes(token, token_length);
    if (prefix_length > 0) {
        log(hs, HS_LOG_INFO, "(handshake) send reconnect packet: [magic(len:%ld)][reconnect request]",
            static_cast<long>(prefix_length));
    } else {
        log(hs, HS_LOG_INFO, "(handshake) send reconnect packet: [reconnect request]");
    }
    // Set before sending, so that a send callback already sees the new state. It stays this way
    // even when the send fails.
    hs->state = HS_HANGUP;
    int result = w.send() ? 0 : -1;
    // The buffer held the reconnect token. It must be wiped before the unref, which may free the
    // handle.
    OPENSSL_cleanse(hs->output, sizeof hs->output);
    handshake_unref(hs);
    return result;
}

}  // extern "C"
