/*
 * Runs both ends of a tunnel handshake: framing, option negotiation, connection state and the
 * handover to authentication. Received bytes enter through handshark_input, gather in the handle's
 * input buffer and are cut into packets by processInput, which passes protocol 1 to
 * onControlPacket and the rest to the authentication functions. Replies are built by a Writer in
 * the handle's one output buffer and leave through the context's send callback. The context holds
 * callbacks, offers and defaults and must outlive its handles. A callback may reset or free its
 * handle, so running calls hold a reference and watch the epoch.
 */
#include "daemon/handshake/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "daemon/handshake/handshakeInternal.h"

namespace hsi {

namespace {

// Shared end of log() and handshake_log(). Either pointer may be null: without a context or a log
// callback nothing is formatted, and without a handle the callback gets a null handle and null
// user data. vsnprintf cuts the text at 2047 characters plus the terminator.
void vlog(const handshake_ctx* ctx, const handshake* hs, uint32_t level, const char* format, va_list args) {
    if (!ctx || !ctx->log || level < ctx->log_level) {
        return;
    }
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    ctx->log(const_cast<handshake*>(hs), text, level, hs ? hs->user : nullptr);
}

}  // namespace

void log(const handshake* hs, uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(hs ? hs->ctx : nullptr, hs, level, format, args);
    va_end(args);
}

uint8_t freshIdentifier() {
    return static_cast<uint8_t>(rand() & 0xff);
}

// The field must hold fieldMax + 1 bytes. Clearing all of them first removes the tail of a longer
// old text and provides the terminator: with fieldMax 15 and a text of 20 characters, 15 are
// copied and byte 15 stays zero. A null text leaves the field empty. The text must not point into
// the field, as it would be wiped before the copy.
void copyText(char* field, size_t fieldMax, const char* text) {
    std::memset(field, 0, fieldMax + 1);
    if (text) {
        std::memcpy(field, text, strnlen(text, fieldMax));
    }
}

// Starts a packet in hs->output behind an optional raw prefix. The handle has one output buffer,
// so a second Writer on the same handle wipes the packet of the first. The limit of 5 bytes below
// the buffer size leaves room for a header. A prefix that is too long, or null with a length,
// marks the writer as failed, and send() then refuses.
Writer::Writer(handshake* hs, const uint8_t* prefix, size_t prefixLength) : m_hs(hs), m_prefix(prefixLength) {
    std::memset(hs->output, 0, sizeof hs->output);
    if (prefixLength > sizeof hs->output - 5 || (prefixLength > 0 && !prefix)) {
        m_ok = false;
        m_prefix = 0;
    } else if (prefixLength > 0) {
        std::memcpy(hs->output, prefix, prefixLength);
    }
    m_pos = m_prefix;
}

// Writes the five header bytes that each packet starts with: protocol, code, identifier and a
// two-byte length. It has to be the first write, because send() patches the length at offsets 3
// and 4 after the prefix.
void Writer::header(uint8_t protocol, uint8_t code, uint8_t identifier) {
    u8(protocol);
    u8(code);
    u8(identifier);
    u16(0);  // length, filled in by send()
}

// All writes end here. A write that does not fit clears m_ok, and later writes then do nothing, so
// callers can chain writes and look only at the result of send(). The size is compared with the
// room left instead of adding it to m_pos, so a huge n cannot wrap the sum.
void Writer::bytes(const void* data, size_t n) {
    if (!m_ok || n > sizeof m_hs->output - m_pos) {
        m_ok = false;
        return;
    }
    // Lets a caller pass a null pointer with length 0, as handshake_send_terminate_request does
    // when it has no message; memcpy must not be given a null pointer even for zero bytes.
    if (n > 0) {
        std::memcpy(m_hs->output + m_pos, data, n);
    }
    m_pos += n;
}

void Writer::u8(uint8_t v) {
    bytes(&v, 1);
}

// Numbers go out high byte first, matching Reader::u16 and be16: port 2082 is 0x0822 and is
// written as 08 22.
void Writer::u16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 2);
}

void Writer::u32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 4);
}

// Writes a text option as type, option length, text length and characters, without a terminator.
// The option length counts the three leading bytes, so "abc" gives length 6 and text length 3.
// maxLength may be at most 252, since 252 + 3 = 255 is the largest value the length byte can hold.
void Writer::text(uint8_t type, const char* text, size_t maxLength) {
    size_t n = strnlen(text, maxLength);
    u8(type);
    u8(static_cast<uint8_t>(n + 3));
    u8(static_cast<uint8_t>(n));
    bytes(text, n);
}

// Fills in the length and hands prefix and packet to the send callback. True means the callback
// was called, not that the peer received anything. The callback may reset or free the handle, so a
// caller that goes on using it needs a reference and, where its next step depends on the old
// connection, an epoch check.
bool Writer::send() {
    size_t packetLength = m_pos - m_prefix;
    if (!m_ok || packetLength < 5 || packetLength - 1 > 0xffff) {
        log(m_hs, HS_LOG_ERROR, "(handshake) packet does not fit the output buffer, not sent");
        return false;
    }
    // The length field leaves out the protocol byte and counts the other four header bytes. A
    // packet of header only is 5 bytes long and carries length 4, which is also the smallest
    // length processInput accepts.
    uint16_t length = static_cast<uint16_t>(packetLength - 1);
    m_hs->output[m_prefix + 3] = static_cast<uint8_t>(length >> 8);
    m_hs->output[m_prefix + 4] = static_cast<uint8_t>(length);
    m_hs->ctx->send(m_hs, m_hs->output, m_pos, m_hs->user);
    return true;
}

// When too few bytes are left, the read returns false and changes neither the position nor the
// output. The other checked reads of Reader follow the same rule.
bool Reader::u8(uint8_t& v) {
    if (left() < 1) {
        return false;
    }
    v = m_s[m_pos++];
    return true;
}

bool Reader::u16(uint16_t& v) {
    if (left() < 2) {
        return false;
    }
    v = static_cast<uint16_t>(m_s[m_pos] << 8 | m_s[m_pos + 1]);
    m_pos += 2;
    return true;
}

bool Reader::u32(uint32_t& v) {
    if (left() < 4) {
        return false;
    }
    v = static_cast<uint32_t>(m_s[m_pos]) << 24 | static_cast<uint32_t>(m_s[m_pos + 1]) << 16 |
        static_cast<uint32_t>(m_s[m_pos + 2]) << 8 | m_s[m_pos + 3];
    m_pos += 4;
    return true;
}

// Hands out a view into the reader's own bytes, not a copy, so it may be used only while the
// packet buffer behind it lives. Taking 0 bytes succeeds and gives an empty view.
bool Reader::take(size_t n, std::span<const uint8_t>& out) {
    if (left() < n) {
        return false;
    }
    out = m_s.subspan(m_pos, n);
    m_pos += n;
    return true;
}

std::span<const uint8_t> Reader::rest() {
    auto out = m_s.subspan(m_pos);
    m_pos = m_s.size();
    return out;
}

// Sends a control packet that is a header and nothing else. It overwrites hs->output like any
// other Writer.
bool sendBare(handshake* hs, uint8_t code, uint8_t identifier) {
    Writer w(hs, nullptr, 0);
    w.header(1, code, identifier);
    return w.send();
}

}  // namespace hsi

using namespace hsi;

