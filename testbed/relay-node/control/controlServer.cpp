/*
 * Answers the handshake on a set of TCP control ports, with faults that can be switched while it
 * runs. An accepted socket becomes a Connection with its own handshake object: it reads, cuts the
 * stream into packets and feeds them in, and the handshake calls back into it to send answers,
 * check logins and issue tokens. Answers pass through a queue that is written one chunk at a time.
 * The token map has a mutex and the counters are atomic; the rest belongs to the io_context
 * thread, so the fault switches post their work there.
 */
#include "testbed/relay-node/control/controlServer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>

#include "daemon/handshake/handshake.h"
#include "daemon/handshake/handshakeServer.h"

namespace zvtest {

using boost::asio::ip::tcp;

// Held by the server's list and by the self pointer in each pending handler, so it lives until
// close() has taken it off the list and the last handler has returned.
struct ControlServer::Connection : std::enable_shared_from_this<Connection> {
    struct Chunk {
        std::vector<uint8_t> bytes;
        uint32_t delayMs;
    };

    Connection(ControlServer* owner, uint16_t localPort, tcp::socket s)
        : server(owner), port(localPort), socket(std::move(s)), timer(owner->m_io) {}

    // The handshake was created from the context, so it is freed first. Either may be null when
    // setUp() gave up half way.
    ~Connection() {
        if (hs != nullptr) {
            handshake_free(hs);
        }
        if (ctx != nullptr) {
            handshake_ctx_free(ctx);
        }
    }

    // The user pointer is the one given to handshake_create, which is the Connection itself.
    static Connection* of(void* user) { return static_cast<Connection*>(user); }

    // Builds the context, then the handshake, then enables its answering side. On false the caller
    // just drops the Connection, and the destructor frees whatever had been created.
    bool setUp() {
        ctx = handshake_ctx_create(
            &Connection::onSend, nullptr, &Connection::onNothing, &Connection::onNothing,
            &Connection::onOffline, &Connection::onBytes, nullptr, &Connection::onHeartbeat, nullptr, nullptr,
            nullptr, &Connection::onReconnectCheck, &Connection::onReconnectAck, &Connection::onReconnectNak);
        if (ctx == nullptr) {
            return false;
        }
        const ControlServerConfig& config = server->m_config;
        handshake_ctx_set_offered_data_ports(ctx, config.tcpDataPort, config.udpDataPort);
        handshake_ctx_set_offered_dns_masq_port(ctx, config.dnsMasqPort);
        handshake_ctx_set_offered_heartbeat(ctx, config.heartbeatInterval, config.heartbeatMaxTimes);
        handshake_ctx_add_int_option(ctx, "log_level", HS_LOG_ERROR);
        handshake_ctx_init(ctx);
        hs = handshake_create(ctx, this);
        if (hs == nullptr) {
            return false;
        }
        // Value-initialised, so any callback or number not set below is null or zero.
        handshake_server_callbacks callbacks{};
        callbacks.check_password = &Connection::onCheckPassword;
        callbacks.chap_secret = &Connection::onChapSecret;
        callbacks.issue_tokens = &Connection::onIssueTokens;
        callbacks.login_result = &Connection::onLoginResult;
        callbacks.success_version = config.successVersion;
        callbacks.failure_version = config.failureVersion;
        return handshake_server_enable(hs, &callbacks) == 0;
    }

    // One read is outstanding at a time, because every read fills the same input array. The next
    // one starts after frame() has copied the bytes out.
    void read() {
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::buffer(input),
                               [self](const boost::system::error_code& error, std::size_t n) {
                                   if (error || self->closed) {
                                       self->close();
                                       return;
                                   }
                                   // A silent port still reads and throws the bytes away. The
                                   // connection stays open for the peer, and the peer's own close
                                   // is still noticed.
                                   if (self->server->m_config.faults.silentPorts.count(self->port) == 0) {
                                       self->frame(n);
                                   }
                                   // frame() may have closed the connection on bad input.
                                   if (!self->closed) {
                                       self->read();
                                   }
                               });
    }

