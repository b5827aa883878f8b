/*
 * Serves calls sent as framed JSON over sockets, for several clients at once. One I/O thread
 * (ioLoop) accepts, reads and decodes; complete calls go through m_ready to up to four call
 * threads (work), which run Connection::dispatch, and the handler answers through a Reply. A
 * connection with calls under way is marked busy and not read until they have run, so its calls
 * start in order. The listener's mutex guards the slots, the queue and the budget count. Stopping
 * shuts the sockets down, waits for the call threads, then closes the slots.
 */
#include "platform/xpc/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/xpc/frame.h"
#include "platform/xpc/jsonReader.h"

namespace zvproxy::xpc {

namespace {

// A connection that held more than this has its freed memory handed back to
// the system once it is done with it.
constexpr size_t kTrimAbove = size_t{1} << 20;
constexpr size_t kReadChunk = size_t{64} << 10;
// Calls of different clients run at the same time on up to this many threads,
// which end when they have had nothing to do for a while.
constexpr int kMaxWorkers = 4;
constexpr auto kWorkerIdle = std::chrono::seconds(5);

void returnFreedMemory() {
#ifdef __GLIBC__
    // glibc keeps freed chunks in its arenas (one per thread that allocated,
    // and large blocks below its moving mmap threshold); trimming gives the
    // pages of a large frame back instead of keeping them for the next one.
    malloc_trim(0);
#endif
}

// Turns text into a JSON string literal, quotes and escapes included, so that an error text or the
// peer's own method name cannot break the reply it is put into.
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

// Copies of a Reply share one state, so only the first call sends, whichever copy makes it, and it
// counts even if the connection has gone. valueJson goes in as it is and must already be JSON: id
// 7 and the value true give {"id":7,"reply":true}.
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

// The setters take no lock, so they belong before the connection's first read, for instance in the
// listener's accept callback.
void Connection::setExportedInterface(std::shared_ptr<const ExportedInterface> interface) {
    m_interface = std::move(interface);
}

void Connection::setInvalidationHandler(Handler handler) {
    m_invalidation = std::move(handler);
}

void Connection::setRefusalHandler(RefusalHandler handler) {
    m_refusal = std::move(handler);
}

// Only shuts the socket down, which ends blocked sends and makes poll report it. The descriptor is
// closed in the destructor, so its number cannot be reused while another thread still holds the
// connection. Repeated calls do nothing.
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
    // Held for the whole frame, since replies from several threads would otherwise mix their bytes
    // when send() takes only part of one.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(m_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A reply cut short leaves the stream unreadable, and a client
            // that has read nothing for the whole send time-out would keep
            // this call thread: either way the connection is done.
            invalidate();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void Connection::refuse(const std::string& why) const {
    if (m_refusal) {
        m_refusal(why);
    }
}

// Runs on a call thread without the listener's mutex. A payload that parseJson rejects gets an
// error reply, and one without a usable id, method or args gets none; both clear *keep, which
// makes work drop the remaining calls and have the connection closed. An unknown method only gets
// an error reply, and the connection goes on.
void Connection::dispatch(const std::string& payload, bool* keep) {
    rapidjson::Document call;
    std::string why;
    if (!parseJson(call, payload, &why)) {
        // Told to the peer and to the owner before the connection closes.
        sendPayload("{\"error\":" + quoted(why) + "}");
        refuse(why);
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
    // Without an interface every method is unknown. The null test below must come first, as the
    // empty iterator may not be compared with end().
    auto found = m_interface ? m_interface->find(method) : ExportedInterface::const_iterator{};
    if (!m_interface || found == m_interface->end()) {
        sendPayload("{\"id\":" + std::to_string(id) +
                    ",\"error\":\"unknown method\",\"method\":" + quoted(method) + "}");
        return;
    }
    // The arguments live in the parsed document and end with this function, so a handler that
    // answers later has to copy what it needs; the Reply itself may be kept.
    found->second(*args, Reply(weak_from_this(), id));
}

struct Listener::Slot {
    std::shared_ptr<Connection> connection;
    FrameDecoder decoder;
    size_t charged = 0;  // reading thread only
    bool large = false;  // reading thread only
    // Under the listener's mutex:
    std::deque<std::string> calls;
    size_t callBytes = 0;
    bool busy = false;
    // Asks the I/O thread to close the slot, as call threads must not touch the decoder or the
    // charge.
    bool closeAfterCalls = false;
};

Listener::Listener(int listenFd, ShouldAccept shouldAccept, ListenerLimits limits, LimitLog limitLog)
    : m_fd(listenFd),
      m_shouldAccept(std::move(shouldAccept)),
      m_limits(limits),
      m_limitLog(std::move(limitLog)) {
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
        m_thread = std::thread([this] { ioLoop(); });
    }
}

// Must not be called from a handler or callback: those run on the I/O thread, which cannot join
// itself, or on a call thread, whose end ioLoop waits for.
void Listener::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

size_t Listener::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots.size();
}

size_t Listener::budgetInUse() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_charged;
}

