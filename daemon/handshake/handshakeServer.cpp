/*
 * Decides logins for the end that answers a handshake. serverAfterConfigureAck either settles the
 * login at once, sends a CHAP challenge or leaves the first move to the peer, whose packets then
 * arrive through serverAuthInput. The callbacks judge names and passwords, while CHAP digests are
 * compared here; either way the result code goes to answer, which builds the reply, updates the
 * handle and reports the outcome. The state lives in hs->server, so handshake_server_enable must
 * have run before any of this takes effect.
 */
#include "daemon/handshake/handshakeServer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "daemon/handshake/handshakeInternal.h"

// Owned by the handle: created by handshake_server_enable and deleted by serverRelease.
struct handshake_server {
    handshake_server_callbacks callbacks;
    // True from the sending of a challenge until the first well-formed response with its
    // identifier. The value and identifier stay stored afterwards.
    bool challengePending;
    uint8_t challengeId;
    std::array<uint8_t, 16> challenge;
};

using namespace hsi;

namespace {

constexpr char kChallengeName[] = "relay";

// Must hash the same bytes in the same order as onChallenge on the requesting end: identifier,
// secret, challenge value.
bool chapDigest(uint8_t identifier, std::span<const uint8_t> secret, std::span<const uint8_t> value,
                std::array<uint8_t, 16>& out) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, &identifier, 1) == 1 &&
              EVP_DigestUpdate(md, secret.data(), secret.size()) == 1 &&
              EVP_DigestUpdate(md, value.data(), value.size()) == 1 &&
              EVP_DigestFinal_ex(md, out.data(), &n) == 1 && n == out.size();
    EVP_MD_CTX_free(md);
    return ok;
}

// Answers an authentication with success (result 0, the issued tokens) or
// failure (the refusing result code), in the configured version.
void answer(handshake* hs, uint8_t protocol, uint16_t result) {
    handshake_server* server = hs->server;
    const bool chap = protocol == HS_AUTH_CHAP_MD5;
    Writer w(hs, nullptr, 0);
    if (result == 0) {
        std::array<uint8_t, HS_SERVER_TOKEN_MAX> session{}, tunnel{};
        size_t sessionLength = 0, tunnelLength = 0;
        server->callbacks.issue_tokens(hs, session.data(), &sessionLength, tunnel.data(), &tunnelLength,
                                       hs->user);
        // Limits the reported lengths to the 255-byte buffers, which also keeps the one-byte
        // length casts exact. The callback itself must not write beyond the buffers.
        sessionLength = std::min(sessionLength, session.size());
        tunnelLength = std::min(tunnelLength, tunnel.size());
        switch (server->callbacks.success_version) {
            case 1:
                w.header(protocol, chap ? 3 : 2, 0);
                // Only the PAP form has a length byte in version 1; a CHAP peer takes the rest of
                // the packet as the token.
                if (!chap) {
                    w.u8(static_cast<uint8_t>(sessionLength));
                }
                w.bytes(session.data(), sessionLength);
                break;
            case 2:
                w.header(protocol, chap ? 5 : 4, 0);
                w.u16(0);
                w.u8(static_cast<uint8_t>(sessionLength));
                w.bytes(session.data(), sessionLength);
                break;
            default: {
                // Each entry costs two bytes more than its token, and the list's length must fit
                // one byte. Tokens of 36 and 40 bytes give 2 + 36 + 2 + 40 = 80. A lone session
                // token of 253 bytes just fits with 255, while 254 turns the success into a
                // failure.
                size_t listLength = 2 + sessionLength + (tunnelLength ? 2 + tunnelLength : 0);
                if (listLength > 255) {
                    log(hs, HS_LOG_ERROR, "(handshake) issued tokens do not fit a token list");
                    result = HS_RESULT_AUTH_FAILED;
                    break;
                }
                w.header(protocol, chap ? 7 : 6, 0);
                w.u16(0);
                w.u8(static_cast<uint8_t>(listLength));
                w.u8(2);
                w.u8(static_cast<uint8_t>(sessionLength));
                w.bytes(session.data(), sessionLength);
                if (tunnelLength) {
                    w.u8(3);
                    w.u8(static_cast<uint8_t>(tunnelLength));
                    w.bytes(tunnel.data(), tunnelLength);
                }
                break;
            }
        }
        OPENSSL_cleanse(session.data(), session.size());
        OPENSSL_cleanse(tunnel.data(), tunnel.size());
    }
    // A second test instead of an else, because a token list that does not fit changes result
    // above and has to be answered as a failure too.
    if (result != 0) {
        w = Writer(hs, nullptr, 0);
        const char* text = handshake_result_code_text(result);
        size_t n = std::strlen(text);
        if (server->callbacks.failure_version == 1) {
            w.header(protocol, chap ? 4 : 3, 0);
            if (!chap) {
                w.u8(static_cast<uint8_t>(n));
            }
            w.bytes(text, n);
        } else {
            w.header(protocol, chap ? 6 : 5, 0);
            w.u16(result);
            w.u8(static_cast<uint8_t>(n));
            w.bytes(text, n);
        }
    }
    // State and result are in place before the send, so a send callback that reads the handle sees
    // the outcome.
    hs->state = result == 0 ? HS_OPENED : HS_INIT;
    hs->authenticated = result == 0;
    hs->result_code = result;
    const uint32_t epoch = hs->epoch;
    w.send();
    OPENSSL_cleanse(hs->output, sizeof hs->output);
    // The send callback may have reset or released the handle, in which case the outcome no longer
    // belongs to the current login and is not reported.
    if (hs->epoch == epoch && !hs->release_pending && server->callbacks.login_result) {
        server->callbacks.login_result(hs, protocol, result, hs->user);
    }
}

