// Packet formats, framing and refusal of malformed input.

#include <gtest/gtest.h>

#include <string>

#include "tests/handshake/handshakePeer.h"

namespace {

using namespace hstest;

// Drives one end of the handshake at a time through Peer, feeding it bytes and comparing what it
// sends, which callbacks run, and the state and result it ends in. packet builds most of the
// input: its big-endian length counts the code, the identifier, itself and the payload but not the
// protocol byte, so an empty payload gives 0004. Client starts with its configure request sent,
// and acknowledge moves it on to authentication. Tables of packets use a new client for each row,
// because events, sent packets and state build up in it.
Bytes packet(uint8_t protocol, uint8_t code, uint8_t id, const Bytes& payload) {
    size_t length = payload.size() + 4;
    Bytes out = {protocol, code, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A client whose configure request is out, so the next packet is its answer.
struct Client : Peer {
    // The request is dropped from sent, so tests count just the packets that follow it.
    explicit Client(uint32_t authType = HS_AUTH_PAP, const char* name = "n", const char* secret = "s") {
        handshake_configure(hs, authType, name, secret);
        handshake_send_configure_request(hs, kPrefix.data(), kPrefix.size());
        sent.clear();
    }
    // Clearing sent also drops the login request that a PAP client sends on the acknowledgement;
    // tests that want to see it call input directly. Events are kept, so callers that compare the
    // whole list clear it themselves.
    void acknowledge(const Bytes& options = {}) {
        input(packet(1, 2, 0, options));
        sent.clear();
    }
};

// An option's length counts its type and length bytes, so the version option is 5 long and the
// CHAP option 4. The packet length is 4 + 5 + 4 = 13 (0D), and the four prefix bytes stand outside
// it.
TEST(HandshakeConfigure, GoldenRequestWithOnlyChap) {
    Peer p;
    ASSERT_EQ(handshake_configure(p.hs, HS_AUTH_CHAP_MD5, "user", "secret"), 0);
    ASSERT_EQ(handshake_send_configure_request(p.hs, kPrefix.data(), kPrefix.size()), 0);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0], hex("AEDBCB43 010100000D 0205010212 03040405"));
    EXPECT_EQ(p.sent[0].size(), 4u + 14u);
    EXPECT_EQ(handshake_get_state(p.hs), static_cast<uint32_t>(HS_CONFIGURING));
}

// The options go out in a fixed order that follows neither the setter calls nor the type numbers,
// with the authentication option last. Text options hold a length byte of their own: the game area
// has 15 characters, so its option length is 2 + 1 + 15 = 18 (12 in hex).
TEST(HandshakeConfigure, GoldenRequestWithEveryOptionInOrder) {
    Peer p;
    handshake_configure(p.hs, HS_AUTH_PAP, "user", "secret");
    handshake_set_mtu(p.hs, 1200);
    handshake_set_game_area_id(p.hs, 9);
    handshake_set_acce_area_id(p.hs, 0x0102);
    handshake_set_game_area(p.hs, "HK-AREA-0123456789");  // cut to 15
    handshake_set_tunnel_name(p.hs, "tn");
    handshake_set_product_line(p.hs, "pl");
    handshake_set_client_version(p.hs, "1.0");
    handshake_set_client_mode(p.hs, "vpn");
    handshake_set_acce_identifier(p.hs, "ai");
    handshake_set_shunt_identifier(p.hs, "si");
    ASSERT_EQ(handshake_send_configure_request(p.hs, nullptr, 0), 0);
    Bytes expected = cat({hex("010100"),       hex("0000"),  // length patched below
                          hex("070404B0"),     hex("0205010212"), hex("0A0600000009"),
                          hex("0F0600000102"), hex("08120F"),     text("HK-AREA-0123456"),
                          hex("100502"),       text("tn"),        hex("0B0502"),
                          text("pl"),          hex("0C0603"),     text("1.0"),
                          hex("110603"),       text("vpn"),       hex("0D0502"),
                          text("ai"),          hex("0E0502"),     text("si"),
                          hex("030303")});
    // The length leaves out the protocol byte: 79 bytes in all give 78. Just the low byte is
    // patched, which is enough while the packet stays under 256 bytes.
    expected[4] = static_cast<uint8_t>(expected.size() - 1);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0], expected);
}