void Listener::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof(one));
}

// Replaces the slot's share of the budget count with what it now holds beyond the allowance: with
// an allowance of 100 bytes, holding 250 charges 150 and holding 80 charges nothing. Its old
// charge is taken off first, so m_charged stays the sum over the slots.
void Listener::recharge(Slot& slot, size_t held) {
    const size_t charge = held > m_limits.allowance ? held - m_limits.allowance : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_charged = m_charged - slot.charged + charge;
    slot.charged = charge;
}

void Listener::ioLoop() {
    std::vector<uint8_t> readBuffer(kReadChunk);
    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Slot>> polled, finished;
    for (;;) {
        polled.clear();
        finished.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) {
                break;
            }
            for (const auto& slot : m_slots) {
                if (slot->busy) {
                    continue;
                }
                (slot->closeAfterCalls ? finished : polled).push_back(slot);
            }
        }
        for (const auto& slot : finished) {
            closeSlot(slot);
        }
        for (const auto& slot : polled) {
            // Calls that have run no longer count against the budget.
            recharge(*slot, slot->decoder.held());
            // The flag marks a slot that went above 1 MiB; memory is handed back once, when its
            // calls have run and the decoder has shrunk.
            if (slot->large && slot->decoder.held() <= kTrimAbove) {
                slot->large = false;
                returnFreedMemory();
            }
        }
        fds.assign({{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}});
        for (const auto& slot : polled) {
            fds.push_back({slot->connection->m_fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            uint64_t count;
            // The read resets the counter, so several wakes count as one and the next poll can
            // block again.
            [[maybe_unused]] ssize_t n = read(m_wake, &count, sizeof(count));
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            if (fds[i + 2].revents != 0) {
                readFrom(polled[i], readBuffer);
            }
        }
        if (fds[0].revents != 0) {
            acceptOne();
        }
    }
    // Stopping: closing every socket first ends any reply a call thread is
    // blocked in, so that the call threads can be waited for.
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        slots = m_slots;
    }
    for (const auto& slot : slots) {
        slot->connection->invalidate();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_work.notify_all();
        m_done.wait(lock, [this] { return m_workers == 0; });
    }
    for (const auto& slot : slots) {
        closeSlot(slot);
    }
}

void Listener::acceptOne() {
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The client stays in the backlog; pausing keeps this from spinning.
            usleep(10000);
        }
        return;
    }
    PeerCredentials peer;
    if (!peerCredentials(fd, &peer)) {
        peer = PeerCredentials{};
    }
    // Bounds each blocking send of a reply: 1500 ms becomes 1 s and 500000 us, and zero would mean
    // no time-out.
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(m_limits.replyTimeout);
    struct timeval tv {
        static_cast<time_t>(timeout.count() / 1000000), static_cast<suseconds_t>(timeout.count() % 1000000)
    };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    auto connection = std::make_shared<Connection>(fd, peer);
    if (connectionCount() >= m_limits.maxConnections) {
        if (m_limitLog) {
            m_limitLog(*connection, std::to_string(m_limits.maxConnections) + " connections already open");
        }
        connection->invalidate();
        return;
    }
    if (!m_shouldAccept || !m_shouldAccept(connection)) {
        connection->invalidate();
        return;
    }
    // The slot joins m_slots only after the callback has agreed, so handlers set there are in
    // place before the first read.
    auto slot = std::make_shared<Slot>();
    slot->connection = std::move(connection);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots.push_back(std::move(slot));
}