// The challenge body is the size 16, the 16 random bytes and the name up to the packet's end: 1 +
// 16 + 5 = 22 bytes. If no random bytes are available, nothing is sent.
void sendChallenge(handshake* hs) {
    handshake_server* server = hs->server;
    if (RAND_bytes(server->challenge.data(), static_cast<int>(server->challenge.size())) != 1 ||
        RAND_bytes(&server->challengeId, 1) != 1) {
        log(hs, HS_LOG_ERROR, "(handshake) no random bytes for a chap challenge");
        return;
    }
    Writer w(hs, nullptr, 0);
    w.header(HS_AUTH_CHAP_MD5, 1, server->challengeId);
    w.u8(static_cast<uint8_t>(server->challenge.size()));
    w.bytes(server->challenge.data(), server->challenge.size());
    // One less than the array's size leaves out the terminating zero.
    w.bytes(kChallengeName, sizeof kChallengeName - 1);
    // Set before sending, because a send callback could deliver the peer's response before it
    // returns.
    server->challengePending = true;
    w.send();
}

// Reads the layout that startAuthentication writes. Name and secret point into the packet and have
// no terminating zero, so check_password must go by the lengths.
void onPasswordRequest(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    uint8_t nameLength = 0, secretLength = 0;
    std::span<const uint8_t> name, secret;
    if (!r.u8(nameLength) || !r.take(nameLength, name) || !r.u8(secretLength) ||
        !r.take(secretLength, secret)) {
        log(hs, HS_LOG_WARN, "(handshake) malformed pap request, dropped");
        return;
    }
    uint16_t result = hs->server->callbacks.check_password(hs, p.protocol, name.data(), name.size(),
                                                           secret.data(), secret.size(), hs->user);
    answer(hs, p.protocol, result);
}

