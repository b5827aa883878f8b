// The state machine run in memory between our requesting and answering ends.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/handshake/handshakePeer.h"

namespace {

using namespace hstest;

const char* resolveArea(handshake*, const char* area, void*) {
    // Compares the text, not the pointers. The answer is a string literal, so it stays valid after
    // the return, and null stands for an area without a resolver.
    return std::string(area) == "HK" ? "hk.dns" : nullptr;
}

struct Pair {
    Pair(uint32_t authType, uint8_t successVersion = 3, uint8_t failureVersion = 2) {
        // Has to come first: makeServer replaces server.ctx, and the offers below would otherwise
        // be set on the context it frees.
        server.makeServer(successVersion, failureVersion);
        handshake_ctx_set_offered_data_ports(server.ctx, 3000, 3001);
        handshake_ctx_set_offered_connection_counts(server.ctx, 8, 9);
        handshake_ctx_set_offered_dns_masq_port(server.ctx, 5353);
        handshake_ctx_set_game_area_resolver(server.ctx, &resolveArea);
        handshake_set_heartbeat(server.hs, 20, 4);
        // Uses the server's own account, so a Pair logs in successfully by default. Tests that
        // want a refusal call handshake_configure again before login.
        handshake_configure(client.hs, authType, server.account.c_str(), server.password.c_str());
        handshake_set_mtu(client.hs, 1400);
        handshake_set_game_area(client.hs, "HK");
        handshake_set_client_mode(client.hs, "vpn");
    }
    void login(size_t chunk = 0) {
        // A failing ASSERT here returns from login alone; the calling test carries on and fails at
        // its own checks. The prefix sent here is removed again by pump.
        ASSERT_EQ(handshake_send_configure_request(client.hs, kPrefix.data(), kPrefix.size()), 0);
        pump(client, server, chunk);
    }
    Peer client;
    Peer server;
};

const char* authName(uint32_t type) {
    switch (type) {
        case HS_AUTH_NONE:
            return "none";
        case HS_AUTH_PAP:
            return "pap";
        case HS_AUTH_PAP6:
            return "pap6";
        // Stands for HS_AUTH_CHAP_MD5, and a new auth kind without a case of its own would be
        // labelled the same way.
        default:
            return "chap-md5";
    }
}

// Runs 4 auth kinds with 3 success forms, 12 logins in all, each on a fresh Pair so that no state
// leaks from one to the next.
TEST(HandshakeSession, LoginForEveryAuthKindAndSuccessForm) {
    for (uint32_t auth : {HS_AUTH_NONE, HS_AUTH_PAP, HS_AUTH_PAP6, HS_AUTH_CHAP_MD5}) {
        for (uint8_t version : {1, 2, 3}) {
            SCOPED_TRACE(std::string(authName(auth)) + " v" + std::to_string(version));
            Pair p(auth, version);
            p.login();
            std::vector<std::string> expected = {"session_token", "auth_success"};
            // Forms 1 and 2 bring no tunnel token. In form 3 its event belongs between the other
            // two, hence the insert at index 1: session_token, tunnel_token, auth_success.
            if (version == 3) {
                expected.insert(expected.begin() + 1, "tunnel_token");
            }
            EXPECT_EQ(p.client.events, expected);
            EXPECT_EQ(p.client.sessionToken, p.server.issueSession);
            EXPECT_EQ(p.client.tunnelToken, version == 3 ? p.server.issueTunnel : Bytes{});
            EXPECT_EQ(handshake_get_state(p.client.hs), static_cast<uint32_t>(HS_OPENED));
            EXPECT_EQ(handshake_is_authenticated(p.client.hs), 1);
            EXPECT_EQ(handshake_result_code(p.client.hs), 0);
            EXPECT_EQ(p.server.loginResults, std::vector<uint16_t>{0});
            // The CHAP path does not call onCheckPassword, so checkedType keeps its initial 0.
            EXPECT_EQ(p.server.checkedType, auth == HS_AUTH_CHAP_MD5 ? 0u : auth);
            EXPECT_EQ(handshake_get_state(p.server.hs), static_cast<uint32_t>(HS_OPENED));

            // The configure exchange both ways.
            EXPECT_EQ(p.client.dataPorts, (std::pair<uint16_t, uint16_t>{3000, 3001}));
            EXPECT_EQ(p.client.connectionCounts, (std::pair<uint16_t, uint16_t>{8, 9}));
            EXPECT_EQ(p.client.dnsMasqPort, 5353);
            EXPECT_EQ(p.client.gameAreaDns, "hk.dns");
            EXPECT_EQ(handshake_heartbeat_interval(p.client.hs), 20u);
            EXPECT_EQ(handshake_heartbeat_maxtimes(p.client.hs), 4u);
            EXPECT_EQ(handshake_get_auth_type(p.server.hs), auth);
            // Not the 1400 that Pair sets on the client: the answering end is expected to read
            // 1200.
            EXPECT_EQ(handshake_get_mtu(p.server.hs), 1200);
            EXPECT_STREQ(handshake_get_game_area(p.server.hs), "HK");
            EXPECT_STREQ(handshake_get_client_mode(p.server.hs), "vpn");
            EXPECT_EQ(handshake_peer_version(p.server.hs), handshake_make_version(1, 2, 18));
        }
    }
}

// Each row fails for one reason, and the client must see the right code, fall back to HS_INIT and
// hold no session token. With failure form 1 the client gets the general HS_RESULT_AUTH_FAILED;
// form 2 delivers the precise reason.
TEST(HandshakeSession, RefusedLogins) {
    struct Case {
        const char* name;
        uint32_t auth;
        uint8_t failureVersion;
        std::string account;
        std::string password;
        // Matters to the HS_AUTH_NONE rows, which have no credentials to get wrong; the other rows
        // leave it at 0.
        uint16_t refuseNone;
        // The code as the client reads it, after the failure form has had its effect.
        uint16_t result;
    };
    const std::string account = "player@example", password = "Pa55-word-of-player";
    const Case cases[] = {
        {"pap bad password v1", HS_AUTH_PAP, 1, account, "wrong", 0, HS_RESULT_AUTH_FAILED},
        {"pap bad password v2", HS_AUTH_PAP, 2, account, "wrong", 0, HS_RESULT_BAD_PASSWORD},
        {"pap6 unknown name", HS_AUTH_PAP6, 2, "nobody", password, 0, HS_RESULT_NOT_FOUND},
        {"chap bad password v2", HS_AUTH_CHAP_MD5, 2, account, "wrong", 0, HS_RESULT_BAD_PASSWORD},
        {"chap bad password v1", HS_AUTH_CHAP_MD5, 1, account, "wrong", 0, HS_RESULT_AUTH_FAILED},
        {"chap unknown name", HS_AUTH_CHAP_MD5, 2, "nobody", password, 0, HS_RESULT_NOT_FOUND},
        {"none forbidden", HS_AUTH_NONE, 2, account, password, HS_RESULT_FORBIDDEN, HS_RESULT_FORBIDDEN},
        {"none expired", HS_AUTH_NONE, 2, account, password, HS_RESULT_EXPIRATION, HS_RESULT_EXPIRATION},
    };
    for (const Case& c : cases) {
        Pair p(c.auth, 3, c.failureVersion);
        p.server.refuseNone = c.refuseNone;
        // Replaces the good credentials that Pair configured, and must run before login sends the
        // request.
        handshake_configure(p.client.hs, c.auth, c.account.c_str(), c.password.c_str());
        p.login();
        EXPECT_EQ(p.client.events, std::vector<std::string>{"auth_failed"}) << c.name;
        EXPECT_EQ(handshake_result_code(p.client.hs), c.result) << c.name;
        EXPECT_EQ(handshake_get_state(p.client.hs), static_cast<uint32_t>(HS_INIT)) << c.name;
        EXPECT_TRUE(p.client.sessionToken.empty()) << c.name;
        ASSERT_EQ(p.server.loginResults.size(), 1u) << c.name;
        // Checked just for being a failure, since c.result describes the client's view and can be
        // the general code.
        EXPECT_NE(p.server.loginResults[0], 0) << c.name;
    }
    Pair p(HS_AUTH_PAP, 3, 2);
    handshake_configure(p.client.hs, HS_AUTH_PAP, account.c_str(), "wrong");
    p.login();
    EXPECT_STREQ(handshake_result_text(p.client.hs), "Authentication failed - Bad Password");
}

// Feeds raw requests to a bare server and compares its answer byte for byte, then plays that
// answer to a separate client to see which result it draws. The answer carries back the offending
// option alone: in the first row 0205020000 returns, while the options around it do not.
TEST(HandshakeSession, AnsweringEndNaksVersionAndRejectsAuth) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes answer;
        uint16_t clientResult;
    };
    // When editing a row, keep the last two of the five leading bytes in step: they count
    // everything after the first byte. The "minor 3" request has 13 bytes, so it says 000C, which
    // is 12.
    const Case cases[] = {
        {"version 2.0", hex("0101000010 070404B0 0205020000 030302"), hex("0103000009 0205020000"),
         HS_RESULT_VERSION},
        {"minor 3", hex("010100000C 0205010300 030303"), hex("0103000009 0205010300"), HS_RESULT_VERSION},
        {"eap", hex("010100000C 0205010212 030305"), hex("0104000007 030305"), HS_RESULT_AUTH_METHOD},
        {"chap with another digest", hex("010100000D 0205010212 03040406"), hex("0104000008 03040406"),
         HS_RESULT_AUTH_METHOD},
    };
    for (const Case& c : cases) {
        Peer server;
        server.makeServer(3, 2);
        EXPECT_EQ(server.input(c.request), 0) << c.name;
        ASSERT_EQ(server.sent.size(), 1u) << c.name;
        EXPECT_EQ(server.sent[0], c.answer) << c.name;
        // Refusing a request still leaves the answering end in HS_OPENED.
        EXPECT_EQ(handshake_get_state(server.hs), static_cast<uint32_t>(HS_OPENED)) << c.name;

        Peer client;
        // The credentials are placeholders, as the exchange ends before any login. The client
        // sends its own request first so that it is waiting for an answer when the server's bytes
        // arrive.
        handshake_configure(client.hs, HS_AUTH_PAP, "u", "s");
        handshake_send_configure_request(client.hs, nullptr, 0);
        client.input(server.sent[0]);
        EXPECT_EQ(handshake_result_code(client.hs), c.clientResult) << c.name;
        EXPECT_EQ(client.events, std::vector<std::string>{"auth_failed"}) << c.name;
    }

    // Unknown options are echoed in the acknowledgment, then the offers follow.
    Peer server;
    // No offers are set on this server, so the tail of the acknowledgment shows what it offers by
    // default.
    server.makeServer(3, 2);
    server.input(hex("010100000F 0205010212 1303AB 030302"));
    ASSERT_GE(server.sent.size(), 1u);
    Bytes ack = server.sent[0];
    // The 11 option bytes of the request come back unchanged and in order, followed by 12 bytes of
    // offers. With the 5 leading bytes that makes 28, and the length field says 001B, which is 27,
    // because it leaves out the first byte.
    Bytes expectedStart = hex("010200001B 0205010212 1303AB 030302 0406 0822 0822 0606 000F 0003");
    EXPECT_EQ(ack, expectedStart);
}

