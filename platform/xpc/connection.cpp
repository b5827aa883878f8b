#include "platform/xpc/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>

#include "platform/xpc/frame.h"
#include "platform/xpc/jsonReader.h"

namespace zvproxy::xpc {

namespace {

std::string quoted(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

}  // namespace

Reply::Reply(std::weak_ptr<Connection> connection, int64_t id) : m_state(std::make_shared<State>()) {
    m_state->connection = std::move(connection);
    m_state->id = id;
}

void Reply::operator()(const std::string& valueJson) const {
    if (!m_state || m_state->sent.exchange(true)) {
        return;
    }
    if (auto connection = m_state->connection.lock()) {
        connection->sendPayload("{\"id\":" + std::to_string(m_state->id) + ",\"reply\":" + valueJson + "}");
    }
}

Connection::Connection(int fd, PeerCredentials peer) : m_fd(fd), m_peer(peer) {}

Connection::~Connection() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::string Connection::debugDescription() const {
    return "<connection fd " + std::to_string(m_fd) + " pid " + std::to_string(m_peer.pid) + " uid " +
           std::to_string(m_peer.uid) + " gid " + std::to_string(m_peer.gid) + ">";
}

void Connection::setExportedInterface(std::shared_ptr<const ExportedInterface> interface) {
    m_interface = std::move(interface);
}

void Connection::setInvalidationHandler(Handler handler) {
    m_invalidation = std::move(handler);
}

void Connection::setRefusalHandler(RefusalHandler handler) {
    m_refusal = std::move(handler);
}

void Connection::resume(Handler done) {
    std::thread([self = shared_from_this(), done = std::move(done)]() mutable {
        self->run(std::move(done));
    }).detach();
}

void Connection::invalidate() {
    if (!m_invalidated.exchange(true)) {
        shutdown(m_fd, SHUT_RDWR);
    }
}

bool Connection::sendPayload(const std::string& json) {
    if (json.size() > kMaxFrame) {
        return false;
    }
    std::string frame = encodeFrame(json);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void Connection::dispatch(const std::string& payload, bool* keep) {
    rapidjson::Document call;
    std::string why;
    if (!parseJson(call, payload, &why)) {
        // Told to the peer and to the owner before the connection closes.
        sendPayload("{\"error\":" + quoted(why) + "}");
        if (m_refusal) {
            m_refusal(why);
        }
        *keep = false;
        return;
    }
    if (!call.IsObject() || !call.HasMember("id") || !call["id"].IsInt64() || !call.HasMember("method") ||
        !call["method"].IsString()) {
        *keep = false;
        return;
    }
    int64_t id = call["id"].GetInt64();
    static const rapidjson::Value kNoArgs(rapidjson::kArrayType);
    const rapidjson::Value* args = &kNoArgs;
    if (call.HasMember("args")) {
        if (!call["args"].IsArray()) {
            *keep = false;
            return;
        }
        args = &call["args"];
    }
    std::string method = call["method"].GetString();
    auto found = m_interface ? m_interface->find(method) : ExportedInterface::const_iterator{};
    if (!m_interface || found == m_interface->end()) {
        sendPayload("{\"id\":" + std::to_string(id) +
                    ",\"error\":\"unknown method\",\"method\":" + quoted(method) + "}");
        return;
    }
    found->second(*args, Reply(weak_from_this(), id));
}

void Connection::run(Handler done) {
    FrameDecoder decoder;
    uint8_t buffer[65536];
    bool keep = true;
    while (keep) {
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        decoder.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        std::string payload;
        for (;;) {
            FrameDecoder::Status status = decoder.next(payload);
            if (status == FrameDecoder::Status::NeedMore) {
                break;
            }
            if (status == FrameDecoder::Status::Error) {
                keep = false;
                break;
            }
            dispatch(payload, &keep);
            if (!keep) {
                break;
            }
        }
    }
    invalidate();
    if (m_invalidation) {
        m_invalidation();
    }
    if (done) {
        done();
    }
}

Listener::Listener(int listenFd, ShouldAccept shouldAccept)
    : m_fd(listenFd), m_shouldAccept(std::move(shouldAccept)) {
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Listener::~Listener() {
    stop();
    if (m_wake >= 0) {
        close(m_wake);
    }
}

void Listener::resume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable() && !m_stopped) {
        m_thread = std::thread([this] { acceptLoop(); });
    }
}

void Listener::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof(one));
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto& weak : m_connections) {
        if (auto connection = weak.lock()) {
            connection->invalidate();
        }
    }
    m_done.wait(lock, [this] { return m_running == 0; });
    m_connections.clear();
}

void Listener::acceptLoop() {
    for (;;) {
        struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        PeerCredentials peer;
        if (!peerCredentials(fd, &peer)) {
            peer = PeerCredentials{};
        }
        auto connection = std::make_shared<Connection>(fd, peer);
        if (!m_shouldAccept || !m_shouldAccept(connection)) {
            connection->invalidate();
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_connections, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
        m_connections.push_back(connection);
        ++m_running;
        connection->resume([this] {
            std::lock_guard<std::mutex> done(m_mutex);
            --m_running;
            m_done.notify_all();
        });
    }
}

}  // namespace zvproxy::xpc
