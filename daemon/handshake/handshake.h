#pragma once

// The relay control channel's handshake: configure exchange, authentication
// (none, PAP, the PAP form of auth type 6, CHAP with MD5), tokens, heartbeat,
// reconnect and terminate. The library touches no socket, timer or thread: it
// builds packets into the handle's output buffer and hands them to the send
// callback, parses the bytes it is given, and reports through the context's
// callbacks. One thread at a time per handle and context.
//
// Log lines begin "(handshake) " and carry the library's own levels; they
// never contain a secret, a password or token bytes, and no packet is dumped.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct handshake_ctx handshake_ctx;
typedef struct handshake handshake;

enum {
    HS_LOG_TRACE = 1,
    HS_LOG_DEBUG = 2,
    HS_LOG_INFO = 4,
    HS_LOG_WARN = 8,
    HS_LOG_ERROR = 16,
};

enum {
    HS_INIT = 0,
    HS_CONFIGURING = 1,
    HS_AUTHENTICATING = 2,
    HS_HANGUP = 3,
    HS_RECOVER = 4,
    HS_STOP = 5,
    HS_OPENED = 15,
};

enum {
    HS_AUTH_NONE = 2,
    HS_AUTH_PAP = 3,
    HS_AUTH_CHAP_MD5 = 4,
    HS_AUTH_EAP = 5,
    HS_AUTH_PAP6 = 6,
};

enum {
    HS_RESULT_SUCCESS = 0,
    HS_RESULT_INVALID_HANDLE = 1,
    HS_RESULT_VERSION = 2,
    HS_RESULT_AUTH_METHOD = 3,
    HS_RESULT_CONFIGURE_METHOD = 4,
    HS_RESULT_AUTH_FAILED = 0xEA00,
    HS_RESULT_FORBIDDEN = 0xEA01,
    HS_RESULT_NOT_FOUND = 0xEA02,
    HS_RESULT_BAD_PASSWORD = 0xEA03,
    HS_RESULT_ENGAGED = 0xEA04,
    HS_RESULT_EXPIRATION = 0xEA05,
};

enum { HS_BUFFER_SIZE = 2048 };

// Every callback receives the handle first and the handle's user pointer last
// (the log callback gets a null handle and user for context-level lines).
typedef int (*handshake_send_cb)(handshake* hs, const uint8_t* bytes, size_t count, void* user);
typedef void (*handshake_log_cb)(handshake* hs, const char* text, uint32_t level, void* user);
typedef void (*handshake_event_cb)(handshake* hs, void* user);
typedef void (*handshake_bytes_cb)(handshake* hs, const uint8_t* bytes, size_t count, void* user);
typedef void (*handshake_ports_cb)(handshake* hs, uint16_t tcp, uint16_t udp, void* user);
typedef void (*handshake_port_cb)(handshake* hs, uint16_t port, void* user);
// 0 accepts the presented reconnect token.
typedef int (*handshake_reconnect_check_cb)(handshake* hs, uint32_t token_id, const uint8_t* token,
                                            size_t count, void* user);
// The DNS text for a game area, or null; the library copies it before returning.
typedef const char* (*handshake_game_area_resolver_cb)(handshake* hs, const char* game_area, void* user);

// ---- context -------------------------------------------------------------

// Null when send, auth_success, auth_failed, offline or session_token is null,
// or memory runs out.
handshake_ctx* handshake_ctx_create(handshake_send_cb send, handshake_log_cb log,
                                    handshake_event_cb auth_success, handshake_event_cb auth_failed,
                                    handshake_event_cb offline, handshake_bytes_cb session_token,
                                    handshake_bytes_cb tunnel_token, handshake_event_cb heartbeat,
                                    handshake_ports_cb data_ports, handshake_ports_cb connection_counts,
                                    handshake_bytes_cb game_area_dns,
                                    handshake_reconnect_check_cb reconnect_check,
                                    handshake_event_cb reconnect_ack, handshake_event_cb reconnect_nak);