    // The configure and reconnect requests come behind a 4-byte magic that
    // the handshake does not take: cut whole packets from the stream, drop
    // the magic in front of one, and hand the handshake packet by packet.
    void frame(size_t n) {
        // A read may end in the middle of a packet or hold several, so new bytes join what the
        // last read left over.
        pending.insert(pending.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        static const uint8_t kMagic[4] = {0xAE, 0xDB, 0xCB, 0x43};
        size_t at = 0;
        while (pending.size() - at > 0) {
            const size_t left = pending.size() - at;
            // The first byte alone decides that a magic is expected here; the other three must
            // then match. With fewer than four bytes the decision waits for the next read.
            if (pending[at] == kMagic[0]) {
                if (left < 4) {
                    break;
                }
                if (std::memcmp(&pending[at], kMagic, 4) != 0) {
                    badInput();
                    return;
                }
                at += 4;
                continue;
            }
            if (left < 5) {
                break;
            }
            // Big-endian length in bytes 3 and 4, counting everything after the first byte. For 01
            // 08 00 00 04 the length is 4 and the packet takes 4 + 1 = 5 bytes. Less than 4 could
            // not cover the header itself.
            const size_t length = (static_cast<size_t>(pending[at + 3]) << 8) | pending[at + 4];
            if (length < 4) {
                badInput();
                return;
            }
            if (left < length + 1) {
                break;
            }
            if (handshark_input(hs, &pending[at], length + 1) < 0) {
                badInput();
                return;
            }
            at += length + 1;
            // The handshake runs the callbacks below and, through them, the event sink, so the
            // connection may be closed by the time the input call returns.
            if (closed) {
                return;
            }
        }
        // Consumed bytes go in one erase after the loop. A magic whose packet is still incomplete
        // is already counted in at, so it is dropped now and the packet alone waits in pending.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // The event goes out before close(), so the sink sees the malformed line ahead of the closed
    // line.
    void badInput() {
        server->emit("malformed input " + std::to_string(port));
        close();
    }

    // Copies the packet, so the caller's buffer is free again on return. The delays are fixed
    // here: a fault changed later does not touch chunks already queued.
    void queuePacket(const uint8_t* bytes, size_t count) {
        const ControlFaults& faults = server->m_config.faults;
        // A single byte is left whole, since half of it would be an empty chunk. Five bytes become
        // two and three: the first part waits answerDelayMs, the second splitGapMs.
        if (faults.splitWrites && count > 1) {
            const size_t half = count / 2;
            queue.push_back({std::vector<uint8_t>(bytes, bytes + half), faults.answerDelayMs});
            queue.push_back({std::vector<uint8_t>(bytes + half, bytes + count), faults.splitGapMs});
        } else {
            queue.push_back({std::vector<uint8_t>(bytes, bytes + count), faults.answerDelayMs});
        }
        pump();
    }

    // The writing flag covers both the delay and the write that follows, which keeps chunks in
    // order and prevents two overlapping writes on one socket.
    void pump() {
        if (writing || queue.empty() || closed) {
            return;
        }
        writing = true;
        auto self = shared_from_this();
        const uint32_t delay = queue.front().delayMs;
        if (delay == 0) {
            write();
            return;
        }
        // A chunk's delay starts when it reaches the front, so delays add up. With 100 ms, two
        // unsplit packets queued together leave after roughly 100 and 200 ms.
        timer.expires_after(std::chrono::milliseconds(delay));
        timer.async_wait([self](const boost::system::error_code& error) {
            if (error || self->closed) {
                self->writing = false;
                return;
            }
            self->write();
        });
    }

    // The chunk stays at the front until the write has finished, because the write refers to its
    // bytes. Packets pushed meanwhile do not move it, as a deque keeps its elements in place when
    // it grows at the end.
    void write() {
        auto self = shared_from_this();
        boost::asio::async_write(socket, boost::asio::buffer(queue.front().bytes),
                                 [self](const boost::system::error_code& error, std::size_t) {
                                     self->writing = false;
                                     if (error) {
                                         self->close();
                                         return;
                                     }
                                     self->queue.pop_front();
                                     self->pump();
                                 });
    }

    // Can be called again without effect. The flag is set first, so handlers ended by closing the
    // socket, or a sink that calls back in, find the work done.
    void close() {
        if (closed) {
            return;
        }
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        timer.cancel();
        server->emit("closed " + std::to_string(port));
        server->forget(this);
    }

    // ---- handshake callbacks ----
    static int onSend(handshake*, const uint8_t* bytes, size_t count, void* user) {
        Connection* c = of(user);
        // A withheld packet is reported as sent in full, so the handshake carries on as if the
        // answer had left.
        if (count >= 2 && bytes[0] == 1 && bytes[1] == 8 && c->server->m_config.faults.withholdHeartbeats) {
            return static_cast<int>(count);
        }
        c->queuePacket(bytes, count);
        return static_cast<int>(count);
    }
    static void onNothing(handshake*, void*) {}
    static void onBytes(handshake*, const uint8_t*, size_t, void*) {}
    // Reports the cause and leaves the socket open; closing is left to the peer, a failed read or
    // write, or the server.
    static void onOffline(handshake* hs, void* user) {
        of(user)->server->emit("offline " + std::to_string(handshake_terminate_cause(hs)));
    }
    // Counts heartbeats even while answers are withheld, since that fault acts in onSend.
    static void onHeartbeat(handshake*, void* user) {
        of(user)->server->heartbeats++;
        of(user)->server->emit("heartbeat");
    }
    // Zero accepts and -1 refuses. The fault is tested first, so it also refuses a token that was
    // issued here.
    static int onReconnectCheck(handshake*, uint32_t id, const uint8_t* token, size_t count, void* user) {
        ControlServer* s = of(user)->server;
        if (s->m_config.faults.refuseReconnect) {
            return -1;
        }
        return s->tokenIssued(id, std::span<const uint8_t>(token, count)) ? 0 : -1;
    }
    static void onReconnectAck(handshake*, void* user) {
        of(user)->server->reconnects++;
        of(user)->server->emit("reconnect ok");
    }
    static void onReconnectNak(handshake*, void* user) {
        of(user)->server->refusedReconnects++;
        of(user)->server->emit("reconnect refused");
    }
    // Zero accepts the login; anything else is the result code of the refusal. An unknown name and
    // a wrong secret give the same code.
    static uint16_t onCheckPassword(handshake*, uint32_t authType, const uint8_t* name, size_t nameLength,
                                    const uint8_t* secret, size_t secretLength, void* user) {
        const ControlServerConfig& config = of(user)->server->m_config;
        if (authType == HS_AUTH_NONE) {
            return 0;
        }
        // Name and secret come with lengths, so they are compared as whole byte strings and need
        // no terminating zero.
        auto it = config.users.find(std::string(reinterpret_cast<const char*>(name), nameLength));
        if (it == config.users.end() ||
            it->second != std::string(reinterpret_cast<const char*>(secret), secretLength)) {
            return config.refusal;
        }
        return 0;
    }
    // Hands the stored secret to the handshake instead of judging the login here. The copy is
    // bounded by HS_SERVER_SECRET_MAX, and secretLength tells how much was written.
    static uint16_t onChapSecret(handshake*, const uint8_t* name, size_t nameLength, uint8_t* secret,
                                 size_t* secretLength, void* user) {
        const ControlServerConfig& config = of(user)->server->m_config;
        auto it = config.users.find(std::string(reinterpret_cast<const char*>(name), nameLength));
        if (it == config.users.end()) {
            return config.refusal;
        }
        const size_t n = std::min<size_t>(it->second.size(), HS_SERVER_SECRET_MAX);
        std::memcpy(secret, it->second.data(), n);
        *secretLength = n;
        return 0;
    }
    static void onIssueTokens(handshake*, uint8_t* session, size_t* sessionLength, uint8_t* tunnel,
                              size_t* tunnelLength, void* user) {
        ControlServer* s = of(user)->server;
        std::array<uint8_t, 16> issued{};
        // The session is stored before it is handed out, so a reconnect or a tunnel that presents
        // it later is found by tokenIssued(). The tunnel token, by contrast, comes from the
        // configuration and is the same for every login.
        s->issue(issued);
        std::memcpy(session, issued.data(), issued.size());
        *sessionLength = issued.size();
        const std::string& token = s->m_config.tunnelToken;
        const size_t n = std::min<size_t>(token.size(), HS_SERVER_TOKEN_MAX);
        std::memcpy(tunnel, token.data(), n);
        *tunnelLength = n;
    }
    static void onLoginResult(handshake*, uint32_t authType, uint16_t result, void* user) {
        ControlServer* s = of(user)->server;
        // Set for refused logins too, so it names the last attempt and not the last success.
        s->lastAuthType = authType;
        (result == 0 ? s->logins : s->refusedLogins)++;
        s->emit("login " + std::to_string(authType) + (result == 0 ? " ok" : " refused"));
    }

    // Not owned. An open connection reports through it, so the server has to outlive every
    // connection that is not yet closed.
    ControlServer* server;
    uint16_t port;
    tcp::socket socket;
    boost::asio::steady_timer timer;
    handshake_ctx* ctx = nullptr;
    handshake* hs = nullptr;
    std::array<uint8_t, 4096> input{};
    // Received bytes that do not yet make up a whole packet.
    std::vector<uint8_t> pending;
    std::deque<Chunk> queue;
    bool writing = false;
    bool closed = false;
};

ControlServer::ControlServer(boost::asio::io_context& io, ControlServerConfig config)
    : m_io(io), m_config(std::move(config)) {}

ControlServer::~ControlServer() {
    stop();
}

// Runs the sink directly in the caller, so whatever the sink does happens before the next
// statement there.
void ControlServer::emit(const std::string& line) {
    if (m_sink) {
        m_sink(line);
    }
}

// Clearing the flag lets a stopped server be started again. An error from openPort leaves through
// here, with the ports opened before it still listening.
void ControlServer::start() {
    m_stopped = false;
    for (uint16_t port : m_config.ports) {
        if (m_config.faults.refusedPorts.count(port) == 0) {
            openPort(port);
        }
    }
}

// A port that is already open is left alone. The acceptor enters the map after listen() succeeded,
// so a failure on the way leaves no entry behind.
void ControlServer::openPort(uint16_t port) {
    if (m_acceptors.count(port) != 0) {
        return;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(m_io);
    const tcp::endpoint at(boost::asio::ip::make_address(m_config.bindAddress), port);
    acceptor->open(at.protocol());
    // Lets the port be bound again while connections accepted on it earlier are still around, as
    // happens when a refused port is reopened.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
    m_acceptors[port] = std::move(acceptor);
    emit("listen " + std::to_string(port));
    accept(port);
}

void ControlServer::accept(uint16_t port) {
    auto it = m_acceptors.find(port);
    if (it == m_acceptors.end()) {
        return;
    }
    tcp::acceptor* acceptor = it->second.get();
    acceptor->async_accept(
        [this, port, acceptor](const boost::system::error_code& error, tcp::socket socket) {
            // Returns before touching any member, because the server may be gone when a cancelled
            // accept is delivered.
            if (error) {
                return;  // closed: the acceptor is gone or going
            }
            auto connection = std::make_shared<Connection>(this, port, std::move(socket));
            if (!connection->setUp()) {
                emit("setup failed");
                return;
            }
            connections++;
            lastPort = port;
            // Listed before the first event and read, so that forget() can find the connection
            // whenever it closes.
            m_connections.push_back(connection);
            emit("connect " + std::to_string(port));
            connection->read();
            // The sink may have closed or reopened the port during this handler. Accepting goes on
            // if the map still holds the same acceptor; a replacement has its own accept running.
            auto again = m_acceptors.find(port);
            if (again != m_acceptors.end() && again->second.get() == acceptor) {
                accept(port);
            }
        });
}

void ControlServer::forget(Connection* connection) {
    auto keep = std::find_if(m_connections.begin(), m_connections.end(),
                             [connection](const auto& c) { return c.get() == connection; });
    if (keep != m_connections.end()) {
        // Freed after the handler that closed it has returned.
        std::shared_ptr<Connection> last = *keep;
        m_connections.erase(keep);
        boost::asio::post(m_io, [last] {});
    }
}

// Clearing the acceptors closes the listening sockets and ends their pending accepts with an
// error.
void ControlServer::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    m_acceptors.clear();
    // Iterates over a copy, because close() reaches forget(), which erases from m_connections.
    auto connections = m_connections;
    for (auto& c : connections) {
        c->close();
    }
    m_connections.clear();
}

void ControlServer::issue(std::array<uint8_t, 16>& session) {
    if (RAND_bytes(session.data(), static_cast<int>(session.size())) != 1) {
        for (auto& b : session) {
            b = static_cast<uint8_t>(std::rand());
        }
    }
    // The first four bytes form the id, lowest byte first: 01 02 00 00 gives 0x201, which is 513.
    // The other twelve are the token kept under it; a repeated id replaces the older token.
    const uint32_t id = static_cast<uint32_t>(session[0]) | (static_cast<uint32_t>(session[1]) << 8) |
                        (static_cast<uint32_t>(session[2]) << 16) | (static_cast<uint32_t>(session[3]) << 24);
    std::lock_guard<std::mutex> lock(m_tokensMutex);
    m_tokens[id] = std::vector<uint8_t>(session.begin() + 4, session.end());
}

bool ControlServer::tokenIssued(uint32_t tokenId, std::span<const uint8_t> token) const {
    std::lock_guard<std::mutex> lock(m_tokensMutex);
    auto it = m_tokens.find(tokenId);
    // The sizes are compared first, since std::equal reads as many stored bytes as the presented
    // token has.
    return it != m_tokens.end() && it->second.size() == token.size() &&
           std::equal(token.begin(), token.end(), it->second.begin());
}

// Posted, as are the switches below, because the connections read the faults on the io_context
// thread without a lock.
void ControlServer::setWithholdHeartbeats(bool on) {
    boost::asio::post(m_io, [this, on] { m_config.faults.withholdHeartbeats = on; });
}

void ControlServer::setSplitWrites(bool on) {
    boost::asio::post(m_io, [this, on] { m_config.faults.splitWrites = on; });
}

void ControlServer::setAnswerDelay(uint32_t ms) {
    boost::asio::post(m_io, [this, ms] { m_config.faults.answerDelayMs = ms; });
}

void ControlServer::setRefuseReconnect(bool on) {
    boost::asio::post(m_io, [this, on] { m_config.faults.refuseReconnect = on; });
}

void ControlServer::setPortRefused(uint16_t port, bool refused) {
    boost::asio::post(m_io, [this, port, refused] {
        if (refused) {
            m_config.faults.refusedPorts.insert(port);
            // Destroying the acceptor closes the listening socket; accepted connections have
            // sockets of their own and go on.
            m_acceptors.erase(port);
            emit("refuse " + std::to_string(port));
        } else {
            m_config.faults.refusedPorts.erase(port);
            // An error here, such as an address in use, would otherwise leave through the
            // io_context's run(), so it becomes an event.
            try {
                openPort(port);
            } catch (const std::exception& e) {
                emit(std::string("listen failed ") + e.what());
            }
        }
    });
}

void ControlServer::terminateAll(uint16_t cause, const std::string& message) {
    boost::asio::post(m_io, [this, cause, message] {
        auto connections = m_connections;
        for (auto& c : connections) {
            // Listed connections have passed setUp(), so hs is set. An empty message is passed as
            // null.
            handshake_send_terminate_request(c->hs, cause, message.empty() ? nullptr : message.c_str());
        }
        emit("terminate " + std::to_string(cause));
    });
}

void ControlServer::sendMalformed() {
    boost::asio::post(m_io, [this] {
        // Protocol 9 exists nowhere: the peer cannot frame past it.
        static const uint8_t kBad[] = {0x09, 0x01, 0x00, 0x00, 0x04};
        auto connections = m_connections;
        for (auto& c : connections) {
            // Goes through the normal queue, so it follows answers already waiting and is subject
            // to the delay and split faults.
            c->queuePacket(kBad, sizeof(kBad));
        }
        emit("malformed sent");
    });
}

// Closes the sockets without a terminate request, so the peer sees the connection go away
// unannounced.
void ControlServer::dropConnections() {
    boost::asio::post(m_io, [this] {
        auto connections = m_connections;
        for (auto& c : connections) {
            c->close();
        }
    });
}

}  // namespace zvtest
