#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/peerCheck.h"

namespace zvproxy::xpc {

class Connection;

// The reply of one call. Copies share one state, so the reply goes out at most
// once whoever calls it; a reply after the connection has gone is dropped.
class Reply {
  public:
    Reply() = default;
    Reply(std::weak_ptr<Connection> connection, int64_t id);
    // valueJson: the JSON text of the reply value ("null", "\"start\"", {...}).
    void operator()(const std::string& valueJson) const;
    bool sent() const { return m_state && m_state->sent.load(); }

  private:
    struct State {
        std::weak_ptr<Connection> connection;
        int64_t id = 0;
        std::atomic<bool> sent{false};
    };
    std::shared_ptr<State> m_state;
};

// One method of the exported object: the call's "args" array and its reply.
using Method = std::function<void(const rapidjson::Value& args, const Reply& reply)>;
using ExportedInterface = std::map<std::string, Method>;

// One accepted client. Calls are read and run one after another on the
// connection's own thread (its serial queue); replies may be sent from any
// thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Handler = std::function<void()>;

    Connection(int fd, PeerCredentials peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const PeerCredentials& peer() const { return m_peer; }
    std::string debugDescription() const;

    void setExportedInterface(std::shared_ptr<const ExportedInterface> interface);
    void setInvalidationHandler(Handler handler);
    // Told, on the connection's thread, why a call that could not be read is
    // refused (the connection then closes).
    using RefusalHandler = std::function<void(const std::string& why)>;
    void setRefusalHandler(RefusalHandler handler);
    // Starts reading calls. done runs on the connection's thread after the
    // invalidation handler, when the thread is about to end.
    void resume(Handler done = {});
    // Closes the connection; the invalidation handler runs once.
    void invalidate();

    bool sendPayload(const std::string& json);

  private:
    void run(Handler done);
    void dispatch(const std::string& payload, bool* keep);

    int m_fd;
    PeerCredentials m_peer;
    std::shared_ptr<const ExportedInterface> m_interface;
    Handler m_invalidation;
    RefusalHandler m_refusal;
    std::mutex m_writeMutex;
    std::atomic<bool> m_invalidated{false};
};

// Accepts clients on a listening Unix socket. Each new connection is offered
// to shouldAccept before a byte of it is read; refused ones are closed at once.
class Listener {
  public:
    using ShouldAccept = std::function<bool(const std::shared_ptr<Connection>&)>;

    Listener(int listenFd, ShouldAccept shouldAccept);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void resume();
    // Stops accepting, invalidates every connection and waits for their threads.
    void stop();

  private:
    void acceptLoop();

    int m_fd;
    int m_wake = -1;
    ShouldAccept m_shouldAccept;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::vector<std::weak_ptr<Connection>> m_connections;
    int m_running = 0;
    bool m_stopped = false;
};

}  // namespace zvproxy::xpc