namespace {

// These numbers travel as the first byte of an option, so both peers must agree on them and an
// existing one cannot be renumbered.
enum : uint8_t {
    OPT_VERSION = 2,
    OPT_AUTH = 3,
    OPT_DATA_PORTS = 4,
    OPT_CONNECTION_COUNTS = 5,
    OPT_HEARTBEAT = 6,
    OPT_MTU = 7,
    OPT_GAME_AREA = 8,
    OPT_GAME_AREA_DNS = 9,
    OPT_GAME_AREA_ID = 10,
    OPT_PRODUCT_LINE = 11,
    OPT_CLIENT_VERSION = 12,
    OPT_ACCE_IDENTIFIER = 13,
    OPT_SHUNT_IDENTIFIER = 14,
    OPT_ACCE_AREA_ID = 15,
    OPT_TUNNEL_NAME = 16,
    OPT_CLIENT_MODE = 17,
    OPT_DNS_MASQ_PORT = 18,
};

// Second header byte of protocol 1 packets, dispatched in onControlPacket. The requesting end
// treats nak and reject alike; the option they carry tells it the reason.
enum : uint8_t {
    CODE_CONFIGURE_REQUEST = 1,
    CODE_CONFIGURE_ACK = 2,
    CODE_CONFIGURE_NAK = 3,
    CODE_CONFIGURE_REJECT = 4,
    CODE_TERMINATE_REQUEST = 5,
    CODE_TERMINATE_ACK = 6,
    CODE_HEARTBEAT_REQUEST = 7,
    CODE_HEARTBEAT_REPLY = 8,
    CODE_RECONNECT_REQUEST = 9,
    CODE_RECONNECT_ACK = 10,
    CODE_RECONNECT_NAK = 11,
};

// The answering end requires the same major and minor number and lets the patch number differ: a
// 1.2.3 peer is accepted by this 1.2.18, a 1.3.0 peer gets a nak.
constexpr uint8_t kVersionMajor = 1, kVersionMinor = 2, kVersionPatch = 18;

void seedGenerator(const handshake* hs, void* user) {
    auto mix = reinterpret_cast<uintptr_t>(user) ^ reinterpret_cast<uintptr_t>(hs) ^
               static_cast<uintptr_t>(time(nullptr));
    srand(static_cast<unsigned>(mix));
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is freed or
// overwritten right afterwards. The two packet buffers are wiped as well, since authentication
// packets pass through them.
void clearSecrets(handshake* hs) {
    OPENSSL_cleanse(hs->name, sizeof hs->name);
    OPENSSL_cleanse(hs->secret, sizeof hs->secret);
    OPENSSL_cleanse(hs->output, sizeof hs->output);
    OPENSSL_cleanse(hs->input, sizeof hs->input);
}

// Reached from handshake_free and handshake_unref once no reference is left. The server part is
// released while the handle is still whole, and the secrets are wiped before the memory goes back.
// The terminate message comes from calloc and needs free, while the handle comes from new and
// needs delete.
void destroy(handshake* hs) {
    serverRelease(hs);
    clearSecrets(hs);
    free(hs->terminate_message);
    delete hs;
}

// One option of a configure packet, checked against what is left of it.
struct Option {
    // The length counts the type and length bytes too, so an option with two 16-bit values has
    // length 6 and a value of 4 bytes. Both spans point into the packet being read.
    uint8_t type;
    uint8_t length;
    std::span<const uint8_t> whole;  // type and length bytes included
    std::span<const uint8_t> value;
};

// Only "option" means that the Option was filled in. The other three results end the walk; zero is
// kept apart from malformed so that callers can log it differently.
enum class Walk { option, end, zero, malformed };

// Reads the next option, moving the reader only when the whole option is there. For the bytes 07
// 04 04 B0 it yields type 7, length 4 and the value 04 B0, which is 1200.
Walk nextOption(Reader& r, Option& o) {
    if (r.left() == 0) {
        return Walk::end;
    }
    if (r.left() < 2) {
        return Walk::malformed;
    }
    // Type and length are read through a copy of the reader, so r still stands at the type byte
    // and the take below covers the option from its start.
    Reader peek = r;
    peek.u8(o.type);
    peek.u8(o.length);
    if (o.length == 0) {
        return Walk::zero;
    }
    // A length of 1 would not even cover the option's own two leading bytes, and a length beyond
    // what is left would reach outside the packet.
    if (o.length < 2 || o.length > r.left()) {
        return Walk::malformed;
    }
    r.take(o.length, o.whole);
    o.value = o.whole.subspan(2);
    return Walk::option;
}

// Does no bounds check. Callers first compare the option length with the exact size they expect,
// for example 6 before reading at offsets 0 and 2.
uint16_t be16(std::span<const uint8_t> v, size_t at) {
    return static_cast<uint16_t>(v[at] << 8 | v[at + 1]);
}

uint32_t be32(std::span<const uint8_t> v, size_t at) {
    return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
           static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}

// Text option value: length byte, then that many bytes within the option.
bool optionText(const Option& o, std::span<const uint8_t>& text) {
    // The empty test has to come first: it guards the read of value[0] and keeps size() - 1 from
    // wrapping around. For the value 03 61 62 63 the size is 4, so a text length of 3 just fits.
    // Bytes after the text are tolerated.
    if (o.value.empty() || o.value[0] > o.value.size() - 1) {
        return false;
    }
    text = o.value.subspan(1, o.value[0]);
    return true;
}

void logMalformedOption(const handshake* hs, const char* where) {
    log(hs, HS_LOG_WARN, "(handshake) %s - malformed option length, rest of the packet ignored", where);
}

// The pair is taken or refused as a whole: an interval below 5 or a count of 0 leaves both earlier
// values in force. Peer options and the public setter both pass through this check.
void storeHeartbeat(handshake* hs, uint32_t interval, uint32_t maxtimes) {
    if (interval >= 5 && maxtimes != 0) {
        hs->heartbeat_interval = interval;
        hs->heartbeat_maxtimes = maxtimes;
        log(hs, HS_LOG_DEBUG, "(handshake) set heartbeat interval: %ld, maxtimes: %ld",
            static_cast<long>(interval), static_cast<long>(maxtimes));
    } else {
        log(hs, HS_LOG_DEBUG, "(handshake) skip heartbeat option");
    }
}

// Requesting end, after the peer agreed. Each option takes effect as it is read, so those ahead of
// a broken one stay applied. A broken length ends the walk but not the handshake, which still
// moves on to authentication. The requester's own options, echoed by the peer, fall into the
// default case and are only logged.
void onConfigureAck(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    Option o{};
    for (;;) {
        Walk w = nextOption(r, o);
        if (w == Walk::end) {
            break;
        }
        if (w == Walk::zero) {
            log(hs, HS_LOG_WARN, "(handshake) configure_request len = 0");
            break;
        }
        if (w == Walk::malformed) {
            logMalformedOption(hs, "configure ack");
            break;
        }
        switch (o.type) {
            case OPT_DATA_PORTS:
            case OPT_CONNECTION_COUNTS: {
                if (o.length != 6) {
                    log(hs, HS_LOG_WARN, "(handshake) configure option(%d) bad length: %d", o.type, o.length);
                    // Leaves the switch, not the loop: the option's length was sound enough to
                    // step over it, so the walk continues with the next one.
                    break;
                }
                handshake_ports_cb cb =
                    o.type == OPT_DATA_PORTS ? hs->ctx->data_ports : hs->ctx->connection_counts;
                if (cb) {
                    cb(hs, be16(o.value, 0), be16(o.value, 2), hs->user);
                }
                break;
            }
            case OPT_HEARTBEAT:
                if (o.length != 6) {
                    log(hs, HS_LOG_WARN, "(handshake) configure option(%d) bad length: %d", o.type, o.length);
                    break;
                }
                storeHeartbeat(hs, be16(o.value, 0), be16(o.value, 2));
                break;
            case OPT_GAME_AREA_DNS: {
                std::span<const uint8_t> text;
                if (!optionText(o, text)) {
                    log(hs, HS_LOG_WARN, "(handshake) configure option(%d) bad length: %d", o.type, o.length);
                    break;
                }
                // The text can have at most 252 bytes, because the option length is one byte and
                // three bytes go to type, length and text length. The zeroed array of 256
                // therefore ends the text with a terminator. The callback's pointer is valid only
                // during the call.
                std::array<uint8_t, 256> copy{};
                std::copy(text.begin(), text.end(), copy.begin());
                if (hs->ctx->game_area_dns) {
                    hs->ctx->game_area_dns(hs, copy.data(), text.size(), hs->user);
                }
                break;
            }
            case OPT_DNS_MASQ_PORT:
                if (o.length != 4) {
                    log(hs, HS_LOG_WARN, "(handshake) configure option(%d) bad length: %d", o.type, o.length);
                    break;
                }
                if (hs->ctx->dns_masq_port) {
                    hs->ctx->dns_masq_port(hs, be16(o.value, 0), hs->user);
                }
                break;
            default:
                log(hs, HS_LOG_DEBUG, "(handshake) configure_request invalid type = %d", o.type);
                break;
        }
    }
    // The state is set before authentication starts because processInput processes packets of
    // protocols 2, 3, 4 and 6 only in HS_AUTHENTICATING. If the handle is already authenticated, a
    // repeated ack does not start authentication again.
    hs->state = HS_AUTHENTICATING;
    if (!hs->authenticated) {
        startAuthentication(hs);
    }
}

// Turns a nak or reject into a result code, judged by the last option in the packet; the answering
// end here sends just the offending one. An empty packet leaves lastType at -1 and gives the
// general configure result. State and result code are set before auth_failed, so the callback can
// read them.
void onConfigureRefused(handshake* hs, const Packet& p) {
    hs->state = HS_OPENED;
    Reader r(p.payload);
    Option o{};
    int lastType = -1;
    for (;;) {
        Walk w = nextOption(r, o);
        if (w == Walk::zero) {
            log(hs, HS_LOG_WARN, "(handshake) configure_nak len = 0");
            break;
        }
        if (w == Walk::malformed) {
            logMalformedOption(hs, "configure nak");
            break;
        }
        if (w == Walk::end) {
            break;
        }
        lastType = o.type;
    }
    hs->result_code = lastType == OPT_VERSION ? HS_RESULT_VERSION
                      : lastType == OPT_AUTH  ? HS_RESULT_AUTH_METHOD
                                              : HS_RESULT_CONFIGURE_METHOD;
    hs->ctx->auth_failed(hs, hs->user);
}

// Describes where a text option lands inside the handshake struct. The target field must have max
// + 1 bytes, since the reader clears that many before copying.
struct TextField {
    uint8_t type;
    const char* name;
    size_t offset;
    size_t max;
};

// Text options the answering end stores. An option type that has neither an entry here nor its own
// case is logged as invalid, yet still echoed in the ack. To send a new text option as well, the
// list in handshake_send_configure_request needs a matching entry.
const TextField kTextFields[] = {
    {OPT_GAME_AREA, "game_area", offsetof(handshake, game_area), HS_GAME_AREA_MAX},
    {OPT_PRODUCT_LINE, "product_line", offsetof(handshake, product_line), HS_PRODUCT_LINE_MAX},
    {OPT_CLIENT_VERSION, "client_version", offsetof(handshake, client_version), HS_CLIENT_VERSION_MAX},
    {OPT_ACCE_IDENTIFIER, "acce_identifier", offsetof(handshake, acce_identifier), HS_ACCE_IDENTIFIER_MAX},
    {OPT_SHUNT_IDENTIFIER, "shunt_identifier", offsetof(handshake, shunt_identifier),
     HS_SHUNT_IDENTIFIER_MAX},
    {OPT_TUNNEL_NAME, "tunnel_name", offsetof(handshake, tunnel_name), HS_TUNNEL_NAME_MAX},
    {OPT_CLIENT_MODE, "client_mode", offsetof(handshake, client_mode), HS_CLIENT_MODE_MAX},
};

// The answering end of the configure exchange.
void onConfigureRequest(handshake* hs, const Packet& p) {
    // The first option that is not acceptable decides the verdict and ends the walk. A version
    // problem leads to a nak, an authentication method that is not supported to a reject.
    enum class Verdict { accept, nak, reject } verdict = Verdict::accept;
    std::span<const uint8_t> offending;
    // The echoed options are kept aside: the reply is built after reading, so a
    // nak or reject can carry only the offending option.
    std::array<uint8_t, HS_BUFFER_SIZE> echoed{};
    size_t echoedLength = 0;
    bool sawGameArea = false;

    Reader r(p.payload);
    Option o{};
    while (verdict == Verdict::accept) {
        Walk w = nextOption(r, o);
        if (w == Walk::end) {
            break;
        }
        if (w == Walk::zero) {
            log(hs, HS_LOG_WARN, "(handshake) configure_request len = 0");
            break;
        }
        if (w == Walk::malformed) {
            logMalformedOption(hs, "configure request");
            break;
        }
        bool copyOption = true;
        switch (o.type) {
            case OPT_VERSION:
                if (o.length != 5) {
                    verdict = Verdict::nak;
                    break;
                }
                log(hs, HS_LOG_DEBUG, "(handshake) configure version. (major: %d, minor: %d, patch: %d)",
                    o.value[0], o.value[1], o.value[2]);
                // Stored before the comparison, so handshake_peer_version can report the peer's
                // version even when the request is refused because of it.
                hs->peer_version = handshake_make_version(o.value[0], o.value[1], o.value[2]);
                if (o.value[0] != kVersionMajor || o.value[1] != kVersionMinor) {
                    verdict = Verdict::nak;
                }
                break;
            case OPT_AUTH: {
                uint8_t type = o.value.empty() ? 0 : o.value[0];
                // The length is tested before value[1] is read, because a shorter option has no
                // second value byte. That byte must be 5, the same one
                // handshake_send_configure_request writes. A refused method leaves hs->auth_type
                // as it was.
                bool chapMd5 = type == HS_AUTH_CHAP_MD5 && o.length == 4 && o.value[1] == 5;
                bool single =
                    (type == HS_AUTH_NONE || type == HS_AUTH_PAP || type == HS_AUTH_PAP6) && o.length == 3;
                if (chapMd5 || single) {
                    hs->auth_type = type;
                } else {
                    if (type == HS_AUTH_EAP) {
                        log(hs, HS_LOG_ERROR, "(handshake) configure request - unsupport eap");
                    }
                    log(hs, HS_LOG_ERROR, "(handshake) configure request - invalid auth_type: %d", type);
                    verdict = Verdict::reject;
                }
                break;
            }
            case OPT_MTU:
                // A wrong length here is no reason to refuse: the field keeps its value and the
                // option is still echoed. The area ids and the text options are handled the same
                // way.
                if (o.length == 4) {
                    hs->mtu = be16(o.value, 0);
                    log(hs, HS_LOG_DEBUG, "(handshake) configure mtu: %d", hs->mtu);
                }
                break;
            case OPT_GAME_AREA_ID:
            case OPT_ACCE_AREA_ID:
                if (o.length == 6) {
                    uint32_t v = be32(o.value, 0);
                    (o.type == OPT_GAME_AREA_ID ? hs->game_area_id : hs->acce_area_id) = v;
                    log(hs, HS_LOG_DEBUG, "(handshake) configure %s: %d",
                        o.type == OPT_GAME_AREA_ID ? "game_area_id" : "acce_area_id", static_cast<int>(v));
                }
                break;
            default: {
                const TextField* field = nullptr;
                for (const TextField& f : kTextFields) {
                    if (f.type == o.type) {
                        field = &f;
                    }
                }
                if (!field) {
                    log(hs, HS_LOG_ERROR, "(handshake) configure request - invalid request type: %d", o.type);
                    break;
                }
                std::span<const uint8_t> text;
                // A text longer than the field is ignored rather than cut, so the field keeps its
                // former content. One that fits replaces it, and the clearing of max + 1 bytes
                // below supplies the terminator.
                if (optionText(o, text) && text.size() <= field->max) {
                    char* dest = reinterpret_cast<char*>(hs) + field->offset;
                    std::memset(dest, 0, field->max + 1);
                    std::memcpy(dest, text.data(), text.size());
                    // Only a non-empty game area from this very request counts; without one the
                    // resolver is not asked further down.
                    sawGameArea |= o.type == OPT_GAME_AREA && !text.empty();
                    log(hs, HS_LOG_DEBUG, "(handshake) configure %s: %s, len: %d", field->name, dest,
                        static_cast<int>(text.size()));
                }
                break;
            }
        }
        if (verdict != Verdict::accept) {
            offending = o.whole;
            copyOption = false;
        }
        if (copyOption) {
            // The copy cannot overrun: the options are disjoint parts of one payload, and
            // processInput accepts only packets that fit in HS_BUFFER_SIZE, header included.
            std::copy(o.whole.begin(), o.whole.end(), echoed.begin() + static_cast<long>(echoedLength));
            echoedLength += o.whole.size();
        }
    }

    Writer w(hs, nullptr, 0);
    if (verdict != Verdict::accept) {
        w.header(1, verdict == Verdict::nak ? CODE_CONFIGURE_NAK : CODE_CONFIGURE_REJECT, 0);
        w.bytes(offending.data(), offending.size());
        hs->state = HS_OPENED;
        w.send();
        return;
    }
    handshake_ctx* ctx = hs->ctx;
    w.header(1, CODE_CONFIGURE_ACK, 0);
    w.bytes(echoed.data(), echoedLength);
    w.u8(OPT_DATA_PORTS);
    w.u8(6);
    w.u16(ctx->offered_tcp_port);
    w.u16(ctx->offered_udp_port);
    // One non-zero count is enough to send the pair, so the other may arrive as 0. The data ports
    // above are sent in each ack, while this option and the DNS port depend on the context's
    // offers.
    if (ctx->offered_tcp_connections || ctx->offered_udp_connections) {
        w.u8(OPT_CONNECTION_COUNTS);
        w.u8(6);
        w.u16(ctx->offered_tcp_connections);
        w.u16(ctx->offered_udp_connections);
    }
    if (ctx->offered_dns_masq_port) {
        w.u8(OPT_DNS_MASQ_PORT);
        w.u8(4);
        w.u16(ctx->offered_dns_masq_port);
    }
    w.u8(OPT_HEARTBEAT);
    w.u8(6);
    w.u16(static_cast<uint16_t>(hs->heartbeat_interval));
    w.u16(static_cast<uint16_t>(hs->heartbeat_maxtimes));
    if (sawGameArea && ctx->game_area_resolver) {
        // A null or empty answer leaves the option out. The string is copied into the packet at
        // once and not freed here, so it stays the resolver's.
        const char* dns = ctx->game_area_resolver(hs, hs->game_area, hs->user);
        if (dns && *dns) {
            w.text(OPT_GAME_AREA_DNS, dns, 252);
        }
    }
    // The state changes before the ack leaves, so a peer answer fed in from inside the send
    // callback already meets HS_AUTHENTICATING.
    hs->state = HS_AUTHENTICATING;
    uint32_t epoch = hs->epoch;
    // The send callback may have reset the handle, which raises the epoch, or asked for its
    // release. In both cases the exchange this ack belonged to is over and the server part must
    // not continue it.
    if (w.send() && hs->epoch == epoch && !hs->release_pending) {
        serverAfterConfigureAck(hs);
    }
}

void onTerminateRequest(handshake* hs, const Packet& p) {
    Reader r(p.payload);
    uint16_t cause = 0, messageLength = 0;
    // The previous cause and message are dropped first, so a packet that is too short or carries
    // an unknown cause leaves cause 0 and no message instead of stale ones.
    hs->terminate_cause = 0;
    free(hs->terminate_message);
    hs->terminate_message = nullptr;
    // A length of 8 stands for the four counted header bytes plus the cause and the message
    // length. Causes 0 to 6 are accepted. If the message claims more bytes than the packet has,
    // the cause is kept and the message stays null.
    if (p.length >= 8 && r.u16(cause) && r.u16(messageLength) && cause < 7) {
        hs->terminate_cause = cause;
        std::span<const uint8_t> message;
        if (messageLength != 0) {
            if (r.take(messageLength, message)) {
                // The extra zeroed byte terminates the text, which arrives without a terminator.
                // If the allocation fails, the message stays null and the termination goes on.
                hs->terminate_message = static_cast<char*>(calloc(message.size() + 1, 1));
                if (hs->terminate_message) {
                    std::memcpy(hs->terminate_message, message.data(), message.size());
                }
            } else {
                log(hs, HS_LOG_WARN, "(handshake) terminate message length %d exceeds the packet",
                    messageLength);
            }
        }
    }
    log(hs, HS_LOG_DEBUG, "(handshake) terminate cause: %d", hs->terminate_cause);
    uint32_t epoch = hs->epoch;
    sendBare(hs, CODE_TERMINATE_ACK, p.identifier);
    // The ack goes out before the offline callback, so that callback is free to give up the
    // handle. If the send callback already reset or released it, neither the state nor the offline
    // event applies any more.
    if (hs->epoch != epoch || hs->release_pending) {
        return;
    }
    hs->state = HS_OPENED;
    hs->ctx->offline(hs, hs->user);
}

// Acts on protocol 1 packets. Whether the current state allows the packet was checked by
// processInput; the codes themselves are not checked against the state here.
void onControlPacket(handshake* hs, const Packet& p) {
    switch (p.code) {
        case CODE_CONFIGURE_REQUEST:
            onConfigureRequest(hs, p);
            break;
        case CODE_CONFIGURE_ACK:
            onConfigureAck(hs, p);
            break;
        case CODE_CONFIGURE_NAK:
        case CODE_CONFIGURE_REJECT:
            onConfigureRefused(hs, p);
            break;
        case CODE_TERMINATE_REQUEST:
            onTerminateRequest(hs, p);
            break;
        case CODE_TERMINATE_ACK:
            hs->state = HS_OPENED;
            hs->ctx->offline(hs, hs->user);
            break;
        case CODE_HEARTBEAT_REQUEST: {
            log(hs, HS_LOG_TRACE, "(handshake) recv heartbeat request");
            // The heartbeat callback runs before the reply and may reset or release the handle;
            // the reply is then left out, as it would go out for a connection that has ended. A
            // received reply raises the same callback, so both directions count as a sign of life.
            uint32_t epoch = hs->epoch;
            if (hs->ctx->heartbeat) {
                hs->ctx->heartbeat(hs, hs->user);
            }
            if (hs->epoch == epoch && !hs->release_pending) {
                sendBare(hs, CODE_HEARTBEAT_REPLY, freshIdentifier());
            }
            break;
        }
        case CODE_HEARTBEAT_REPLY:
            log(hs, HS_LOG_TRACE, "(handshake) recv heartbeat reply");
            if (hs->ctx->heartbeat) {
                hs->ctx->heartbeat(hs, hs->user);
            }
            break;
        case CODE_RECONNECT_REQUEST:
            onReconnectRequest(hs, p);
            break;
        case CODE_RECONNECT_ACK:
            hs->state = HS_OPENED;
            if (hs->ctx->reconnect_ack) {
                hs->ctx->reconnect_ack(hs, hs->user);
            }
            break;
        case CODE_RECONNECT_NAK:
            hs->state = HS_OPENED;
            if (hs->ctx->reconnect_nak) {
                hs->ctx->reconnect_nak(hs, hs->user);
            }
            break;
        default:
            log(hs, HS_LOG_ERROR, "(handshake) configure - invalid configure code: %d", p.code);
            break;
    }
}

const char* tooLittleText(uint8_t protocol) {
    switch (protocol) {
        case 2:
            return "(handshake) Too little auth_none packet";
        case 3:
        case 6:
            return "(handshake) Too little pap packet";
        case 4:
            return "(handshake) Too little chap packet";
        default:
            return "(handshake) Too little configure packet";
    }
}

// The result is used as a format string with a single long argument, so each text must contain
// exactly one %ld.
const char* packetText(uint8_t protocol) {
    switch (protocol) {
        case 2:
            return "(handshake) auth_none packet. len: %ld";
        case 3:
        case 6:
            return "(handshake) pap packet. len: %ld";
        case 4:
            return "(handshake) recv chap packet. len: %ld";
        default:
            return "(handshake) configure packet. len: %ld";
    }
}

// Processes the complete packets in the input buffer.
int processInput(handshake* hs) {
    // A result of 0 means waiting for more bytes or stopping normally, -1 that the input is given
    // up. The epoch taken here shows later whether a callback reset the handle, which also empties
    // the buffer this loop reads.
    const uint32_t epoch = hs->epoch;
    for (;;) {
        uint64_t avail = hs->input_used - hs->input_consumed;
        if (avail < 5) {
            log(hs, HS_LOG_TRACE, "(handshake) Too little data, waiting for next read.");
            return 0;
        }
        log(hs, HS_LOG_TRACE, "(handshake) used: %ld, checked: %ld", static_cast<long>(hs->input_used),
            static_cast<long>(hs->input_consumed));
        const uint8_t* at = hs->input + hs->input_consumed;
        uint8_t protocol = at[0];
        // The length counts all but the protocol byte. With 00 0A the packet takes 11 bytes in the
        // buffer, of which 6 are payload.
        uint16_t length = static_cast<uint16_t>(at[3] << 8 | at[4]);
        // Read again for each packet, because handling the previous one may have changed it.
        uint32_t state = hs->state;

        // Depends on the numeric order of the HS_ states: those up to HS_STOP and HS_OPENED itself
        // pass, and the others refuse input. A new state has to be placed with this test in mind.
        if (state > HS_OPENED || (state > HS_STOP && state < HS_OPENED)) {
            log(hs, HS_LOG_WARN, "(handshake) ignore unknown state: %d, len:%ld, user id:%d",
                static_cast<int>(state), static_cast<long>(avail), static_cast<int>(hs->peer_user_id));
            return -1;
        }
        // Authentication protocols are let through only while authenticating; otherwise just
        // protocol 1 is. HS_STOP is exempt from the protocol check because its packets are
        // discarded unread further down.
        if (state == HS_AUTHENTICATING) {
            if (protocol != 1 && protocol != 2 && protocol != 3 && protocol != 4 && protocol != 6) {
                log(hs, HS_LOG_WARN,
                    "(handshake) ignore unknown packet. type: %ld, len: %ld, state:%d, user id:%d",
                    static_cast<long>(protocol), static_cast<long>(avail), static_cast<int>(state),
                    static_cast<int>(hs->peer_user_id));
                return -1;
            }
        } else if (state != HS_STOP && protocol != 1) {
            log(hs, HS_LOG_WARN,
                "(handshake) ignore unknown packet. type: %ld, len:%ld, state %d, user id:%d",
                static_cast<long>(protocol), static_cast<long>(avail), static_cast<int>(state),
                static_cast<int>(hs->peer_user_id));
            return -1;
        }
        // A length below the header's own can never frame a packet, and one
        // beyond the input buffer could never be completed: both end the input.
        if (length < 4) {
            log(hs, HS_LOG_WARN, "(handshake) invalid packet length: %d, input abandoned", length);
            return -1;
        }
        if (static_cast<size_t>(length) + 1 > HS_BUFFER_SIZE) {
            log(hs, HS_LOG_WARN,
                "(handshake) packet length %d exceeds the input buffer (%d), input abandoned", length,
                HS_BUFFER_SIZE);
            return -1;
        }
        if (state == HS_STOP) {
            log(hs, HS_LOG_DEBUG, "(handshake) handshark_input: HS_STOP, len:%ld, left_len:%ld",
                static_cast<long>(length) + 1, static_cast<long>(avail));
        }
        if (avail < static_cast<uint64_t>(length) + 1) {
            log(hs, HS_LOG_TRACE, "%s", tooLittleText(protocol));
            return 0;
        }
        if (state == HS_STOP) {
            log(hs, HS_LOG_WARN,
                "(handshake) handshark stop, drop this tlv messages, drop len:%ld, user id:%d",
                static_cast<long>(length) + 1, static_cast<int>(hs->peer_user_id));
            // A stopped handle still consumes whole packets, so the buffer does not fill up and
            // reading resumes on a packet boundary if the state changes later.
            hs->input_consumed += static_cast<uint64_t>(length) + 1;
        } else {
            log(hs, HS_LOG_TRACE, packetText(protocol), static_cast<long>(length) + 1);
            // A private copy: a callback may feed or reset the handle meanwhile.
            std::array<uint8_t, HS_BUFFER_SIZE> copy;
            std::memcpy(copy.data(), at, static_cast<size_t>(length) + 1);
            // Consumed before the packet is handled: a callback that feeds this handle again runs
            // the loop from inside, and would otherwise process the same packet a second time.
            hs->input_consumed += static_cast<uint64_t>(length) + 1;
            // The payload starts after all five header bytes, but the length counts only four of
            // them, hence length - 4. Length 4 gives an empty payload.
            Packet p{copy[0], copy[1], copy[2], length,
                     std::span<const uint8_t>(copy.data() + 5, length - 4u)};
            if (protocol == 1) {
                onControlPacket(hs, p);
            } else if (!serverAuthInput(hs, p)) {
                authInput(hs, p);
            }
            // Authentication packets pass through this stack copy, so it is wiped before its
            // memory is reused.
            OPENSSL_cleanse(copy.data(), static_cast<size_t>(length) + 1);
        }
        // The handle can still be read here because handshark_input holds a reference. The last
        // test also covers a nested call that already emptied the buffer.
        if (hs->release_pending || hs->epoch != epoch || hs->input_consumed >= hs->input_used) {
            return 0;
        }
    }
}

handshake_option* findOption(const handshake_ctx* ctx, const char* name) {
    for (handshake_option* o = ctx->options; o; o = o->next) {
        if (std::strcmp(o->name, name) == 0) {
            return o;
        }
    }
    return nullptr;
}

// Kind 1 is a number and kind 2 a text, which must not be null. Name and text are copied, so the
// caller keeps its own strings. A name that exists already is refused, not replaced, which keeps
// findOption's answer unambiguous.
int addOption(handshake_ctx* ctx, const char* name, int kind, int64_t value, const char* text) {
    if (!ctx) {
        return -1;
    }
    if (!name || findOption(ctx, name) || (kind == 2 && !text)) {
        handshake_log(ctx, HS_LOG_WARN, "(handshake) ctx option(%s) add failed.", name ? name : "");
        return -1;
    }
    auto* o = static_cast<handshake_option*>(calloc(1, sizeof(handshake_option)));
    char* nameCopy = strdup(name);
    char* textCopy = kind == 2 ? strdup(text) : nullptr;
    // All allocations are made first and checked together; free accepts null, so one cleanup
    // serves whichever of them failed and the list is not touched.
    if (!o || !nameCopy || (kind == 2 && !textCopy)) {
        free(o);
        free(nameCopy);
        free(textCopy);
        handshake_log(ctx, HS_LOG_WARN, "(handshake) ctx option(%s) add failed.", name);
        return -1;
    }
    o->name = nameCopy;
    o->kind = kind;
    o->value = value;
    o->text = textCopy;
    o->next = ctx->options;
    ctx->options = o;
    ctx->option_count++;
    return 0;
}

}  // namespace

extern "C" {

void handshake_log(handshake_ctx* ctx, uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    hsi::vlog(ctx, nullptr, level, format, args);
    va_end(args);
}

handshake_ctx* handshake_ctx_create(handshake_send_cb send, handshake_log_cb log,
                                    handshake_event_cb auth_success, handshake_event_cb auth_failed,
                                    handshake_event_cb offline, handshake_bytes_cb session_token,
                                    handshake_bytes_cb tunnel_token, handshake_event_cb heartbeat,
                                    handshake_ports_cb data_ports, handshake_ports_cb connection_counts,
                                    handshake_bytes_cb game_area_dns,
                                    handshake_reconnect_check_cb reconnect_check,
                                    handshake_event_cb reconnect_ack, handshake_event_cb reconnect_nak) {
    // These five callbacks are required. The others may be null. The DNS port callback and the
    // game area resolver have setters of their own and stay null until then.
    if (!send || !auth_success || !auth_failed || !offline || !session_token) {
        return nullptr;
    }
    auto* ctx = static_cast<handshake_ctx*>(calloc(1, sizeof(handshake_ctx)));
    if (!ctx) {
        return nullptr;
    }
    ctx->log_level = HS_LOG_WARN;
    ctx->offered_tcp_port = 2082;
    ctx->offered_udp_port = 2082;
    ctx->heartbeat_interval = 15;
    ctx->heartbeat_maxtimes = 3;
    ctx->send = send;
    ctx->log = log;
    ctx->auth_success = auth_success;
    ctx->auth_failed = auth_failed;
    ctx->offline = offline;
    ctx->session_token = session_token;
    ctx->tunnel_token = tunnel_token;
    ctx->heartbeat = heartbeat;
    ctx->data_ports = data_ports;
    ctx->connection_counts = connection_counts;
    ctx->game_area_dns = game_area_dns;
    ctx->reconnect_check = reconnect_check;
    ctx->reconnect_ack = reconnect_ack;
    ctx->reconnect_nak = reconnect_nak;
    return ctx;
}

void handshake_ctx_set_dns_masq_port_callback(handshake_ctx* ctx, handshake_port_cb cb) {
    // A null callback is ignored, so a callback once set can be replaced but not removed this way.
    if (ctx && cb) {
        ctx->dns_masq_port = cb;
    }
}

void handshake_ctx_set_game_area_resolver(handshake_ctx* ctx, handshake_game_area_resolver_cb cb) {
    if (ctx && cb) {
        ctx->game_area_resolver = cb;
    }
}

int handshake_ctx_add_int_option(handshake_ctx* ctx, const char* name, int64_t value) {
    return addOption(ctx, name, 1, value, nullptr);
}

int handshake_ctx_add_string_option(handshake_ctx* ctx, const char* name, const char* text) {
    return addOption(ctx, name, 2, 0, text);
}

// Applies the log_level option, so it has to run after the options were added; a later option has
// no effect until the next call. A text option of that name or an unlisted number leaves the level
// at WARN. The result is 0 in each case.
int handshake_ctx_init(handshake_ctx* ctx) {
    if (!ctx) {
        return 0;
    }
    ctx->log_level = HS_LOG_WARN;
    const handshake_option* o = findOption(ctx, "log_level");
    if (o && o->kind == 1) {
        int64_t v = o->value;
        if (v == HS_LOG_TRACE || v == HS_LOG_DEBUG || v == HS_LOG_INFO || v == HS_LOG_WARN ||
            v == HS_LOG_ERROR) {
            ctx->log_level = static_cast<uint32_t>(v);
        } else {
            handshake_log(ctx, HS_LOG_WARN, "(handshake) invalid log_level: %d. set log_level = WARN",
                          static_cast<int>(v));
        }
    }
    return 0;
}

uint32_t handshake_ctx_log_level(const handshake_ctx* ctx) {
    return ctx ? ctx->log_level : 0;
}

// Free the handles first: they keep a bare pointer to the context, and even handshake_free still
// logs through it.
void handshake_ctx_free(handshake_ctx* ctx) {
    if (!ctx) {
        return;
    }
    for (handshake_option* o = ctx->options; o;) {
        handshake_option* next = o->next;
        free(o->name);
        free(o->text);
        free(o);
        o = next;
    }
    free(ctx);
}

void handshake_ctx_set_offered_data_ports(handshake_ctx* ctx, uint16_t tcp, uint16_t udp) {
    if (ctx) {
        ctx->offered_tcp_port = tcp;
        ctx->offered_udp_port = udp;
    }
}

void handshake_ctx_set_offered_connection_counts(handshake_ctx* ctx, uint16_t tcp, uint16_t udp) {
    if (ctx) {
        ctx->offered_tcp_connections = tcp;
        ctx->offered_udp_connections = udp;
    }
}

void handshake_ctx_set_offered_dns_masq_port(handshake_ctx* ctx, uint16_t port) {
    if (ctx) {
        ctx->offered_dns_masq_port = port;
    }
}

// A handle copies these two values when it is created or reset, so existing handles keep theirs.
// The offered ports and counts differ: they are read from the context for each configure ack.
void handshake_ctx_set_offered_heartbeat(handshake_ctx* ctx, uint16_t interval, uint16_t maxtimes) {
    if (ctx) {
        ctx->heartbeat_interval = interval;
        ctx->heartbeat_maxtimes = maxtimes;
    }
}

handshake* handshake_create(handshake_ctx* ctx, void* user) {
    if (!ctx) {
        return nullptr;
    }
    auto* hs = new (std::nothrow) handshake();
    if (!hs) {
        return nullptr;
    }
    hs->user = user;
    hs->ctx = ctx;
    hs->heartbeat_interval = ctx->heartbeat_interval;
    hs->heartbeat_maxtimes = ctx->heartbeat_maxtimes;
    seedGenerator(hs, user);
    return hs;
}

// Returns a handle to its initial state in place, ready for another connection. Name, secret, text
// options, MTU and authentication result are lost, so they must be set again. The authentication
// type, the server part and the last terminate cause and message survive.
void handshake_reset(handshake* hs, handshake_ctx* ctx, void* user) {
    if (!hs || !ctx) {
        return;
    }
    uint32_t authType = hs->auth_type;
    // Calls in progress keep their reference and a pending release stays
    // pending; clearing them here would free the handle under a running call.
    uint16_t refCount = hs->ref_count;
    uint8_t releasePending = hs->release_pending;
    handshake_server* server = hs->server;
    uint32_t epoch = hs->epoch;
    char* message = hs->terminate_message;
    uint16_t cause = hs->terminate_cause;

    // The secrets are wiped explicitly before the assignment below overwrites the whole struct.
    clearSecrets(hs);
    *hs = handshake();
    hs->state = HS_INIT;
    hs->user = user;
    hs->ctx = ctx;
    hs->auth_type = authType;
    hs->heartbeat_interval = ctx->heartbeat_interval;
    hs->heartbeat_maxtimes = ctx->heartbeat_maxtimes;
    hs->ref_count = refCount;
    hs->release_pending = releasePending;
    hs->server = server;
    // The new epoch tells calls still running further up the stack that the connection they worked
    // on is gone.
    hs->epoch = epoch + 1;
    // The pointer moves on to the renewed struct, so the message is neither leaked nor freed and
    // can still be read after the reset.
    hs->terminate_message = message;
    hs->terminate_cause = cause;
    seedGenerator(hs, user);
}

// Accepts only the authentication types implemented here. One of name and secret may be null and
// then leaves its field empty. The old values are wiped in full before the new ones are copied in.
int handshake_configure(handshake* hs, uint32_t auth_type, const char* name, const char* secret) {
    if (!hs) {
        return -1;
    }
    if (auth_type != HS_AUTH_NONE && auth_type != HS_AUTH_PAP && auth_type != HS_AUTH_CHAP_MD5 &&
        auth_type != HS_AUTH_PAP6) {
        return -1;
    }
    hs->auth_type = auth_type;
    if (!name && !secret) {
        return -1;
    }
    OPENSSL_cleanse(hs->name, sizeof hs->name);
    OPENSSL_cleanse(hs->secret, sizeof hs->secret);
    copyText(hs->name, HS_NAME_MAX, name);
    copyText(hs->secret, HS_SECRET_MAX, secret);
    return 0;
}

void handshake_set_mtu(handshake* hs, uint32_t mtu) {
    if (hs) {
        // Values from 121 to 1200 are kept and others become 1200, so 100, 1500 and 0 all end up
        // as 1200.
        hs->mtu = static_cast<uint16_t>(mtu >= 121 && mtu <= 1200 ? mtu : 1200);
    }
}

void handshake_set_game_area_id(handshake* hs, uint32_t id) {
    if (hs) {
        hs->game_area_id = id;
    }
}

void handshake_set_acce_area_id(handshake* hs, uint32_t id) {
    // Zero is ignored here, so an id once set stays. In handshake_set_game_area_id zero is stored
    // and takes the option out of the next request.
    if (hs && id != 0) {
        hs->acce_area_id = id;
    }
}

// Generates the text setters. A null text changes nothing, while an empty one clears the field,
// which keeps its option out of the configure request. Longer texts are cut at max.
#define HS_TEXT_SETTER(fn, field, max)         \
    void fn(handshake* hs, const char* text) { \
        if (hs && text) {                      \
            copyText(hs->field, max, text);    \
        }                                      \
    }

HS_TEXT_SETTER(handshake_set_game_area, game_area, HS_GAME_AREA_MAX)
HS_TEXT_SETTER(handshake_set_tunnel_name, tunnel_name, HS_TUNNEL_NAME_MAX)
HS_TEXT_SETTER(handshake_set_client_mode, client_mode, HS_CLIENT_MODE_MAX)
HS_TEXT_SETTER(handshake_set_product_line, product_line, HS_PRODUCT_LINE_MAX)
HS_TEXT_SETTER(handshake_set_client_version, client_version, HS_CLIENT_VERSION_MAX)
HS_TEXT_SETTER(handshake_set_acce_identifier, acce_identifier, HS_ACCE_IDENTIFIER_MAX)
HS_TEXT_SETTER(handshake_set_shunt_identifier, shunt_identifier, HS_SHUNT_IDENTIFIER_MAX)
#undef HS_TEXT_SETTER

uint16_t handshake_get_mtu(const handshake* hs) {
    return hs ? hs->mtu : 0;
}
uint32_t handshake_get_game_area_id(const handshake* hs) {
    return hs ? hs->game_area_id : 0;
}
uint32_t handshake_get_acce_area_id(const handshake* hs) {
    return hs ? hs->acce_area_id : 0;
}
// This and the other text getters return a pointer into the handle. It dies with the handle, and
// its content changes with a setter call, a peer's configure request or a reset.
const char* handshake_get_game_area(const handshake* hs) {
    return hs ? hs->game_area : nullptr;
}
const char* handshake_get_client_mode(const handshake* hs) {
    return hs ? hs->client_mode : nullptr;
}
const char* handshake_get_tunnel_name(const handshake* hs) {
    return hs ? hs->tunnel_name : nullptr;
}
const char* handshake_get_product_line(const handshake* hs) {
    return hs ? hs->product_line : nullptr;
}
const char* handshake_get_client_version(const handshake* hs) {
    return hs ? hs->client_version : nullptr;
}
const char* handshake_get_acce_identifier(const handshake* hs) {
    return hs ? hs->acce_identifier : nullptr;
}
const char* handshake_get_shunt_identifier(const handshake* hs) {
    return hs ? hs->shunt_identifier : nullptr;
}
uint32_t handshake_get_state(const handshake* hs) {
    return hs ? hs->state : 0;
}
uint32_t handshake_get_auth_type(const handshake* hs) {
    return hs ? hs->auth_type : 0;
}
int handshake_is_authenticated(const handshake* hs) {
    return hs ? hs->authenticated : 0;
}
uint32_t handshake_peer_version(const handshake* hs) {
    return hs ? hs->peer_version : 0;
}

// Opens the exchange from the requesting end. The prefix bytes go out unchanged ahead of the
// packet in the same send call and are not counted in its length. Only an authentication type this
// code can carry out is offered.
int handshake_send_configure_request(handshake* hs, const uint8_t* prefix, size_t prefix_length) {
    if (!hs) {
        return -1;
    }
    if (hs->auth_type == HS_AUTH_EAP) {
        log(hs, HS_LOG_ERROR, "(handshake) configure request - unsupport eap");
        return -1;
    }
    if (hs->auth_type != HS_AUTH_NONE && hs->auth_type != HS_AUTH_PAP && hs->auth_type != HS_AUTH_CHAP_MD5 &&
        hs->auth_type != HS_AUTH_PAP6) {
        log(hs, HS_LOG_ERROR, "(handshake) configure request - invalid auth_type: %d",
            static_cast<int>(hs->auth_type));
        return -1;
    }
    // The send callback may free the handle; with this reference held, handshake_free only marks
    // it, and handshake_unref below does the work.
    handshake_ref(hs);
    Writer w(hs, prefix, prefix_length);
    w.header(1, CODE_CONFIGURE_REQUEST, 0);
    if (hs->mtu) {
        w.u8(OPT_MTU);
        w.u8(4);
        w.u16(hs->mtu);
    }
    w.u8(OPT_VERSION);
    w.u8(5);
    w.u8(kVersionMajor);
    w.u8(kVersionMinor);
    w.u8(kVersionPatch);
    if (hs->game_area_id) {
        w.u8(OPT_GAME_AREA_ID);
        w.u8(6);
        w.u32(hs->game_area_id);
    }
    if (hs->acce_area_id) {
        w.u8(OPT_ACCE_AREA_ID);
        w.u8(6);
        w.u32(hs->acce_area_id);
    }
    // Each limit must stay within 252, the most Writer::text can describe. Empty texts are
    // skipped, so the peer keeps its own value for them.
    struct {
        uint8_t type;
        const char* text;
        size_t max;
    } const texts[] = {
        {OPT_GAME_AREA, hs->game_area, 15},
        {OPT_TUNNEL_NAME, hs->tunnel_name, 252},
        {OPT_PRODUCT_LINE, hs->product_line, 128},
        {OPT_CLIENT_VERSION, hs->client_version, 32},
        {OPT_CLIENT_MODE, hs->client_mode, 252},
        {OPT_ACCE_IDENTIFIER, hs->acce_identifier, 32},
        {OPT_SHUNT_IDENTIFIER, hs->shunt_identifier, 32},
    };
    for (const auto& t : texts) {
        if (t.text[0]) {
            w.text(t.type, t.text, t.max);
        }
    }
    w.u8(OPT_AUTH);
    // CHAP needs a second value byte, so its option is one byte longer than the others;
    // onConfigureRequest checks exactly these two shapes.
    if (hs->auth_type == HS_AUTH_CHAP_MD5) {
        w.u8(4);
        w.u8(HS_AUTH_CHAP_MD5);
        w.u8(5);
    } else {
        w.u8(3);
        w.u8(static_cast<uint8_t>(hs->auth_type));
    }
    if (prefix_length > 0) {
        log(hs, HS_LOG_DEBUG, "(handshake) send packet: [magic(len:%ld)][configure request]",
            static_cast<long>(prefix_length));
    } else {
        log(hs, HS_LOG_DEBUG, "(handshake) send packet: [configure request]");
    }
    // The result is kept in a local variable because the handle may no longer exist after
    // handshake_unref.
    int result = -1;
    if (w.send()) {
        hs->state = HS_CONFIGURING;
        result = 0;
    }
    handshake_unref(hs);
    return result;
}

// Entry point for received bytes, which may hold part of a packet or several at once. Incomplete
// packets stay in the buffer for the next call. After -1 the caller should not count on the rest
// of its bytes having been read.
int handshark_input(handshake* hs, const uint8_t* bytes, size_t count) {
    if (!hs) {
        std::printf("~~~~~~~~~~~handshake error:: hs == NULL !!!\n");
        return -1;
    }
    if (count > 0 && !bytes) {
        return -1;
    }
    handshake_ref(hs);
    const uint32_t epoch = hs->epoch;
    int result = 0;
    size_t offset = 0;
    // The loop body runs at least once, so a call with count 0 still processes complete packets
    // left in the buffer.
    do {
        if (hs->input_consumed >= hs->input_used) {
            hs->input_consumed = hs->input_used = 0;
        } else if (hs->input_consumed > 0) {
            size_t left = static_cast<size_t>(hs->input_used - hs->input_consumed);
            log(hs, HS_LOG_TRACE, "(handshake) move %ld byte. buf[0 <== (%ld .. %ld)]",
                static_cast<long>(left), static_cast<long>(hs->input_consumed),
                static_cast<long>(hs->input_used));
            // Moves the unread rest to the front to make room: with 300 bytes used and 200
            // consumed, the last 100 move to offset 0. memmove is needed because the two ranges
            // can overlap.
            std::memmove(hs->input, hs->input + hs->input_consumed, left);
            hs->input_used = left;
            hs->input_consumed = 0;
        }
        // Bytes that do not fit are taken in turns, each after the packets
        // before them were processed; nothing is written past the buffer.
        size_t room = HS_BUFFER_SIZE - static_cast<size_t>(hs->input_used);
        size_t take = std::min(room, count - offset);
        // With no room left and bytes still waiting, another round could not make progress, so the
        // loop would run on without end.
        if (take == 0 && offset < count) {
            log(hs, HS_LOG_WARN, "(handshake) input buffer full, input abandoned");
            result = -1;
            break;
        }
        if (take > 0) {
            std::memcpy(hs->input + hs->input_used, bytes + offset, take);
            log(hs, HS_LOG_TRACE, "(handshake) input %ld byte. buf[%ld ... %ld]", static_cast<long>(take),
                static_cast<long>(hs->input_used), static_cast<long>(hs->input_used + take));
            hs->input_used += take;
            offset += take;
        }
        result = processInput(hs);
    } while (result == 0 && offset < count && !hs->release_pending && hs->epoch == epoch);
    handshake_unref(hs);
    return result;
}

// Sends cause, message length and message, cut to HS_TERMINATE_MESSAGE_MAX and without a
// terminator. The state does not change here; it becomes HS_OPENED and offline is reported when
// the peer's ack arrives.
int handshake_send_terminate_request(handshake* hs, uint16_t cause, const char* message) {
    if (!hs) {
        return -1;
    }
    size_t n = message ? strnlen(message, HS_TERMINATE_MESSAGE_MAX) : 0;
    handshake_ref(hs);
    Writer w(hs, nullptr, 0);
    w.header(1, CODE_TERMINATE_REQUEST, freshIdentifier());
    w.u16(cause);
    w.u16(static_cast<uint16_t>(n));
    w.bytes(message, n);
    int result = w.send() ? 0 : -1;
    handshake_unref(hs);
    return result;
}

// Like recover, resume and stop below, this only sets the state and sends nothing. processInput
// reads the state before each packet, so the change applies from the next packet on.
void handshake_hangup(handshake* hs) {
    if (hs) {
        hs->state = HS_HANGUP;
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p hangup", static_cast<void*>(hs));
    }
}

void handshake_recover(handshake* hs) {
    if (hs) {
        hs->state = HS_RECOVER;
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p recover", static_cast<void*>(hs));
    }
}

void handshake_resume(handshake* hs) {
    if (hs) {
        hs->state = HS_OPENED;
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p resume", static_cast<void*>(hs));
    }
}

void handshake_stop(handshake* hs) {
    if (hs) {
        hs->state = HS_STOP;
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p stop", static_cast<void*>(hs));
    }
}

void handshake_ref(handshake* hs) {
    if (!hs) {
        return;
    }
    hs->ref_count++;
    log(hs, HS_LOG_TRACE, "(handshake) ref_count increment (%p), ref_count:%d", static_cast<void*>(hs),
        hs->ref_count);
}

// A count of 0 does not destroy the handle by itself; that also takes an earlier handshake_free. A
// surplus call at 0 is ignored, so the count cannot wrap.
void handshake_unref(handshake* hs) {
    if (!hs || hs->ref_count == 0) {
        return;
    }
    hs->ref_count--;
    log(hs, HS_LOG_TRACE, "(handshake) ref_count decrement (%p), ref_count:%d", static_cast<void*>(hs),
        hs->ref_count);
    if (hs->ref_count == 0 && hs->release_pending) {
        log(hs, HS_LOG_DEBUG, "(handshake) hs: %p asyn free", static_cast<void*>(hs));
        destroy(hs);
    }
}

// Inside a callback the running call still holds a reference, so the handle is only marked here
// and the last handshake_unref destroys it. The caller has to treat the handle as gone in both
// cases.
void handshake_free(handshake* hs) {
    if (!hs) {
        return;
    }
    if (hs->ref_count > 0) {
        hs->release_pending = 1;
        return;
    }
    log(hs, HS_LOG_TRACE, "(handshake) free(%p)", static_cast<void*>(hs));
    log(hs, HS_LOG_DEBUG, "(handshake) hs: %p free", static_cast<void*>(hs));
    destroy(hs);
}

const char* handshake_result_code_text(uint16_t code) {
    switch (code) {
        case HS_RESULT_SUCCESS:
            return "Success";
        case HS_RESULT_INVALID_HANDLE:
            return "Invalid handle";
        case HS_RESULT_VERSION:
            return "Version does not match";
        case HS_RESULT_AUTH_METHOD:
            return "Authentication methods not allowed";
        case HS_RESULT_CONFIGURE_METHOD:
            return "Unknown configure methods not allowed";
        case HS_RESULT_AUTH_FAILED:
            return "Authentication failed";
        case HS_RESULT_FORBIDDEN:
            return "Authentication failed - Forbidden";
        case HS_RESULT_NOT_FOUND:
            return "Authentication failed - Not Found";
        case HS_RESULT_BAD_PASSWORD:
            return "Authentication failed - Bad Password";
        case HS_RESULT_ENGAGED:
            return "Authentication failed - Engaged";
        case HS_RESULT_EXPIRATION:
            return "Authentication failed - Expiration";
        default:
            return "Unknown";
    }
}

// A null handle yields HS_RESULT_INVALID_HANDLE here, whereas handshake_result_text returns a null
// pointer for it.
uint16_t handshake_result_code(const handshake* hs) {
    return hs ? hs->result_code : static_cast<uint16_t>(HS_RESULT_INVALID_HANDLE);
}
const char* handshake_result_text(const handshake* hs) {
    return hs ? handshake_result_code_text(hs->result_code) : nullptr;
}
uint16_t handshake_terminate_cause(const handshake* hs) {
    return hs ? hs->terminate_cause : 0;
}
// Null when the peer sent no message. The handle owns the text, and the next terminate request
// frees it, so keep a copy if it is needed longer.
const char* handshake_terminate_message(const handshake* hs) {
    return hs ? hs->terminate_message : nullptr;
}
uint32_t handshake_heartbeat_interval(const handshake* hs) {
    return hs ? hs->heartbeat_interval : 0;
}
uint32_t handshake_heartbeat_maxtimes(const handshake* hs) {
    return hs ? hs->heartbeat_maxtimes : 0;
}

void handshake_set_heartbeat(handshake* hs, uint32_t interval, uint32_t maxtimes) {
    if (hs) {
        storeHeartbeat(hs, interval, maxtimes);
    }
}

// Returns what snprintf does: the length of the full text without its terminator. A result of size
// or more therefore means the text was cut. Version 0x01021200 gives "1.2.18" and the result 6.
int handshake_version_text(uint32_t version, char* buffer, size_t size) {
    if (!buffer || size == 0) {
        return -1;
    }
    return snprintf(buffer, size, "%u.%u.%u", version >> 24, (version >> 16) & 0xff, (version >> 8) & 0xff);
}

// Packs the numbers from the top byte down and leaves the lowest byte zero: 1, 2 and 18 give
// 0x01021200. Packed versions can be compared as plain integers, since major outweighs minor and
// minor outweighs patch.
uint32_t handshake_make_version(uint8_t major, uint8_t minor, uint8_t patch) {
    return static_cast<uint32_t>(major) << 24 | static_cast<uint32_t>(minor) << 16 |
           static_cast<uint32_t>(patch) << 8;
}

}  // extern "C"
