#pragma once

// Shared between the units of the handshake library; not for its users.

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/handshake/handshake.h"

struct handshake_option {
    char* name;
    int kind;  // 1 integer, 2 text
    int64_t value;
    char* text;
    handshake_option* next;
};

struct handshake_ctx {
    uint32_t log_level;
    handshake_option* options;
    uint32_t option_count;
    uint16_t offered_tcp_port;
    uint16_t offered_udp_port;
    uint16_t offered_tcp_connections;
    uint16_t offered_udp_connections;
    uint16_t heartbeat_interval;
    uint16_t heartbeat_maxtimes;
    uint16_t offered_dns_masq_port;

    handshake_send_cb send;
    handshake_log_cb log;
    handshake_event_cb auth_success;
    handshake_event_cb auth_failed;
    handshake_event_cb offline;
    handshake_bytes_cb session_token;
    handshake_bytes_cb tunnel_token;
    handshake_event_cb heartbeat;
    handshake_ports_cb data_ports;
    handshake_ports_cb connection_counts;
    handshake_bytes_cb game_area_dns;
    handshake_reconnect_check_cb reconnect_check;
    handshake_event_cb reconnect_ack;
    handshake_event_cb reconnect_nak;
    handshake_port_cb dns_masq_port;
    handshake_game_area_resolver_cb game_area_resolver;
};

struct handshake_server;

// Lengths of the text fields (each has room for a terminating zero more).
enum {
    HS_NAME_MAX = 128,
    HS_SECRET_MAX = 64,
    HS_GAME_AREA_MAX = 15,
    HS_TUNNEL_NAME_MAX = 253,
    HS_CLIENT_MODE_MAX = 253,
    HS_PRODUCT_LINE_MAX = 128,
    HS_CLIENT_VERSION_MAX = 32,
    HS_ACCE_IDENTIFIER_MAX = 32,
    HS_SHUNT_IDENTIFIER_MAX = 32,
    HS_TERMINATE_MESSAGE_MAX = 128,
};

struct handshake {
    uint32_t state;
    void* user;
    handshake_ctx* ctx;
    uint8_t output[HS_BUFFER_SIZE];
    uint8_t input[HS_BUFFER_SIZE];
    uint64_t input_used;
    uint64_t input_consumed;
    uint8_t authenticated;
    uint32_t auth_type;
    uint32_t heartbeat_interval;
    uint32_t heartbeat_maxtimes;
    uint32_t peer_user_id;
    uint16_t mtu;
    uint32_t peer_version;
    char name[HS_NAME_MAX + 1];
    char secret[HS_SECRET_MAX + 1];
    char game_area[HS_GAME_AREA_MAX + 1];
    char tunnel_name[HS_TUNNEL_NAME_MAX + 1];
    char client_mode[HS_CLIENT_MODE_MAX + 1];
    uint32_t game_area_id;
    uint32_t acce_area_id;
    char product_line[HS_PRODUCT_LINE_MAX + 1];
    char client_version[HS_CLIENT_VERSION_MAX + 1];
    char acce_identifier[HS_ACCE_IDENTIFIER_MAX + 1];
    char shunt_identifier[HS_SHUNT_IDENTIFIER_MAX + 1];
    uint16_t result_code;
    uint16_t ref_count;
    uint8_t release_pending;
    uint16_t terminate_cause;
    char* terminate_message;
    // Bumped by handshake_reset, so that input processing notices a callback
    // that started the handle over.
    uint32_t epoch;
    handshake_server* server;
};

namespace hsi {

void log(const handshake* hs, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
uint8_t freshIdentifier();

// Builds one packet into the handle's output buffer; nothing is written past
// it, and a packet that would not fit is never sent.
class Writer {
  public:
    Writer(handshake* hs, const uint8_t* prefix, size_t prefixLength);
    void header(uint8_t protocol, uint8_t code, uint8_t identifier);
    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void bytes(const void* data, size_t n);
    // Text option: type, length = n + 3, n, the bytes.
    void text(uint8_t type, const char* text, size_t maxLength);
    bool ok() const { return m_ok; }
    // Fills in the length field and hands the bytes to the send callback.
    bool send();

  private:
    handshake* m_hs;
    size_t m_prefix;
    size_t m_pos;
    bool m_ok = true;
};

// Bounds-checked reading of received bytes.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> s) : m_s(s) {}
    size_t left() const { return m_s.size() - m_pos; }
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool take(size_t n, std::span<const uint8_t>& out);
    std::span<const uint8_t> rest();

  private:
    std::span<const uint8_t> m_s;
    size_t m_pos = 0;
};

// One complete packet: protocol, code, identifier, length, payload.
struct Packet {
    uint8_t protocol;
    uint8_t code;
    uint8_t identifier;
    uint16_t length;
    std::span<const uint8_t> payload;
};

// Sends a 5-byte protocol-1 packet.
bool sendBare(handshake* hs, uint8_t code, uint8_t identifier);

// Authentication side of the client (handshakeAuth).
void startAuthentication(handshake* hs);
void authInput(handshake* hs, const Packet& p);
void onReconnectRequest(handshake* hs, const Packet& p);

// The answering end (handshakeServer): null hooks when not enabled.
bool serverAuthInput(handshake* hs, const Packet& p);
void serverAfterConfigureAck(handshake* hs);
void serverRelease(handshake* hs);

void copyText(char* field, size_t fieldMax, const char* text);

}  // namespace hsi