void onChapResponse(handshake* hs, const Packet& p) {
    handshake_server* server = hs->server;
    Reader r(p.payload);
    uint8_t size = 0;
    std::span<const uint8_t> digest;
    if (!r.u8(size) || size != 16 || !r.take(size, digest)) {
        log(hs, HS_LOG_WARN, "(handshake) malformed chap response, dropped");
        return;
    }
    // Tested before the challenge is used up, so a stray response with another identifier does not
    // spoil the pending one.
    if (!server->challengePending || p.identifier != server->challengeId) {
        log(hs, HS_LOG_WARN, "(handshake) chap response without a matching challenge, dropped");
        return;
    }
    // One answer per challenge: a second response cannot retry against it.
    server->challengePending = false;
    std::span<const uint8_t> name = r.rest();
    std::array<uint8_t, HS_SERVER_SECRET_MAX> secret{};
    size_t secretLength = 0;
    uint16_t result =
        server->callbacks.chap_secret(hs, name.data(), name.size(), secret.data(), &secretLength, hs->user);
    // A refusal from chap_secret, such as an unknown name, goes to answer unchanged and no digest
    // is computed.
    if (result == 0) {
        std::array<uint8_t, 16> expected{};
        secretLength = std::min(secretLength, secret.size());
        if (!chapDigest(p.identifier, std::span<const uint8_t>(secret.data(), secretLength),
                        server->challenge, expected)) {
            result = HS_RESULT_AUTH_FAILED;
        } else if (CRYPTO_memcmp(expected.data(), digest.data(), expected.size()) != 0) {
            result = HS_RESULT_BAD_PASSWORD;
        }
        OPENSSL_cleanse(expected.data(), expected.size());
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    answer(hs, HS_AUTH_CHAP_MD5, result);
}

}  // namespace

namespace hsi {

// False means that this handle is not the answering end. An ignored packet still returns true. The
// packet's protocol must match the handle's auth type, so a peer cannot log in by another method
// than the one set.
bool serverAuthInput(handshake* hs, const Packet& p) {
    if (!hs->server) {
        return false;
    }
    if ((p.protocol == HS_AUTH_PAP || p.protocol == HS_AUTH_PAP6) && p.code == 1 &&
        p.protocol == hs->auth_type) {
        onPasswordRequest(hs, p);
    } else if (p.protocol == HS_AUTH_CHAP_MD5 && p.code == 2 && hs->auth_type == HS_AUTH_CHAP_MD5) {
        onChapResponse(hs, p);
    } else {
        log(hs, HS_LOG_DEBUG, "(handshake) ignore authentication packet (protocol %d, code %d)", p.protocol,
            p.code);
    }
    return true;
}

void serverAfterConfigureAck(handshake* hs) {
    // An already authenticated handle is left alone, so a repeated configure request does not
    // issue tokens again.
    if (!hs->server || hs->authenticated) {
        return;
    }
    if (hs->auth_type == HS_AUTH_NONE) {
        // With no authentication, check_password still decides, and it must cope with null
        // pointers and zero lengths.
        answer(hs, HS_AUTH_NONE,
               hs->server->callbacks.check_password(hs, HS_AUTH_NONE, nullptr, 0, nullptr, 0, hs->user));
    } else if (hs->auth_type == HS_AUTH_CHAP_MD5) {
        sendChallenge(hs);
    }
}

void serverRelease(handshake* hs) {
    if (hs->server) {
        OPENSSL_cleanse(hs->server, sizeof *hs->server);
        delete hs->server;
        // Makes a second call harmless and turns serverAuthInput back to returning false.
        hs->server = nullptr;
    }
}

}  // namespace hsi

extern "C" {

// Everything is checked before the handle is touched, so a refused call leaves an earlier setup in
// force. login_result is not checked because it may be null.
int handshake_server_enable(handshake* hs, const handshake_server_callbacks* callbacks) {
    if (!hs || !callbacks || !callbacks->check_password || !callbacks->chap_secret ||
        !callbacks->issue_tokens || callbacks->success_version < 1 || callbacks->success_version > 3 ||
        callbacks->failure_version < 1 || callbacks->failure_version > 2) {
        return -1;
    }
    if (!hs->server) {
        // The parentheses zero the new object, so no challenge is pending at first.
        hs->server = new (std::nothrow) handshake_server();
        if (!hs->server) {
            return -1;
        }
    }
    // Enabling again replaces only the callbacks; a pending challenge stays valid.
    hs->server->callbacks = *callbacks;
    return 0;
}

// Copies at most size bytes of the 16 and returns that number, even when value is null: a size of
// 8 gives 8. Before the first challenge the value is all zeros.
size_t handshake_server_challenge(const handshake* hs, uint8_t* identifier, uint8_t* value, size_t size) {
    if (!hs || !hs->server) {
        return 0;
    }
    if (identifier) {
        *identifier = hs->server->challengeId;
    }
    size_t n = std::min(size, hs->server->challenge.size());
    if (value) {
        std::memcpy(value, hs->server->challenge.data(), n);
    }
    return n;
}

}  // extern "C"