TEST(HandshakeConfigure, MtuPrefixAndAuthOptionForms) {
    Peer p;
    handshake_configure(p.hs, HS_AUTH_CHAP_MD5, "u", "s");
    handshake_set_mtu(p.hs, 1200);
    handshake_send_configure_request(p.hs, kPrefix.data(), kPrefix.size());
    Bytes start = hex("AEDBCB43 0101000011 070404B0 0205010212");
    ASSERT_EQ(p.sent.size(), 1u);
    // Only the start is compared, which shows that the MTU option comes before the version and
    // that the length is 4 + 4 + 5 + 4 = 17 (11 in hex).
    EXPECT_TRUE(std::equal(start.begin(), start.end(), p.sent[0].begin()));

    struct Case {
        uint32_t type;
        Bytes auth;
    };
    for (const Case& c : {Case{HS_AUTH_NONE, hex("030302")}, Case{HS_AUTH_PAP, hex("030303")},
                          Case{HS_AUTH_PAP6, hex("030306")}, Case{HS_AUTH_CHAP_MD5, hex("03040405")}}) {
        Peer q;
        handshake_configure(q.hs, c.type, "u", "s");
        handshake_send_configure_request(q.hs, nullptr, 0);
        ASSERT_EQ(q.sent.size(), 1u);
        // The authentication option ends the request, so it is compared from the last byte
        // backwards, whatever comes before it.
        EXPECT_TRUE(std::equal(c.auth.rbegin(), c.auth.rend(), q.sent[0].rbegin())) << c.type;
    }

    Peer unconfigured;
    // Without handshake_configure the type is still 0, which is not a valid method, so the request
    // fails before anything is sent. HS_AUTH_NONE is a valid choice and has to be set like the
    // others.
    EXPECT_EQ(handshake_send_configure_request(unconfigured.hs, nullptr, 0), -1);
    EXPECT_TRUE(unconfigured.sent.empty());
    EXPECT_NE(unconfigured.allLogs().find("(handshake) configure request - invalid auth_type: 0"),
              std::string::npos);
    // An unknown type is refused, and so is PAP with neither name nor secret.
    EXPECT_EQ(handshake_configure(unconfigured.hs, 5, "u", "s"), -1);
    EXPECT_EQ(handshake_configure(unconfigured.hs, HS_AUTH_PAP, nullptr, nullptr), -1);
}

TEST(HandshakeConfigure, SettersCutAndClamp) {
    Peer p;
    // Values from 121 to 1200 are kept. Those outside become 1200 and not the nearest bound, so
    // 120 turns into 1200.
    for (auto [given, stored] :
         {std::pair{120u, 1200}, std::pair{1201u, 1200}, std::pair{121u, 121}, std::pair{1200u, 1200}}) {
        handshake_set_mtu(p.hs, given);
        EXPECT_EQ(handshake_get_mtu(p.hs), stored) << given;
    }
    handshake_set_acce_area_id(p.hs, 5);
    handshake_set_acce_area_id(p.hs, 0);  // zero is ignored
    EXPECT_EQ(handshake_get_acce_area_id(p.hs), 5u);

    Peer q;
    handshake_configure(q.hs, HS_AUTH_PAP, "u", "s");
    handshake_set_mtu(q.hs, 0);  // out of range: 1200
    std::string longName(300, 'T');
    handshake_set_tunnel_name(q.hs, longName.c_str());
    // The setter keeps 253 characters but the request carries 252: the one-byte option length also
    // counts the type, the length and the text's own length byte, and 252 + 3 = 255 is its limit.
    EXPECT_EQ(std::string(handshake_get_tunnel_name(q.hs)).size(), 253u);
    handshake_send_configure_request(q.hs, nullptr, 0);
    ASSERT_EQ(q.sent.size(), 1u);
    const Bytes& req = q.sent[0];
    // After the header, mtu 1200 and the version: the tunnel name of 252 bytes, option length 255.
    ASSERT_GT(req.size(), 14u + 255u);
    EXPECT_EQ(req[14], 16);
    EXPECT_EQ(req[15], 255);
    EXPECT_EQ(req[16], 252);
}