void Listener::readFrom(const std::shared_ptr<Slot>& slot, std::vector<uint8_t>& buffer) {
    ssize_t n = recv(slot->connection->m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (n <= 0) {
        closeSlot(slot);
        return;
    }
    const auto got = static_cast<size_t>(n);
    // The budget is tested before the bytes are fed, so a connection that would pass it is closed
    // without buffering them.
    const size_t held = slot->decoder.heldAfter(got);
    const size_t charge = held > m_limits.allowance ? held - m_limits.allowance : 0;
    bool over = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        over = m_charged - slot->charged + charge > m_limits.budget;
    }
    if (over) {
        closeForLimit(slot, "over the budget of " + std::to_string(m_limits.budget) +
                                " buffered bytes for all connections");
        return;
    }
    slot->decoder.feed(std::span<const uint8_t>(buffer.data(), got));
    std::deque<std::string> calls;
    size_t callBytes = 0;
    std::string payload;
    for (;;) {
        FrameDecoder::Status status = slot->decoder.next(payload);
        if (status == FrameDecoder::Status::NeedMore) {
            break;
        }
        if (status == FrameDecoder::Status::Error) {
            slot->connection->refuse("frame length out of range");
            closeSlot(slot);
            return;
        }
        callBytes += payload.size();
        calls.push_back(std::move(payload));
    }
    // Decoded calls have left the decoder but still take memory, so they stay charged until the
    // first pass after they have run.
    recharge(*slot, slot->decoder.held() + callBytes);
    if (slot->decoder.held() + callBytes > kTrimAbove) {
        slot->large = true;
    }
    if (calls.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    slot->calls = std::move(calls);
    slot->callBytes = callBytes;
    slot->busy = true;
    m_ready.push_back(slot);
    if (m_idleWorkers > 0 || m_workers >= kMaxWorkers) {
        m_work.notify_one();
        return;
    }
    // Counted before the thread starts, so a stop in between still waits for it.
    ++m_workers;
    try {
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        // Without a thread of its own the call waits for a busy one.
        --m_workers;
        // With no call thread at all, nobody would take the slot from m_ready. The mutex has been
        // held since the push, so the last entry is still this one, and the next pass closes it.
        if (m_workers == 0) {
            m_ready.pop_back();
            slot->calls.clear();
            slot->callBytes = 0;
            slot->busy = false;
            slot->closeAfterCalls = true;
        }
    }
}

// Takes one slot at a time and runs its calls in order, giving up the mutex only while it waits or
// dispatches.
void Listener::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idleWorkers;
        const bool woken =
            m_work.wait_for(lock, kWorkerIdle, [this] { return m_stopped || !m_ready.empty(); });
        --m_idleWorkers;
        if (m_stopped || !woken) {
            break;
        }
        std::shared_ptr<Slot> slot = std::move(m_ready.front());
        m_ready.pop_front();
        while (!slot->calls.empty() && !m_stopped) {
            std::string call = std::move(slot->calls.front());
            slot->calls.pop_front();
            lock.unlock();
            bool keep = true;
            slot->connection->dispatch(call, &keep);
            lock.lock();
            if (!keep) {
                slot->calls.clear();
                slot->closeAfterCalls = true;
            }
        }
        slot->calls.clear();
        slot->callBytes = 0;
        slot->busy = false;
        // The loop may be in a poll that leaves this slot out; waking it gets the slot read again
        // or closed.
        wake();
    }
    // The listener may be gone as soon as the count reaches zero.
    --m_workers;
    // The mutex is still held, so ioLoop cannot go on until this thread has finished with the
    // listener.
    m_done.notify_all();
}

void Listener::closeForLimit(const std::shared_ptr<Slot>& slot, const std::string& why) {
    if (m_limitLog) {
        m_limitLog(*slot->connection, why);
    }
    closeSlot(slot);
}

// Runs on the I/O thread alone. A slot no longer in m_slots is ignored, so the invalidation
// handler is called at most once for each connection; it runs without the mutex held.
void Listener::closeSlot(const std::shared_ptr<Slot>& slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find(m_slots.begin(), m_slots.end(), slot);
        if (found == m_slots.end()) {
            return;
        }
        m_slots.erase(found);
    }
    const bool large = slot->large || slot->decoder.held() > kTrimAbove;
    recharge(*slot, 0);
    // Drops the buffer now, since the polled list may keep the slot itself alive a little longer,
    // and before the trim below, which can only return memory already freed.
    slot->decoder = FrameDecoder();
    Connection& connection = *slot->connection;
    connection.invalidate();
    if (connection.m_invalidation) {
        connection.m_invalidation();
    }
    if (large) {
        returnFreedMemory();
    }
}

}  // namespace zvproxy::xpc