// One-byte reads split every field of every message, so the login can succeed only if both ends
// keep partial input between calls.
TEST(HandshakeSession, LoginOverASlowLinkTakesAsManyReadsAsItNeeds) {
    for (uint32_t auth : {HS_AUTH_PAP, HS_AUTH_CHAP_MD5}) {
        Pair p(auth);
        p.login(1);  // every byte in a read of its own
        EXPECT_EQ(p.client.count("auth_success"), 1u) << authName(auth);
        EXPECT_EQ(p.client.sessionToken, p.server.issueSession) << authName(auth);
        EXPECT_EQ(p.client.tunnelToken, p.server.issueTunnel) << authName(auth);
    }
}

TEST(HandshakeSession, HeartbeatsBothWays) {
    Pair p(HS_AUTH_CHAP_MD5);
    p.login();
    // Drops the login events, so the exact comparison further down sees the heartbeat alone.
    p.client.events.clear();
    ASSERT_EQ(handshake_send_heartbeat(p.client.hs), 0);
    ASSERT_EQ(p.client.sent.size(), 1u);
    // Refers into sent, which pump empties, so beat must not be used after the pump call below.
    const Bytes& beat = p.client.sent[0];
    ASSERT_EQ(beat.size(), 5u);
    // The third byte, at index 2, is skipped on purpose by these two checks, so its value is not
    // pinned.
    EXPECT_EQ(Bytes(beat.begin(), beat.begin() + 2), hex("0107"));
    EXPECT_EQ(Bytes(beat.begin() + 3, beat.end()), hex("0004"));
    pump(p.client, p.server);
    EXPECT_EQ(p.server.count("heartbeat"), 1u);
    // The client sent one beat and receives one, which is the server's answer to it.
    EXPECT_EQ(p.client.events, std::vector<std::string>{"heartbeat"});

    handshake_send_heartbeat(p.server.hs);
    pump(p.client, p.server);
    // The server's beat is the client's second, and the client's answer is the server's second. If
    // answers were answered in turn, both counts would run past 2 until pump hit its round limit.
    EXPECT_EQ(p.client.count("heartbeat"), 2u);
    EXPECT_EQ(p.server.count("heartbeat"), 2u);
    EXPECT_EQ(handshake_get_state(p.client.hs), static_cast<uint32_t>(HS_OPENED));
}

