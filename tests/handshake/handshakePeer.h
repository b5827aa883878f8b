/*
 * Gives tests an in-memory control-channel endpoint and a way to run two of them against each
 * other without a socket. The library's callbacks arrive as static functions, find their Peer
 * through the user pointer, and store events, tokens, ports and log lines for later checks.
 * Outgoing bytes are queued in sent rather than delivered, and pump carries them to the other
 * end's input. A Peer starts as the requesting end; makeServer turns it into the answering one and
 * replaces its context, so context settings for a server belong after that call.
 */
#pragma once

// Test fixture: one end of the control channel (a context and a handle) that
// records everything the library reports, and a pair of them joined in memory.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon/handshake/handshake.h"
#include "daemon/handshake/handshakeServer.h"

namespace hstest {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped before the digits are paired, so "0205 0103" gives the bytes 02 05 01 03. An
// unpaired last digit is left out, and std::stoul throws on a pair that does not start with a hex
// digit.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline std::array<uint8_t, 16> md5(const Bytes& input) {
    std::array<uint8_t, 16> out{};
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// pump looks for these four bytes at the start of a packet and erases exactly 4, so a change of
// length here has to be made there too.
const Bytes kPrefix = {0xAE, 0xDB, 0xCB, 0x43};

struct Peer {
    explicit Peer(uint32_t logLevel = HS_LOG_TRACE) {
        // The null argument is the reconnect_check slot, which a requesting end leaves empty. The
        // Peer's own address becomes the user pointer in handshake_create, and that is how the
        // static callbacks get back to this object.
        ctx =
            handshake_ctx_create(&Peer::onSend, &Peer::onLog, &Peer::onAuthSuccess, &Peer::onAuthFailed,
                                 &Peer::onOffline, &Peer::onSessionToken, &Peer::onTunnelToken,
                                 &Peer::onHeartbeat, &Peer::onDataPorts, &Peer::onConnectionCounts,
                                 &Peer::onGameAreaDns, nullptr, &Peer::onReconnectAck, &Peer::onReconnectNak);
        handshake_ctx_set_dns_masq_port_callback(ctx, &Peer::onDnsMasqPort);
        handshake_ctx_add_int_option(ctx, "log_level", logLevel);
        handshake_ctx_init(ctx);
        hs = handshake_create(ctx, this);
    }
    // The handle goes before the context it was created from. hs is null when onAuthSuccess has
    // already freed it.
    ~Peer() {
        if (hs) {
            handshake_free(hs);
        }
        handshake_ctx_free(ctx);
    }
    // A copy would free the same handle and context twice, and the handle's user pointer would
    // still name the first object.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int input(const Bytes& b) {
        // An exact-size heap copy, so that a read past the end is caught.
        auto* copy = new uint8_t[b.size() + 1];
        std::memcpy(copy, b.data(), b.size());
        // An empty read goes in as a null pointer with length 0. The copy is released straight
        // after the call, so it is valid for the length of the call and no longer.
        int r = handshark_input(hs, b.empty() ? nullptr : copy, b.size());
        delete[] copy;
        return r;
    }
    // Joins the queued packets and empties the queue. Packet borders are lost, so a test that
    // cares about them has to look at sent itself.
    Bytes takeSent() {
        Bytes all;
        for (auto& s : sent) {
            all.insert(all.end(), s.begin(), s.end());
        }
        sent.clear();
        return all;
    }
    size_t count(const std::string& event) const {
        size_t n = 0;
        for (auto& e : events) {
            n += e == event;
        }
        return n;
    }
    std::string allLogs() const {
        std::string out;
        for (auto& l : logs) {
            out += l.second + "\n";
        }
        return out;
    }

    // The answering end: passwords and CHAP secrets by name.
    void makeServer(uint8_t successVersion, uint8_t failureVersion) {
        handshake_server_callbacks cb{};
        cb.check_password = &Peer::onCheckPassword;
        cb.chap_secret = &Peer::onChapSecret;
        cb.issue_tokens = &Peer::onIssueTokens;
        cb.login_result = &Peer::onLoginResult;
        cb.success_version = successVersion;
        cb.failure_version = failureVersion;
        handshake_server_enable(hs, &cb);
        // Frees the context the constructor made and points ctx at a new one. A copy of the old
        // ctx pointer is dead after this line.
        rebuildContextWithReconnectCheck();
    }
    void rebuildContextWithReconnectCheck();