TEST(HandshakeConfigure, AckOptionsReachTheCallbacks) {
    Client c;
    // Numbers are big-endian: 0BB8 is port 3000, 14E9 is 5353. The DNS name has 11 characters, so
    // its option is 2 + 1 + 11 = 14 (0E) long.
    c.acknowledge(cat({hex("0406 0BB8 0BB9"), hex("0506 0004 0005"), hex("0606 0014 0004"), hex("1204 14E9"),
                       hex("090E0B"), text("dns.example"), hex("0205010212")}));
    EXPECT_EQ(c.dataPorts, (std::pair<uint16_t, uint16_t>{3000, 3001}));
    EXPECT_EQ(c.connectionCounts, (std::pair<uint16_t, uint16_t>{4, 5}));
    EXPECT_EQ(handshake_heartbeat_interval(c.hs), 20u);
    EXPECT_EQ(handshake_heartbeat_maxtimes(c.hs), 4u);
    EXPECT_EQ(c.dnsMasqPort, 5353);
    EXPECT_EQ(c.gameAreaDns, "dns.example");
    EXPECT_EQ(handshake_get_state(c.hs), static_cast<uint32_t>(HS_AUTHENTICATING));

    Client shortBeat;
    // The two heartbeat values stand or fall together: the interval of 4 is too short, so the
    // count of 9 sent with it is dropped too.
    shortBeat.acknowledge(hex("0606 0004 0009"));  // interval below 5: kept 15, 3
    EXPECT_EQ(handshake_heartbeat_interval(shortBeat.hs), 15u);
    EXPECT_EQ(handshake_heartbeat_maxtimes(shortBeat.hs), 3u);
}

// Code 3 is a nak and code 4 a reject; both report auth_failed. In the third row the MTU option
// follows the version option and decides the result. In the fourth, the zero-length entry after
// the authentication option leaves that option's result in place.
TEST(HandshakeConfigure, NakAndRejectGiveTheResultOfTheLastOption) {
    struct Case {
        uint8_t code;
        Bytes options;
        uint16_t result;
    };
    for (const Case& c :
         {Case{3, hex("0205020000"), HS_RESULT_VERSION}, Case{4, hex("030305"), HS_RESULT_AUTH_METHOD},
          Case{4, hex("0205010212 0704 04B0"), HS_RESULT_CONFIGURE_METHOD},
          Case{3, hex("030305 0000"), HS_RESULT_AUTH_METHOD}}) {
        Client client;
        client.input(packet(1, c.code, 0, c.options));
        EXPECT_EQ(handshake_result_code(client.hs), c.result);
        EXPECT_EQ(client.count("auth_failed"), 1u);
        // A refused configure request ends in HS_OPENED, while a failed login ends in HS_INIT, so
        // HS_OPENED alone is no sign of success.
        EXPECT_EQ(handshake_get_state(client.hs), static_cast<uint32_t>(HS_OPENED));
    }
}