// Logs in, splits the session token into id and secret part, then reconnects on reset handles,
// once with the right token and once with a damaged one.
TEST(HandshakeSession, ReconnectWithTheSessionToken) {
    for (bool goodToken : {true, false}) {
        Pair p(HS_AUTH_PAP);
        p.login();
        ASSERT_EQ(p.client.sessionToken.size(), 16u);
        const Bytes session = p.client.sessionToken;
        // Little-endian: 04 | 03 << 8 | 02 << 16 | 01 << 24 gives 0x01020304. The last byte is
        // widened to unsigned first, because a value of 0x80 or more shifted by 24 would not fit
        // in an int.
        uint32_t id =
            session[0] | session[1] << 8 | session[2] << 16 | static_cast<uint32_t>(session[3]) << 24;
        Bytes token(session.begin() + 4, session.end());
        if (!goodToken) {
            // Flips one bit of the last byte. Length and id stay right, so the refusal can come
            // only from comparing the token's content.
            token.back() ^= 1;
        }

        // A new connection: both ends start over, the client without a login.
        handshake_reset(p.client.hs, p.client.ctx, &p.client);
        handshake_reset(p.server.hs, p.server.ctx, &p.server);
        p.client.events.clear();
        handshake_recover(p.client.hs);
        ASSERT_EQ(handshake_send_reconnect_request(p.client.hs, kPrefix.data(), kPrefix.size(), id,
                                                   token.data(), token.size()),
                  0);
        pump(p.client, p.server);
        EXPECT_EQ(p.server.presentedId, 0x01020304u);
        // Holds for the damaged token as well, since the check callback records what it is given
        // before it decides.
        EXPECT_EQ(p.server.presentedToken, token);
        const char* answer = goodToken ? "reconnect_ack" : "reconnect_nak";
        EXPECT_EQ(p.client.events, std::vector<std::string>{answer});
        // The answering end reports the outcome through the same callback as the client.
        EXPECT_EQ(p.server.count(answer), 1u);
        // Expected after a refusal too; the state alone does not tell whether the reconnect was
        // accepted.
        EXPECT_EQ(handshake_get_state(p.client.hs), static_cast<uint32_t>(HS_OPENED));
    }
}