    static Peer* self(void* user) { return static_cast<Peer*>(user); }
    // Queues a copy and reports success. Since nothing is delivered from inside the library's send
    // call, the two ends never call into each other recursively.
    static int onSend(handshake*, const uint8_t* b, size_t n, void* user) {
        self(user)->sent.emplace_back(b, b + n);
        return 0;
    }
    static void onLog(handshake*, const char* t, uint32_t level, void* user) {
        // Context-level lines carry no user: keep them in a shared list.
        (user ? self(user)->logs : contextLogs()).emplace_back(level, t);
    }
    static std::vector<std::pair<uint32_t, std::string>>& contextLogs() {
        static std::vector<std::pair<uint32_t, std::string>> logs;
        return logs;
    }
    static void onAuthSuccess(handshake* h, void* user) {
        // The event is stored before the handle may be freed. Clearing hs afterwards keeps ~Peer
        // from freeing it again and tells pump to stop feeding this end; the Peer itself outlives
        // the handle, so self(user) stays valid.
        self(user)->events.push_back("auth_success");
        if (self(user)->freeOnSuccess) {
            handshake_free(h);
            self(user)->hs = nullptr;
        }
    }
    static void onAuthFailed(handshake*, void* user) { self(user)->events.push_back("auth_failed"); }
    static void onOffline(handshake*, void* user) { self(user)->events.push_back("offline"); }
    static void onSessionToken(handshake*, const uint8_t* b, size_t n, void* user) {
        self(user)->events.push_back("session_token");
        self(user)->sessionToken.assign(b, b + n);
    }
    static void onTunnelToken(handshake*, const uint8_t* b, size_t n, void* user) {
        self(user)->events.push_back("tunnel_token");
        self(user)->tunnelToken.assign(b, b + n);
    }
    static void onHeartbeat(handshake* h, void* user) {
        self(user)->events.push_back("heartbeat");
        // Resets the handle from inside its own callback, with the same context and user, to
        // exercise re-entry while the library is still working through its input.
        if (self(user)->resetOnHeartbeat) {
            handshake_reset(h, self(user)->ctx, user);
        }
    }
    static void onDataPorts(handshake*, uint16_t tcp, uint16_t udp, void* user) {
        self(user)->dataPorts = {tcp, udp};
    }
    static void onConnectionCounts(handshake*, uint16_t tcp, uint16_t udp, void* user) {
        self(user)->connectionCounts = {tcp, udp};
    }
    static void onGameAreaDns(handshake*, const uint8_t* b, size_t n, void* user) {
        self(user)->gameAreaDns.assign(reinterpret_cast<const char*>(b), n);
    }
    static void onDnsMasqPort(handshake*, uint16_t port, void* user) { self(user)->dnsMasqPort = port; }
    static void onReconnectAck(handshake*, void* user) { self(user)->events.push_back("reconnect_ack"); }
    static void onReconnectNak(handshake*, void* user) { self(user)->events.push_back("reconnect_nak"); }

    static uint16_t onCheckPassword(handshake*, uint32_t type, const uint8_t* name, size_t nameLength,
                                    const uint8_t* secret, size_t secretLength, void* user) {
        Peer* p = self(user);
        // Recorded before any decision, so a refused login shows its type as well. CHAP logins go
        // through onChapSecret instead and leave checkedType at 0.
        p->checkedType = type;
        // Without authentication there is no name or secret to compare, so the test picks the
        // outcome through refuseNone, where 0 accepts.
        if (type == HS_AUTH_NONE) {
            return p->refuseNone;
        }
        std::string n(reinterpret_cast<const char*>(name), nameLength);
        std::string s(reinterpret_cast<const char*>(secret), secretLength);
        if (n != p->account) {
            return HS_RESULT_NOT_FOUND;
        }
        return s == p->password ? 0 : HS_RESULT_BAD_PASSWORD;
    }
    static uint16_t onChapSecret(handshake*, const uint8_t* name, size_t nameLength, uint8_t* secret,
                                 size_t* secretLength, void* user) {
        // Hands over the plain password and never sees the client's response, so a wrong CHAP
        // password cannot be noticed here; it shows up in loginResults.
        Peer* p = self(user);
        if (std::string(reinterpret_cast<const char*>(name), nameLength) != p->account) {
            return HS_RESULT_NOT_FOUND;
        }
        std::memcpy(secret, p->password.data(), p->password.size());
        *secretLength = p->password.size();
        return 0;
    }
    static void onIssueTokens(handshake*, uint8_t* session, size_t* sessionLength, uint8_t* tunnel,
                              size_t* tunnelLength, void* user) {
        Peer* p = self(user);
        std::memcpy(session, p->issueSession.data(), p->issueSession.size());
        *sessionLength = p->issueSession.size();
        std::memcpy(tunnel, p->issueTunnel.data(), p->issueTunnel.size());
        *tunnelLength = p->issueTunnel.size();
    }
    static void onLoginResult(handshake*, uint32_t, uint16_t result, void* user) {
        self(user)->loginResults.push_back(result);
    }
    static int onReconnectCheck(handshake*, uint32_t id, const uint8_t* token, size_t n, void* user) {
        Peer* p = self(user);
        // What was presented is stored before the comparison, so a test can inspect the id and
        // token of a refused reconnect too. The return value is 0 to accept and 1 to refuse.
        p->presentedId = id;
        p->presentedToken.assign(token, token + n);
        return id == p->acceptId && p->presentedToken == p->acceptToken ? 0 : 1;
    }

