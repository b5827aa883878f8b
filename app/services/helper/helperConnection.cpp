/*
 * Carries JSON calls to the helper daemon over a Unix stream socket and matches each reply to its
 * call by id. resume() connects, checks the peer and starts a reader thread; call() writes on the
 * caller's thread, while readLoop() runs the reply handlers and finishes in end(), which closes
 * the socket and runs the closing handlers. m_mutex guards the handlers and pending replies,
 * m_writeMutex the descriptor during a write. Where both are held, m_writeMutex is taken first. A
 * connection is used once: after it ends or fails to start, a new object is needed.
 */
#include "services/helper/helperConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>

#include "platform/xpc/frame.h"
#include "platform/xpc/peerCheck.h"

HelperConnection::HelperConnection(QString socketPath) : m_socketPath(std::move(socketPath)) {}

// The reader holds a shared pointer to this object, so when it drops the last one the destructor
// runs on the reader thread itself. A thread cannot join itself, hence the detach in that case.
HelperConnection::~HelperConnection() {
    invalidate();
    if (m_reader.joinable()) {
        if (m_reader.get_id() == std::this_thread::get_id()) {
            m_reader.detach();
        } else {
            m_reader.join();
        }
    }
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    if (m_wake >= 0) {
        ::close(m_wake);
    }
}

void HelperConnection::setInterruptionHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interruption = std::move(handler);
}

void HelperConnection::setInvalidationHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_invalidation = std::move(handler);
}

bool HelperConnection::resume(QString* error) {
    // Marks the connection as ended as well, so a failed resume() cannot be repeated on the same
    // object.
    auto fail = [&](const QString& why, int fd) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (error != nullptr) {
            *error = why;
        }
        m_ended = true;
        return false;
    };
    if (m_fd.load() >= 0 || m_ended.load()) {
        return fail(QStringLiteral("the connection was resumed before"), -1);
    }
    const QByteArray path = m_socketPath.toLocal8Bit();
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the terminator copied below needs a byte:
    // with the 108 bytes Linux has, 107 is the longest path.
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof(addr.sun_path)) {
        return fail(QStringLiteral("bad socket path"), -1);
    }
    memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno))), -1);
    }
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail(
            QStringLiteral("connect %1: %2").arg(m_socketPath, QString::fromLocal8Bit(strerror(errno))), fd);
    }
    zvproxy::xpc::PeerCredentials server;
    // m_fd is still -1 during this check, so call() refuses to send until the peer has been
    // accepted.
    if (!zvproxy::xpc::peerCredentials(fd, &server)) {
        return fail(QStringLiteral("no credentials of the helper"), fd);
    }
    m_serverUid = server.uid;
    if (server.uid != 0) {
        return fail(QStringLiteral("the helper socket is not served by root (uid %1)").arg(server.uid), fd);
    }
    // Lets invalidate() wake the reader out of a poll that has no time-out.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        return fail(QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(strerror(errno))), fd);
    }
    // Must be set before the thread starts, as readLoop() reads the descriptor once at its
    // beginning.
    m_fd = fd;
    // The captured pointer keeps the object alive while the loop runs, so letting go of the last
    // outside reference does not end the connection; invalidate() does. The object must be owned
    // by a shared_ptr, or shared_from_this() throws.
    m_reader = std::thread([self = shared_from_this()]() mutable {
        self->readLoop();
        self.reset();  // may free the connection, on this thread
    });
    return true;
}

// Sets a flag and wakes the reader, without waiting for it: a handler already running there may
// still be busy when this returns. Later calls do nothing.
void HelperConnection::invalidate() {
    if (m_invalidated.exchange(true)) {
        return;
    }
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof(one));
    }
    if (!m_reader.joinable() || m_reader.get_id() == std::this_thread::get_id()) {
        return;
    }
    if (m_fd.load() < 0) {
        return;
    }
    // The reader sees the wake-up, ends and runs the invalidation handler.
}

bool HelperConnection::call(const QString& method, const QJsonArray& args, ReplyHandler reply) {
    qint64 id = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_fd.load();
        if (fd < 0 || m_ended.load() || m_invalidated.load()) {
            return false;
        }
        id = m_nextId++;
        // Registered before the write, because the reply can arrive before send() returns. A call
        // without a handler is not recorded and its reply is ignored.
        if (reply) {
            m_pending.emplace(id, std::move(reply));
        }
    }
    QJsonObject frame{
        {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("args"), args}};
    const QByteArray payload = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    const std::string bytes =
        zvproxy::xpc::encodeFrame(std::string_view(payload.constData(), static_cast<size_t>(payload.size())));
    // Writers take turns on their own lock, so that the reader, which needs
    // m_mutex to hand out replies, never waits behind a blocked write.
    std::lock_guard<std::mutex> writing(m_writeMutex);
    // end() may have closed the descriptor since it was read above, and the system may have given
    // its number to another file. end() closes under m_writeMutex, so once this test passes the
    // descriptor stays open for the whole write.
    if (m_fd.load() != fd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.erase(id);
        return false;  // closed meanwhile
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of a frame: if it takes 600 of 1000 bytes, the next turn sends
        // 400 from offset 600. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
        // that could kill the app.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_pending.erase(id);
            }
            // Part of a frame may be out, so the stream cannot carry another one. The descriptor
            // is only shut down here; closing it is left to end().
            shutdown(fd, SHUT_RDWR);  // the reader reports the broken connection
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Polls without waiting and asks only for the peer's hang-up, so unread replies do not count as an
// event and 0 means still open. Holding m_writeMutex keeps the descriptor from being closed
// meanwhile, but may wait behind a blocked writer.
bool HelperConnection::isAlive() const {
    std::lock_guard<std::mutex> writing(m_writeMutex);
    const int fd = m_fd.load();
    if (fd < 0 || m_ended.load() || m_invalidated.load()) {
        return false;
    }
    struct pollfd pfd = {fd, POLLRDHUP, 0};
    return poll(&pfd, 1, 0) == 0;
}