TEST(HandshakeSession, TerminateCausesReachBothEnds) {
    // Covers values on both sides of the limit: 0 to 6 reach the client unchanged, while 9 is read
    // back as 0.
    for (uint16_t cause : {0, 1, 4, 5, 6, 9}) {
        Pair p(HS_AUTH_NONE);
        p.login();
        p.client.events.clear();
        // Cause 5 is the one sent with a text, so the message check below applies to it alone.
        handshake_send_terminate_request(p.server.hs, cause, cause == 5 ? "re-authenticate" : nullptr);
        pump(p.client, p.server);
        EXPECT_EQ(p.client.events, std::vector<std::string>{"offline"}) << cause;
        EXPECT_EQ(handshake_terminate_cause(p.client.hs), cause < 7 ? cause : 0) << cause;
        if (cause == 5) {
            EXPECT_STREQ(handshake_terminate_message(p.client.hs), "re-authenticate");
        }
        EXPECT_EQ(p.server.count("offline"), 1u) << "the acknowledgment is reported too";
    }
}

// Takes each auth kind through login, heartbeat, reconnect and terminate at trace level, then
// searches the collected log lines of both ends for the password and tokens.
TEST(HandshakeSession, NoSecretOrTokenIsEverLogged) {
    std::string logs;
    for (uint32_t auth : {HS_AUTH_NONE, HS_AUTH_PAP, HS_AUTH_PAP6, HS_AUTH_CHAP_MD5}) {
        Pair p(auth);
        p.login();
        handshake_send_heartbeat(p.client.hs);
        pump(p.client, p.server);
        // Skips the 4 id bytes, as the id is passed to the reconnect request separately.
        Bytes token(p.client.sessionToken.begin() + 4, p.client.sessionToken.end());
        handshake_reset(p.client.hs, p.client.ctx, &p.client);
        handshake_recover(p.client.hs);
        handshake_send_reconnect_request(p.client.hs, kPrefix.data(), kPrefix.size(), 0x01020304,
                                         token.data(), token.size());
        pump(p.client, p.server);
        handshake_send_terminate_request(p.client.hs, 0, nullptr);
        pump(p.client, p.server);
        logs += p.client.allLogs() + p.server.allLogs();
    }
    // Without this check an empty log would pass the searches below and prove nothing.
    ASSERT_NE(logs.find("(handshake) "), std::string::npos);  // trace level did log
    // Gives lowercase hex without separators, so "Pa" becomes "5061". The loop variable is
    // unsigned char because a negative char would print as eight digits and overrun the two that b
    // has room for.
    auto hexText = [](const std::string& s) {
        std::string out;
        char b[3];
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    // Looks for the readable form and for a hex dump of the same bytes.
    for (const std::string secret : {"Pa55-word-of-player", "SESSIONTOKEN", "TUNNEL-TOKEN-XYZ"}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(hexText(secret)), std::string::npos) << secret;
    }
}