    handshake_ctx* ctx = nullptr;
    // Null once onAuthSuccess has freed the handle; check it before use when freeOnSuccess is set.
    handshake* hs = nullptr;
    std::vector<Bytes> sent;
    std::vector<std::string> events;
    std::vector<std::pair<uint32_t, std::string>> logs;
    Bytes sessionToken, tunnelToken;
    std::pair<uint16_t, uint16_t> dataPorts{0, 0}, connectionCounts{0, 0};
    std::string gameAreaDns;
    uint16_t dnsMasqPort = 0;
    bool freeOnSuccess = false;
    bool resetOnHeartbeat = false;

    // Server side.
    std::string account = "player@example";
    std::string password = "Pa55-word-of-player";
    // Result code returned for HS_AUTH_NONE logins; 0 lets them in.
    uint16_t refuseNone = 0;
    uint32_t checkedType = 0;
    // Token id 0x01020304 travels little-endian: 04 03 02 01, then 12 token bytes.
    Bytes issueSession = cat({hex("04030201"), text("SESSIONTOKEN")});
    Bytes issueTunnel = text("TUNNEL-TOKEN-XYZ");
    std::vector<uint16_t> loginResults;
    // Must agree with issueSession: its first four bytes 04 03 02 01 read little-endian give this
    // id, and its other 12 bytes are acceptToken. Change one and the reconnect test fails.
    uint32_t acceptId = 0x01020304;
    Bytes acceptToken = text("SESSIONTOKEN");
    uint32_t presentedId = 0;
    Bytes presentedToken;
};

// handshake_ctx_create takes reconnect_check at construction; the server
// fixture needs one, so it builds its context again with it.
inline void Peer::rebuildContextWithReconnectCheck() {
    handshake_ctx* withCheck = handshake_ctx_create(
        &Peer::onSend, &Peer::onLog, &Peer::onAuthSuccess, &Peer::onAuthFailed, &Peer::onOffline,
        &Peer::onSessionToken, &Peer::onTunnelToken, &Peer::onHeartbeat, &Peer::onDataPorts,
        &Peer::onConnectionCounts, &Peer::onGameAreaDns, &Peer::onReconnectCheck, &Peer::onReconnectAck,
        &Peer::onReconnectNak);
    // Options are set before handshake_ctx_init, in the same order as in the constructor. Nothing
    // is carried over from the old context.
    handshake_ctx_add_int_option(withCheck, "log_level", HS_LOG_TRACE);
    handshake_ctx_init(withCheck);
    // The handle is moved to the new context before the old one is freed; the other way round it
    // would be tied to freed memory.
    handshake_reset(hs, withCheck, this);
    handshake_ctx_free(ctx);
    ctx = withCheck;
}

// Moves bytes both ways until neither end has anything more to say. The
// magic prefix in front of a configure or reconnect request is taken off
// before the answering end sees it, as the relay node does at the start of a
// connection. With chunk > 0 the bytes arrive in reads of that size.
inline void pump(Peer& a, Peer& b, size_t chunk = 0) {
    // The limit of 50 rounds ends the loop even if the two ends keep answering each other forever.
    for (int round = 0; round < 50 && (!a.sent.empty() || !b.sent.empty()); ++round) {
        // a's packets go first, so b's replies to them are already queued when the second
        // direction runs, and both travel in one round.
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            // Takes the whole queue before delivering, so sends triggered meanwhile do not disturb
            // the loop. The clear is needed because a moved-from vector has no guaranteed content.
            std::vector<Bytes> packets = std::move(from->sent);
            from->sent.clear();
            // A copy, since the prefix may be cut off its front.
            for (Bytes bytes : packets) {
                if (bytes.size() >= 4 && std::equal(kPrefix.begin(), kPrefix.end(), bytes.begin())) {
                    bytes.erase(bytes.begin(), bytes.begin() + 4);
                }
                // This end freed its handle in a callback; packets still meant for it are dropped.
                if (!to->hs) {
                    continue;
                }
                if (chunk == 0) {
                    to->input(bytes);
                    continue;
                }
                // hs is tested again before each piece, because the previous one may have caused
                // the handle to be freed. A 5-byte packet with chunk 2 arrives as bytes 0-1, 2-3
                // and 4.
                for (size_t i = 0; i < bytes.size() && to->hs; i += chunk) {
                    size_t end = std::min(bytes.size(), i + chunk);
                    to->input(
                        Bytes(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(end)));
                }
            }
        }
    }
}

}  // namespace hstest
