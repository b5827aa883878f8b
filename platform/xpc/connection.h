#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// One accepted client. Its calls run one after another (its serial queue) on
// one of the listener's few call threads; replies may be sent from any thread.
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
    // Told why the connection is being closed for what the client sent (a
    // call that could not be read, more bytes than the listener allows).
    using RefusalHandler = std::function<void(const std::string& why)>;
    void setRefusalHandler(RefusalHandler handler);
    // Closes the connection; the invalidation handler runs once.
    void invalidate();

    bool sendPayload(const std::string& json);

  private:
    friend class Listener;
    void dispatch(const std::string& payload, bool* keep);
    void refuse(const std::string& why) const;

    int m_fd;
    PeerCredentials m_peer;
    std::shared_ptr<const ExportedInterface> m_interface;
    Handler m_invalidation;
    RefusalHandler m_refusal;
    std::mutex m_writeMutex;
    std::atomic<bool> m_invalidated{false};
};

// What all connections of one listener may hold together. Every connection
// may keep an allowance (an ordinary call) outside the budget, so that a few
// clients with large frames cannot shut the others out; what it holds beyond
// that, in its frame buffer and in calls waiting to run, comes from the
// budget. A connection that would go over the budget, or one accepted while
// maxConnections are open, is closed; so is one whose reply cannot be
// written for replyTimeout (its client reads nothing), which would otherwise
// keep one of the few call threads.
struct ListenerLimits {
    size_t maxConnections = 32;
    size_t budget = size_t{32} << 20;
    size_t allowance = size_t{64} << 10;
    std::chrono::milliseconds replyTimeout{5000};
};

// Accepts clients on a listening Unix socket. Each new connection is offered
// to shouldAccept before a byte of it is read; refused ones are closed at once.
// One thread reads every connection; calls run on a small pool of threads,
// one call of a connection at a time, so that a slow call holds up only its
// own client while another thread is free.
class Listener {
  public:
    using ShouldAccept = std::function<bool(const std::shared_ptr<Connection>&)>;
    // Told of a connection closed for a limit, before anything else is done.
    using LimitLog = std::function<void(const Connection&, const std::string& why)>;

    Listener(int listenFd, ShouldAccept shouldAccept, ListenerLimits limits = {}, LimitLog limitLog = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void resume();
    // Stops accepting, invalidates every connection and waits for their calls.
    void stop();

    size_t connectionCount() const;
    // Bytes charged to the budget now.
    size_t budgetInUse() const;

  private:
    struct Slot;
    void ioLoop();
    void acceptOne();
    void readFrom(const std::shared_ptr<Slot>& slot, std::vector<uint8_t>& buffer);
    void work();
    void recharge(Slot& slot, size_t held);
    void closeSlot(const std::shared_ptr<Slot>& slot);
    void closeForLimit(const std::shared_ptr<Slot>& slot, const std::string& why);
    void wake();

    int m_fd;
    int m_wake = -1;
    ShouldAccept m_shouldAccept;
    ListenerLimits m_limits;
    LimitLog m_limitLog;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    // Owned by the reading thread; a slot's calls and busy mark are shared
    // with its call thread under m_mutex.
    std::vector<std::shared_ptr<Slot>> m_slots;
    size_t m_charged = 0;
    // Slots with calls for a worker to run.
    std::deque<std::shared_ptr<Slot>> m_ready;
    std::condition_variable m_work;
    int m_workers = 0;
    int m_idleWorkers = 0;
    bool m_stopped = false;
};

}  // namespace zvproxy::xpc