TEST(HandshakeSession, HandleFreedOrResetByItsOwnCallback) {
    Pair p(HS_AUTH_PAP);
    // Frees the handle in the middle of pump; the remaining traffic must neither reach it nor
    // report success again.
    p.client.freeOnSuccess = true;
    p.login();
    EXPECT_EQ(p.client.hs, nullptr);  // released once the input call returned
    EXPECT_EQ(p.client.count("auth_success"), 1u);

    Peer c;
    c.resetOnHeartbeat = true;
    handshake_configure(c.hs, HS_AUTH_PAP, "u", "s");
    handshake_send_configure_request(c.hs, nullptr, 0);
    c.sent.clear();
    // Three beats arrive in one read. The first one's callback resets the handle, so the other two
    // are discarded and the count stays at 1, yet the call still returns 0.
    EXPECT_EQ(c.input(hex("0107010004 0107020004 0107030004")), 0);
    EXPECT_EQ(c.count("heartbeat"), 1u);  // a reset handle drops what was read before it
    EXPECT_EQ(handshake_get_state(c.hs), static_cast<uint32_t>(HS_INIT));
    // The reset handle is still usable: a beat in a new read is reported, which brings the count
    // to 2.
    EXPECT_EQ(c.input(hex("0107040004")), 0);
    EXPECT_EQ(c.count("heartbeat"), 2u);
}

// Works on one struct and repairs it step by step, so that each refusal has a known cause.
TEST(HandshakeServer, EnableChecksItsCallbacks) {
    Peer p;
    handshake_server_callbacks cb{};
    // All callbacks are null here.
    EXPECT_EQ(handshake_server_enable(p.hs, &cb), -1);
    cb.check_password = &Peer::onCheckPassword;
    cb.chap_secret = &Peer::onChapSecret;
    cb.issue_tokens = &Peer::onIssueTokens;
    // The three callbacks are now present and failure form 1 is accepted later on, which leaves
    // the success form 4 as the reason for the refusal.
    cb.success_version = 4;
    cb.failure_version = 1;
    EXPECT_EQ(handshake_server_enable(p.hs, &cb), -1);
    cb.success_version = 3;
    // login_result is still null, so enabling does not depend on it.
    EXPECT_EQ(handshake_server_enable(p.hs, &cb), 0);
    // The same struct was accepted a line earlier, so the null handle alone causes the -1.
    EXPECT_EQ(handshake_server_enable(nullptr, &cb), -1);
}

}  // namespace
