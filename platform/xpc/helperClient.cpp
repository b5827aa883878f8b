/*
 * Speaks the helper's protocol from the client end of a Unix socket: it sends one request frame,
 * then blocks until the reply with the same id arrives or time runs out. connect has to succeed
 * first, and it checks who serves the socket before a request can go out. The named requests build
 * an argument array and pass it to call, directly or through callText, which turns a JSON string
 * reply into plain text. A failure gives an empty result with the reason in m_error; where the
 * stream can no longer be used the socket is closed too, and connect is needed again.
 */
#include "platform/xpc/helperClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstring>

#include "platform/xpc/frame.h"
#include "platform/xpc/jsonReader.h"
#include "platform/xpc/peerCheck.h"

namespace zvproxy::xpc {

namespace {

// The length is passed along, so a zero byte inside the text is escaped rather than ending it; a"b
// becomes "a\"b" with its outer quotes.
std::string quote(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

// The writer recurses into nested values; call passes only values that parseJson has held to its
// depth limit.
std::string valueText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

}  // namespace

HelperClient::HelperClient(Options options) : m_options(std::move(options)) {}

HelperClient::~HelperClient() {
    close();
}

// Drops a connection that is still open, so it also serves to reconnect. Request ids carry on from
// where they were, and m_error keeps its old text on success, so it means something only after a
// failure.
bool HelperClient::connect(std::string* error) {
    close();
    // The reason is built before close runs, so strerror still sees the errno of the call that
    // failed.
    auto fail = [&](const std::string& why) {
        m_error = why;
        if (error != nullptr) {
            *error = why;
        }
        close();
        return false;
    };
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the copy below takes along with the
    // + 1.
    if (m_options.socketPath.size() >= sizeof(addr.sun_path)) {
        return fail("socket path too long");
    }
    memcpy(addr.sun_path, m_options.socketPath.c_str(), m_options.socketPath.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return fail(std::string("socket: ") + strerror(errno));
    }
    if (::connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail("connect " + m_options.socketPath + ": " + strerror(errno));
    }
    // On the connecting side these are the credentials of the process that put the socket into
    // listening state.
    PeerCredentials server;
    if (!peerCredentials(m_fd, &server)) {
        return fail("no credentials of the helper");
    }
    if (m_options.requireRootServer && server.uid != 0) {
        return fail("the helper socket is not served by root (uid " + std::to_string(server.uid) + ")");
    }
    return true;
}

// May be called repeatedly: the descriptor is set to -1, which is also what connected() and call
// test.
void HelperClient::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_pending.clear();
}

std::optional<std::string> HelperClient::call(const std::string& method, const std::string& argsJson) {
    if (m_fd < 0) {
        m_error = "not connected";
        return std::nullopt;
    }
    int64_t id = m_nextId++;
    // argsJson goes in as it stands and must already be JSON, while the method name is quoted
    // here.
    std::string frame = encodeFrame("{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) +
                                    ",\"args\":" + argsJson + "}");
    size_t done = 0;
    // send may take only part of the frame, so the loop goes on from the bytes already accepted.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    while (done < frame.size()) {
        ssize_t n = send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_error = "connection closed";
            close();
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    // One deadline covers the whole wait, counted from the end of sending; skipped replies and
    // interrupted polls do not extend it.
    auto deadline = std::chrono::steady_clock::now() + m_options.timeout;
    FrameDecoder decoder;
    decoder.feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m_pending.data()), m_pending.size()));
    m_pending.clear();
    for (;;) {
        std::string payload;
        FrameDecoder::Status status = decoder.next(payload);
        // After a bad length word the start of the next frame is unknown, so the connection cannot
        // be kept.
        if (status == FrameDecoder::Status::Error) {
            m_error = "malformed frame from the helper";
            close();
            return std::nullopt;
        }
        if (status == FrameDecoder::Status::Frame) {
            rapidjson::Document reply;
            std::string why;
            if (!parseJson(reply, payload, &why) || !reply.IsObject()) {
                m_error = "malformed reply from the helper";
                close();
                return std::nullopt;
            }
            // Has to come before the id check, which would report this id-less message as
            // malformed and lose the helper's own reason.
            if (!reply.HasMember("id") && reply.HasMember("error") && reply["error"].IsString()) {
                // The helper refused what was sent and closes the connection.
                m_error = reply["error"].GetString();
                close();
                return std::nullopt;
            }
            if (!reply.HasMember("id") || !reply["id"].IsInt64()) {
                m_error = "malformed reply from the helper";
                close();
                return std::nullopt;
            }
            if (reply["id"].GetInt64() != id) {
                continue;  // a late reply to an earlier call that timed out
            }
            // An error or a null reply carrying our id ends this call alone; the connection stays
            // open for the next one.
            if (reply.HasMember("error")) {
                m_error = reply["error"].IsString() ? reply["error"].GetString() : "error";
                return std::nullopt;
            }
            if (!reply.HasMember("reply") || reply["reply"].IsNull()) {
                m_error = "no reply";
                return std::nullopt;
            }
            // The value is written out as JSON again, so a string keeps its quotes here and
            // callText takes them off.
            return valueText(reply["reply"]);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so a spent deadline must return
        // before it. Less than a whole millisecond left rounds to 0 and counts as spent.
        if (left.count() <= 0) {
            m_error = "timed out";
            return std::nullopt;
        }
        struct pollfd pfd = {m_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            m_error = "timed out";
            return std::nullopt;
        }
        uint8_t buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            m_error = "connection closed";
            close();
            return std::nullopt;
        }
        decoder.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
}

// Any reply other than a JSON string fails here, though the call itself went through and the
// connection stays open.
std::optional<std::string> HelperClient::callText(const std::string& method, const std::string& argsJson) {
    auto value = call(method, argsJson);
    if (!value) {
        return std::nullopt;
    }
    rapidjson::Document doc;
    doc.Parse(value->c_str());
    if (doc.HasParseError() || !doc.IsString()) {
        m_error = "reply is not a text";
        return std::nullopt;
    }
    return std::string(doc.GetString(), doc.GetStringLength());
}

std::optional<std::string> HelperClient::getVersion() {
    return callText("getVersion:", "[]");
}

std::optional<std::string> HelperClient::getVpnGw4Address() {
    return callText("getVpnGw4Address:", "[]");
}

std::optional<std::string> HelperClient::startConfig(const std::string& startJson,
                                                     const std::string& divertJson) {
    // Both texts are pasted into the argument array, so each must be exactly one object: {"a":1}
    // and {"b":2} give [{"a":1},{"b":2}]. A text such as {},{} would add an argument; it is
    // refused before anything is sent.
    for (const std::string* text : {&startJson, &divertJson}) {
        rapidjson::Document doc;
        doc.Parse(text->c_str());
        if (doc.HasParseError() || !doc.IsObject()) {
            m_error = "a document is not a JSON object";
            return std::nullopt;
        }
    }
    return callText("startConfig:cn2:reply:", "[" + startJson + "," + divertJson + "]");
}

std::optional<std::string> HelperClient::disconnect() {
    return callText("disconnect:", "[]");
}

// Uses call rather than callText because the message is wanted as JSON text, not as a decoded
// string.
std::optional<std::string> HelperClient::getMessage(const std::string& identifier) {
    return call("getMessage:reply:", "[" + quote(identifier) + "]");
}

}  // namespace zvproxy::xpc
