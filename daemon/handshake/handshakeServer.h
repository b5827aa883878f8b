#pragma once

// The answering (relay node) end of the handshake: after the library has
// acknowledged a received configure request it authenticates the peer by the
// method the request asked for (none: at once; PAP and its auth-type-6 form:
// on the peer's request; CHAP with MD5: by a challenge it sends) and hands out
// the session and tunnel tokens. Heartbeats, reconnect requests (through the
// context's reconnect_check) and terminate requests are the library's own.

#include <stddef.h>
#include <stdint.h>

#include "daemon/handshake/handshake.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { HS_SERVER_TOKEN_MAX = 255, HS_SERVER_SECRET_MAX = 64 };

typedef struct handshake_server_callbacks {
    // Auth types 2 (name and secret empty), 3 and 6: 0 accepts, any other
    // value refuses with that result code (for example HS_RESULT_BAD_PASSWORD).
    uint16_t (*check_password)(handshake* hs, uint32_t auth_type, const uint8_t* name, size_t name_length,
                               const uint8_t* secret, size_t secret_length, void* user);
    // CHAP: copies the secret of `name` into secret (room for
    // HS_SERVER_SECRET_MAX bytes), sets *secret_length and returns 0, or
    // returns a result code for an unknown name.
    uint16_t (*chap_secret)(handshake* hs, const uint8_t* name, size_t name_length, uint8_t* secret,
                            size_t* secret_length, void* user);
    // Tokens of a success: the session token (token id as 4 little-endian
    // bytes, then the token proper) and, for success version 3, the tunnel
    // token. Room for HS_SERVER_TOKEN_MAX bytes each; lengths start at 0.
    void (*issue_tokens)(handshake* hs, uint8_t* session, size_t* session_length, uint8_t* tunnel,
                         size_t* tunnel_length, void* user);
    // Outcome of each authentication (0 or the refusing result code). May be null.
    void (*login_result)(handshake* hs, uint32_t auth_type, uint16_t result, void* user);
    // Form of the answers: success 1, 2 or 3 (3 carries the token list),
    // failure 1 or 2 (2 carries the result code).
    uint8_t success_version;
    uint8_t failure_version;
} handshake_server_callbacks;

// Makes hs the answering end; the callbacks are copied. -1 for a null handle,
// a null check_password, chap_secret or issue_tokens, or bad versions.
int handshake_server_enable(handshake* hs, const handshake_server_callbacks* callbacks);
// The CHAP challenge's value and identifier, as last sent (for tests).
size_t handshake_server_challenge(const handshake* hs, uint8_t* identifier, uint8_t* value, size_t size);

#ifdef __cplusplus
}
#endif