size_t HelperConnection::pendingCalls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void HelperConnection::readLoop() {
    // Lives outside the loop because a frame can be spread over several reads.
    zvproxy::xpc::FrameDecoder decoder;
    const int fd = m_fd.load();
    bool interrupted = false;
    while (!m_invalidated.load()) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake-up is looked at before the socket, so data that arrives together with an
        // invalidation stays unread.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            break;
        }
        uint8_t buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            interrupted = true;
            break;
        }
        decoder.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        bool broken = false;
        // One read can hold several frames, so the decoder is drained until it needs more bytes.
        for (;;) {
            std::string payload;
            const auto status = decoder.next(payload);
            if (status == zvproxy::xpc::FrameDecoder::Status::NeedMore) {
                break;
            }
            if (status == zvproxy::xpc::FrameDecoder::Status::Error) {
                broken = true;
                break;
            }
            QJsonParseError parseError{};
            const QJsonDocument doc = QJsonDocument::fromJson(
                QByteArray::fromRawData(payload.data(), static_cast<qsizetype>(payload.size())), &parseError);
            if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
                broken = true;
                break;
            }
            const QJsonObject object = doc.object();
            const QJsonValue id = object.value(QStringLiteral("id"));
            if (!id.isDouble()) {
                broken = true;  // the daemon refused what was sent and closes
                break;
            }
            ReplyHandler handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_pending.find(static_cast<qint64>(id.toDouble()));
                if (it != m_pending.end()) {
                    // Taken out under the lock but run after it is released, so a reply handler
                    // may itself use call(), which locks m_mutex.
                    handler = std::move(it->second);
                    m_pending.erase(it);
                }
            }
            const QJsonValue value = object.value(QStringLiteral("reply"));
            if (handler && !value.isNull() && !value.isUndefined()) {
                handler(value);
            }
        }
        if (broken) {
            interrupted = true;
            break;
        }
    }
    // A connection the app has invalidated is not reported as interrupted, even if the socket
    // broke at the same moment.
    end(interrupted && !m_invalidated.load());
}

// Setting m_ended and clearing the pending replies under one lock leaves no gap: a concurrent
// call() is either dropped here or refused. The handlers are moved out and run last, without locks
// and with the descriptor already closed, so they may query the connection.
void HelperConnection::end(bool interrupted) {
    Handler interruption;
    Handler invalidation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        m_pending.clear();
        interruption = std::move(m_interruption);
        invalidation = std::move(m_invalidation);
    }
    {
        // No writer is inside send() on the descriptor when it is closed.
        std::lock_guard<std::mutex> writing(m_writeMutex);
        const int fd = m_fd.exchange(-1);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (interrupted && interruption) {
        interruption();
    }
    if (invalidation) {
        invalidation();
    }
}

// The result of call() is not passed on: if nothing was sent, reply never runs, so a caller that
// must go on needs its own time-out. Unlike startConfig() and disconnect(), this needs a non-empty
// reply.
void ProcessRemoteCallProtocol::getVersion(std::function<void(const std::optional<QString>&)> reply) {
    m_connection->call(QStringLiteral("getVersion:"), {}, [reply](const QJsonValue& value) {
        reply(value.isString() ? std::optional<QString>(value.toString()) : std::nullopt);
    });
}

void ProcessRemoteCallProtocol::getVpnGw4Address(std::function<void(const QString&)> reply) {
    // toString() yields an empty string for a reply that is not text, so the two cases look alike
    // to the receiver.
    m_connection->call(QStringLiteral("getVpnGw4Address:"), {},
                       [reply](const QJsonValue& value) { reply(value.toString()); });
}

void ProcessRemoteCallProtocol::startConfig(const QJsonObject& start, const QJsonObject& divert,
                                            std::function<void(const QString&)> reply) {
    m_connection->call(QStringLiteral("startConfig:cn2:reply:"), QJsonArray{start, divert},
                       [reply](const QJsonValue& value) {
                           if (reply) {
                               reply(value.toString());
                           }
                       });
}

void ProcessRemoteCallProtocol::disconnect(std::function<void(const QString&)> reply) {
    m_connection->call(QStringLiteral("disconnect:"), {}, [reply](const QJsonValue& value) {
        if (reply) {
            reply(value.toString());
        }
    });
}

void ProcessRemoteCallProtocol::getMessage(const QString& identifier,
                                           std::function<void(const QJsonValue&)> reply) {
    m_connection->call(QStringLiteral("getMessage:reply:"), QJsonArray{identifier}, std::move(reply));
}