TEST(HandshakeResult, Texts) {
    struct Case {
        uint16_t code;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "Success"}, Case{1, "Invalid handle"}, Case{2, "Version does not match"},
          Case{3, "Authentication methods not allowed"}, Case{4, "Unknown configure methods not allowed"},
          Case{0xEA00, "Authentication failed"}, Case{0xEA01, "Authentication failed - Forbidden"},
          Case{0xEA02, "Authentication failed - Not Found"},
          Case{0xEA03, "Authentication failed - Bad Password"},
          Case{0xEA04, "Authentication failed - Engaged"}, Case{0xEA05, "Authentication failed - Expiration"},
          Case{77, "Unknown"}}) {
        EXPECT_STREQ(handshake_result_code_text(c.code), c.text);
    }
    // A null handle gives code 1, the one whose text is "Invalid handle", but its own text is null
    // and not that string.
    EXPECT_EQ(handshake_result_code(nullptr), 1);
    EXPECT_EQ(handshake_result_text(nullptr), nullptr);
    char buf[16];
    handshake_version_text(handshake_make_version(1, 2, 18), buf, sizeof buf);
    EXPECT_STREQ(buf, "1.2.18");
}

TEST(HandshakeContext, CreationAndLogLevel) {
    auto send = &Peer::onSend;
    auto ev = &Peer::onAuthSuccess;
    auto tok = &Peer::onSessionToken;
    // Creation fails without the send callback, and the next call shows the same for the session
    // token callback.
    EXPECT_EQ(handshake_ctx_create(nullptr, nullptr, ev, ev, ev, tok, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(handshake_ctx_create(send, nullptr, ev, ev, ev, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
              nullptr);

    struct Case {
        bool asText;
        int64_t value;
        uint32_t level;
        bool warned;
    };
    // Levels 16 and 1 are taken as given, while 3 is replaced by 8 with a warning. The text option
    // is accepted when added but does not set the level, which stays at 8 with no warning.
    for (const Case& c : {Case{false, 16, 16, false}, Case{false, 1, 1, false}, Case{false, 3, 8, true},
                          Case{true, 2, 8, false}}) {
        handshake_ctx* ctx = handshake_ctx_create(send, &Peer::onLog, ev, ev, ev, tok, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        // The log list is shared by all contexts, so a warning from an earlier row would otherwise
        // count for this one.
        Peer::contextLogs().clear();
        if (c.asText) {
            EXPECT_EQ(handshake_ctx_add_string_option(ctx, "log_level", "2"), 0);
        } else {
            EXPECT_EQ(handshake_ctx_add_int_option(ctx, "log_level", c.value), 0);
        }
        EXPECT_EQ(handshake_ctx_add_int_option(ctx, "log_level", 4), -1);  // names are unique
        EXPECT_EQ(handshake_ctx_init(ctx), 0);
        EXPECT_EQ(handshake_ctx_log_level(ctx), c.level);
        bool warned = false;
        for (auto& [level, line] : Peer::contextLogs()) {
            warned |=
                line.find("(handshake) invalid log_level: 3. set log_level = WARN") != std::string::npos;
        }
        EXPECT_EQ(warned, c.warned);
        handshake_ctx_free(ctx);
    }
}

TEST(HandshakeInput, FramingAcrossReads) {
    Client c;
    // The header takes five bytes, and the fourth is just the high half of the length, so the
    // packet cannot be sized until the fifth arrives.
    EXPECT_EQ(c.input(hex("01070000")), 0);  // four bytes: nothing yet
    EXPECT_TRUE(c.events.empty());
    EXPECT_EQ(c.input(hex("04")), 0);
    EXPECT_EQ(c.count("heartbeat"), 1u);

    // Two packets in one read, the second of them cut: the first is handled,
    // the second waits for its tail.
    Bytes ack = packet(1, 2, 0, cat({hex("0406 0BB8 0BB9"), Bytes(100, 0x07)}));
    ack[ack.size() - 100] = 0x13;  // unknown option type 19 of length 100 filling the tail
    ack[ack.size() - 99] = 100;
    Bytes beat = hex("0108 0900 04");
    Bytes both = cat({ack, Bytes(beat.begin(), beat.begin() + 3)});
    Client d;
    // The first three bytes of the heartbeat must be kept after the acknowledgement is used up, or
    // the last two would be read as the start of a new packet.
    EXPECT_EQ(d.input(both), 0);
    EXPECT_EQ(d.dataPorts.first, 3000);
    EXPECT_EQ(d.count("heartbeat"), 0u);
    EXPECT_EQ(d.input(Bytes(beat.begin() + 3, beat.end())), 0);
    EXPECT_EQ(d.count("heartbeat"), 1u);
}

// Each heartbeat request is 5 bytes, so 1000 of them make 5000. Input has to work through the read
// in parts, answering every request and losing none where one part ends and the next begins.
TEST(HandshakeInput, MoreBytesThanTheBufferInOneRead) {
    Client c;
    Bytes many;
    for (int i = 0; i < 1000; ++i) {
        Bytes b = packet(1, 7, static_cast<uint8_t>(i), {});
        many.insert(many.end(), b.begin(), b.end());
    }
    ASSERT_GT(many.size(), static_cast<size_t>(HS_BUFFER_SIZE));
    EXPECT_EQ(c.input(many), 0);
    EXPECT_EQ(c.count("heartbeat"), 1000u);
    EXPECT_EQ(c.sent.size(), 1000u);
}

// Each case feeds one packet to a client whose configure request is out (or,
// with ack, already acknowledged) and checks what it did.
TEST(HandshakeInput, MalformedAndTruncatedPacketsTable) {
    struct Case {
        const char* name;
        bool ack;  // configure ack first (state 2)
        Bytes bytes;
        int result;
        std::vector<std::string> events;
        size_t sent;
    };
    // The result is -1 when the protocol does not fit the state or the length cannot be right; a
    // well-framed packet with bad contents gives 0. Broken options are mostly dropped without an
    // event: 0420 claims 32 bytes where 4 are left. Session tokens of 2 or 3 bytes give
    // auth_failed. In the list with the 2-byte one, the good tunnel token before it is not
    // reported either, so nothing is handed out until the list is accepted.
    const Case cases[] = {
        {"protocol 2 in state 1", false, packet(2, 2, 0, hex("0401020304")), -1, {}, 0},
        {"length below the header", false, hex("0107000003"), -1, {}, 0},
        {"length beyond the input buffer", false, hex("010200FFFF 0406"), -1, {}, 0},
        {"unknown control code", false, packet(1, 12, 0, {}), 0, {}, 0},
        {"ack option longer than the packet", false, packet(1, 2, 0, hex("0420 0BB8")), 0, {}, 0},
        {"ack option of length 1", false, packet(1, 2, 0, hex("0401 0406 0BB8 0BB9")), 0, {}, 0},
        {"ack ports of wrong length", false, packet(1, 2, 0, hex("0405 0BB8 0B")), 0, {}, 0},
        {"ack dns text longer than its option", false, packet(1, 2, 0, hex("0905 09 6162")), 0, {}, 0},
        {"pap success data past the packet", true, packet(3, 2, 0, hex("10 04030201")), 0, {}, 0},
        {"pap success token of 3 bytes", true, packet(3, 2, 0, hex("03 040302")), 0, {"auth_failed"}, 0},
        {"pap success v2 without result", true, packet(3, 4, 0, hex("00")), 0, {}, 0},
        {"token list entry past the data", true, packet(3, 6, 0, hex("0000 04 0209 0403")), 0, {}, 0},
        {"token list with a 2-byte session token",
         true,
         packet(3, 6, 0, hex("0000 0A 0304 41424344 0202 0403")),
         0,
         {"auth_failed"},
         0},
        {"token list data length past the packet",
         true,
         packet(3, 6, 0, hex("0000 40 0206 04030201")),
         0,
         {},
         0},
        {"failure v2 message past the packet", true, packet(3, 5, 0, hex("EA03 30 41")), 0, {}, 0},
        {"chap challenge value past the packet", true, packet(4, 1, 9, hex("20 0102")), 0, {}, 0},
        {"chap success v1 short token", true, packet(4, 3, 0, hex("0403")), 0, {"auth_failed"}, 0},
        {"pap request is not ours to answer", true, packet(3, 1, 0, hex("01 41 01 42")), 0, {}, 0},
        {"unknown protocol in state 2", true, packet(5, 1, 0, {}), -1, {}, 0},
        {"terminate message past the packet", false, packet(1, 5, 3, hex("0001 0050 41")), 0, {"offline"}, 1},
        {"terminate too short for a cause", false, packet(1, 5, 3, hex("00")), 0, {"offline"}, 1},
        {"reconnect request option past the packet",
         false,
         packet(1, 9, 0, hex("0106 0102 0210 41")),
         0,
         {"reconnect_nak"},
         1},
        {"reconnect request zero option length",
         false,
         packet(1, 9, 0, hex("0000")),
         0,
         {"reconnect_nak"},
         1},
    };
    for (const Case& c : cases) {
        Client client(HS_AUTH_CHAP_MD5);  // after an ack the peer speaks next
        if (c.ack) {
            client.acknowledge();
            client.events.clear();
        }
        EXPECT_EQ(client.input(c.bytes), c.result) << c.name;
        EXPECT_EQ(client.events, c.events) << c.name;
        EXPECT_EQ(client.sent.size(), c.sent) << c.name;
        // No row may leave part of its data behind, even where the packet began well: token, ports
        // and DNS name must all still be unset.
        EXPECT_EQ(client.sessionToken.size(), 0u) << c.name;
        EXPECT_EQ(client.dataPorts.first, 0) << c.name;
        EXPECT_TRUE(client.gameAreaDns.empty()) << c.name;
    }
}

TEST(HandshakeInput, TerminateCauses) {
    struct Case {
        Bytes payload;
        uint16_t cause;
        const char* message;
    };
    // The payload is a 16-bit cause, a 16-bit message length and the message. The unknown cause 9
    // is stored as 0, and a message of length 0 reads back as null, not as an empty string.
    for (const Case& c :
         {Case{cat({hex("0005 0006"), text("reauth")}), 5, "reauth"}, Case{hex("0001 0000"), 1, nullptr},
          Case{hex("0009 0000"), 0, nullptr}, Case{hex("0006 0000"), 6, nullptr}}) {
        Client client;
        EXPECT_EQ(client.input(packet(1, 5, 0x33, c.payload)), 0);
        EXPECT_EQ(handshake_terminate_cause(client.hs), c.cause);
        if (c.message) {
            EXPECT_STREQ(handshake_terminate_message(client.hs), c.message);
        } else {
            EXPECT_EQ(handshake_terminate_message(client.hs), nullptr);
        }
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(client.sent[0], hex("0106330004"));  // acknowledged with the request's identifier
        EXPECT_EQ(client.events, std::vector<std::string>{"offline"});
        EXPECT_EQ(handshake_get_state(client.hs), static_cast<uint32_t>(HS_OPENED));
    }

    Peer sender;
    handshake_send_terminate_request(sender.hs, 4, "bye");
    ASSERT_EQ(sender.sent.size(), 1u);
    Bytes t = sender.sent[0];
    EXPECT_EQ(Bytes(t.begin(), t.begin() + 2), hex("0105"));
    // Byte 2, the identifier, is skipped. The length is 4 + 2 + 2 + 3 = 11 (000B).
    EXPECT_EQ(Bytes(t.begin() + 3, t.end()), cat({hex("000B 0004 0003"), text("bye")}));
}

TEST(HandshakeInput, StopDropsCompletePacketsAndOtherStatesRefuse) {
    Client c;
    handshake_stop(c.hs);
    // Once stopped, the client takes all of this and returns 0, even for the protocol 2 packet
    // that would give -1 in this state without the stop. The two bytes at the end are an
    // unfinished packet.
    EXPECT_EQ(c.input(cat({packet(1, 7, 1, {}), packet(2, 2, 0, hex("0441424344")), hex("0107")})), 0);
    EXPECT_TRUE(c.events.empty());
    EXPECT_TRUE(c.sent.empty());

    Client heartbeatBeforeAuth;  // state 1: a heartbeat is answered and reported
    EXPECT_EQ(heartbeatBeforeAuth.input(packet(1, 7, 1, {})), 0);
    EXPECT_EQ(heartbeatBeforeAuth.count("heartbeat"), 1u);
    ASSERT_EQ(heartbeatBeforeAuth.sent.size(), 1u);
    // Code 7 asks for a heartbeat and code 8 answers it; the rest of the answer is not compared.
    EXPECT_EQ(Bytes(heartbeatBeforeAuth.sent[0].begin(), heartbeatBeforeAuth.sent[0].begin() + 2),
              hex("0108"));

    EXPECT_EQ(handshark_input(nullptr, nullptr, 0), -1);
}

// Name and secret each follow a length byte, so the length is 4 + 2 + 2 = 8. HS_AUTH_PAP6 sends
// the same body and changes just the protocol number, from 3 to 6.
TEST(HandshakeAuth, PapRequestGoldenBytes) {
    Client c(HS_AUTH_PAP, "n", "s");
    c.input(packet(1, 2, 0, {}));
    ASSERT_EQ(c.sent.size(), 1u);
    EXPECT_EQ(c.sent[0], hex("0301000008 016E 0173"));

    Client six(HS_AUTH_PAP6, "n", "s");
    six.input(packet(1, 2, 0, {}));
    ASSERT_EQ(six.sent.size(), 1u);
    EXPECT_EQ(six.sent[0], hex("0601000008 016E 0173"));
}

TEST(HandshakeAuth, ChapResponseIsTheDigestOfIdentifierSecretAndValue) {
    Client c(HS_AUTH_CHAP_MD5, "player", "chap-secret");
    c.acknowledge();
    EXPECT_TRUE(c.sent.empty());  // CHAP: the peer speaks next
    Bytes value = hex("000102030405060708090A0B0C0D0E0F");
    c.input(packet(4, 1, 0x2A, cat({hex("10"), value, text("relay")})));
    ASSERT_EQ(c.sent.size(), 1u);
    const Bytes& r = c.sent[0];
    // The digest covers the challenge's identifier, the secret and the 16-byte value in that
    // order; the peer's name "relay" after the value stays out of it. The response length is 4 + 1
    // + 16 + 6 = 27 (001B).
    auto digest = md5(cat({hex("2A"), text("chap-secret"), value}));
    EXPECT_EQ(
        r, cat({hex("04022A"), hex("001B"), hex("10"), Bytes(digest.begin(), digest.end()), text("player")}));
}

TEST(HandshakeAuth, SuccessAndFailureForms) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> events;
        Bytes session;
        uint16_t result;
    };
    const Bytes token = hex("0403020141424344");
    // In v1 the PAP token follows a length byte, while the CHAP token fills the rest of the
    // packet. The v2 form puts a 16-bit result first, and v3 carries a list after it. A list
    // entry's length counts its value alone, unlike an option's: 0304 and four bytes, then 0208
    // and eight, make 6 + 10 = 16 (10 in hex). Unknown and empty entries are skipped. A v1 failure
    // carries no code and gives the general 0xEA00.
    const Case cases[] = {
        {"pap v1", packet(3, 2, 0, cat({hex("08"), token})), {"session_token", "auth_success"}, token, 0},
        {"pap v2",
         packet(3, 4, 0, cat({hex("0000 08"), token})),
         {"session_token", "auth_success"},
         token,
         0},
        {"pap v3 tunnel first",
         packet(3, 6, 0, cat({hex("0000 10 0304"), text("TTTT"), hex("0208"), token})),
         {"tunnel_token", "session_token", "auth_success"},
         token,
         0},
        {"v3 unknown entry and empty entry",
         packet(6, 6, 0, cat({hex("0000 10 0900 0702 AAAA 0208"), token})),
         {"session_token", "auth_success"},
         token,
         0},
        {"chap v1", packet(4, 3, 0, token), {"session_token", "auth_success"}, token, 0},
        {"chap v3",
         packet(4, 7, 0, cat({hex("0000 0A 0208"), token})),
         {"session_token", "auth_success"},
         token,
         0},
        {"pap failure v1", packet(3, 3, 0, cat({hex("03"), text("bad")})), {"auth_failed"}, {}, 0xEA00},
        {"pap failure v2", packet(3, 5, 0, cat({hex("EA03 03"), text("bad")})), {"auth_failed"}, {}, 0xEA03},
        {"chap failure v1", packet(4, 4, 0, text("no")), {"auth_failed"}, {}, 0xEA00},
        {"chap failure v2 engaged", packet(4, 6, 0, hex("EA04 00")), {"auth_failed"}, {}, 0xEA04},
        {"none success v2",
         packet(2, 4, 0, cat({hex("0000 08"), token})),
         {"session_token", "auth_success"},
         token,
         0},
    };
    for (const Case& c : cases) {
        // Every row uses a PAP client, yet success packets of protocols 2, 4 and 6 are accepted as
        // well: the answer's protocol is not held to the method that was configured.
        Client client;
        client.acknowledge();
        client.events.clear();
        EXPECT_EQ(client.input(c.bytes), 0) << c.name;
        // The order matters: tokens are reported before auth_success, so they are already there
        // when that callback runs.
        EXPECT_EQ(client.events, c.events) << c.name;
        EXPECT_EQ(client.sessionToken, c.session) << c.name;
        EXPECT_EQ(handshake_result_code(client.hs), c.result) << c.name;
        bool ok = c.result == 0;
        EXPECT_EQ(handshake_get_state(client.hs), static_cast<uint32_t>(ok ? HS_OPENED : HS_INIT)) << c.name;
        EXPECT_EQ(handshake_is_authenticated(client.hs), ok ? 1 : 0) << c.name;
    }
}

TEST(HandshakeReconnect, GoldenRequestAndAnswers) {
    Peer p;
    const Bytes session = cat({hex("04030201"), text("SESSIONTOKEN")});
    // The id is the session token's first four bytes read little-endian.
    uint32_t id = session[0] | session[1] << 8 | session[2] << 16 | static_cast<uint32_t>(session[3]) << 24;
    handshake_recover(p.hs);
    ASSERT_EQ(
        handshake_send_reconnect_request(p.hs, kPrefix.data(), kPrefix.size(), id, session.data() + 4, 12),
        0);
    ASSERT_EQ(p.sent.size(), 1u);
    // The id, read as 0x01020304, goes out big-endian, so its bytes are the reverse of those in
    // the token. The length is 4 + 6 + 14 = 24 (18 in hex).
    EXPECT_EQ(p.sent[0], cat({kPrefix, hex("0109000018 0106 01020304 020E"), text("SESSIONTOKEN")}));
    EXPECT_EQ(handshake_get_state(p.hs), static_cast<uint32_t>(HS_HANGUP));
    // A token of 254 bytes would need an option length of 256, more than one byte holds. The
    // session here has just 16 bytes, so the refusal must come before the token is read.
    EXPECT_EQ(handshake_send_reconnect_request(p.hs, nullptr, 0, id, session.data(), 254), -1);

    p.input(hex("010A000004"));
    EXPECT_EQ(p.events, std::vector<std::string>{"reconnect_ack"});
    EXPECT_EQ(handshake_get_state(p.hs), static_cast<uint32_t>(HS_OPENED));
    // A refusal that arrives after the acknowledgement is still reported.
    p.input(hex("010B000004"));
    EXPECT_EQ(p.count("reconnect_nak"), 1u);

    // The engine registers no reconnect_check: a request reaching it is refused.
    Peer engine;
    // The refusal is both sent to the other end and reported here as reconnect_nak, the same event
    // that a received refusal gives.
    engine.input(cat({hex("0109000018 0106 01020304 020E"), text("SESSIONTOKEN")}));
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_EQ(Bytes(engine.sent[0].begin(), engine.sent[0].begin() + 2), hex("010B"));
    EXPECT_EQ(engine.events, std::vector<std::string>{"reconnect_nak"});
}

}  // namespace