void handshake_ctx_set_dns_masq_port_callback(handshake_ctx* ctx, handshake_port_cb cb);
void handshake_ctx_set_game_area_resolver(handshake_ctx* ctx, handshake_game_area_resolver_cb cb);
int handshake_ctx_add_int_option(handshake_ctx* ctx, const char* name, int64_t value);
int handshake_ctx_add_string_option(handshake_ctx* ctx, const char* name, const char* text);
// Applies the options ("log_level": 1, 2, 4, 8 or 16; anything else gives 8).
int handshake_ctx_init(handshake_ctx* ctx);
uint32_t handshake_ctx_log_level(const handshake_ctx* ctx);
void handshake_ctx_free(handshake_ctx* ctx);
void handshake_log(handshake_ctx* ctx, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What this end offers when it answers a configure request: data ports
// (option 4), connection counts (option 5, left out while zero), DNS
// masquerade port (option 18, left out while zero), heartbeat (option 6; also
// copied into every handle at creation and reset).
void handshake_ctx_set_offered_data_ports(handshake_ctx* ctx, uint16_t tcp, uint16_t udp);
void handshake_ctx_set_offered_connection_counts(handshake_ctx* ctx, uint16_t tcp, uint16_t udp);
void handshake_ctx_set_offered_dns_masq_port(handshake_ctx* ctx, uint16_t port);
void handshake_ctx_set_offered_heartbeat(handshake_ctx* ctx, uint16_t interval, uint16_t maxtimes);

// ---- handle --------------------------------------------------------------

handshake* handshake_create(handshake_ctx* ctx, void* user);
void handshake_reset(handshake* hs, handshake_ctx* ctx, void* user);
// auth_type 2, 3, 4 or 6; name at most 128 bytes, secret at most 64; -1 for
// another type or when both texts are null.
int handshake_configure(handshake* hs, uint32_t auth_type, const char* name, const char* secret);

void handshake_set_mtu(handshake* hs, uint32_t mtu);
void handshake_set_game_area_id(handshake* hs, uint32_t id);
void handshake_set_acce_area_id(handshake* hs, uint32_t id);
void handshake_set_game_area(handshake* hs, const char* text);
void handshake_set_tunnel_name(handshake* hs, const char* text);
void handshake_set_client_mode(handshake* hs, const char* text);
void handshake_set_product_line(handshake* hs, const char* text);
void handshake_set_client_version(handshake* hs, const char* text);
void handshake_set_acce_identifier(handshake* hs, const char* text);
void handshake_set_shunt_identifier(handshake* hs, const char* text);

uint16_t handshake_get_mtu(const handshake* hs);
uint32_t handshake_get_game_area_id(const handshake* hs);
uint32_t handshake_get_acce_area_id(const handshake* hs);
const char* handshake_get_game_area(const handshake* hs);
const char* handshake_get_client_mode(const handshake* hs);
const char* handshake_get_tunnel_name(const handshake* hs);
const char* handshake_get_product_line(const handshake* hs);
const char* handshake_get_client_version(const handshake* hs);
const char* handshake_get_acce_identifier(const handshake* hs);
const char* handshake_get_shunt_identifier(const handshake* hs);
uint32_t handshake_get_state(const handshake* hs);
uint32_t handshake_get_auth_type(const handshake* hs);
int handshake_is_authenticated(const handshake* hs);
// Version recorded from a received configure request (major << 24 | minor << 16 | patch << 8).
uint32_t handshake_peer_version(const handshake* hs);

// prefix (the engine passes AE DB CB 43) goes in front of the packet.
int handshake_send_configure_request(handshake* hs, const uint8_t* prefix, size_t prefix_length);
// Received bytes, in any split: 0 when every complete packet was processed or
// more bytes are needed; -1 when the input was abandoned (unknown state or
// packet, a length field below 4 or a packet larger than the input buffer).
int handshark_input(handshake* hs, const uint8_t* bytes, size_t count);
int handshake_send_terminate_request(handshake* hs, uint16_t cause, const char* message);
int handshake_send_heartbeat(handshake* hs);
// token: the token proper (at most 253 bytes; the engine sends up to 12).
int handshake_send_reconnect_request(handshake* hs, const uint8_t* prefix, size_t prefix_length,
                                     uint32_t token_id, const uint8_t* token, size_t token_length);

void handshake_hangup(handshake* hs);
void handshake_recover(handshake* hs);
void handshake_resume(handshake* hs);
void handshake_stop(handshake* hs);
void handshake_ref(handshake* hs);
void handshake_unref(handshake* hs);
void handshake_free(handshake* hs);

uint16_t handshake_result_code(const handshake* hs);
const char* handshake_result_text(const handshake* hs);
const char* handshake_result_code_text(uint16_t code);
uint16_t handshake_terminate_cause(const handshake* hs);
const char* handshake_terminate_message(const handshake* hs);
uint32_t handshake_heartbeat_interval(const handshake* hs);
uint32_t handshake_heartbeat_maxtimes(const handshake* hs);
void handshake_set_heartbeat(handshake* hs, uint32_t interval, uint32_t maxtimes);

int handshake_version_text(uint32_t version, char* buffer, size_t size);
uint32_t handshake_make_version(uint8_t major, uint8_t minor, uint8_t patch);

#ifdef __cplusplus
}
#endif
