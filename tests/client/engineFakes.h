/*
 * The fakes note requests as lines of text in a shared Journal, and the tests compare that
 * wording, so changing it here means changing it there. They hold the Journal by reference, and
 * the collectors' callbacks capture the collector, so both must outlive the engine that uses them.
 * The engine thread writes while the test thread reads copies or searches under a lock, usually by
 * polling with eventually. Flags on the fakes choose failures, and the quiet-time timer is fired
 * by hand instead of by the clock.
 */
#pragma once

// Stand-ins for the sessions, data plane and packet input around the engine
// client, recording what the engine asks of them; and thread-safe collectors
// for events and log lines written on the engine thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client/inputBase.h"
#include "daemon/client/inputManager.h"
#include "daemon/client/pseudoAccelerationCheck.h"
#include "daemon/client/uploadEvent.h"
#include "daemon/common/plumoLog.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy::testing {

// Waits (bounded) until the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition runs on the calling thread, at least once and then about every 2 ms. It is
    // tried before the clock is looked at, so one that comes true during the last sleep still
    // counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Keeps entries in the order they arrive, whichever thread adds them, so their positions can show
// that one step came before another.
class Journal {
  public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }
    // Gives a copy, so a caller can search it and compare positions while the engine goes on
    // adding.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Compares whole entries: looking for "tunnel resume" does not count a "tunnel resume" that
    // has an address behind it.
    size_t count(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& e : m_entries) {
            n += e == entry ? 1 : 0;
        }
        return n;
    }
    bool has(const std::string& entry) const { return count(entry) > 0; }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

class EventLog {
  public:
    // The returned function holds this, so the EventLog must outlive the client. The event comes
    // by reference and is stored as a copy.
    UploadCallback callback() {
        return [this](UploadEvent& event) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        };
    }
    std::vector<UploadEvent> events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Works on the copy that events() makes and takes no lock of its own: the mutex is not
    // recursive, so holding it around that call would lock it twice on one thread.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            out.push_back(e.eventName);
        }
        return out;
    }
    bool has(const std::string& name) const {
        for (const auto& e : events()) {
            if (e.eventName == name) {
                return true;
            }
        }
        return false;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<UploadEvent> m_events;
};

// Engine log lines from any thread.
class SharedLog {
  public:
    // Takes over the process-wide logger and ends whatever it was set up with before, so tests use
    // one SharedLog at a time. Level 1 is also what the DEBUG and TRACE commands set.
    SharedLog() {
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(line);
                // The hook is copied under the lock and called after its release. A hook may stop
                // the engine or search the lines, and a line logged from inside it would otherwise
                // wait for the same mutex.
                hook = m_hook;
            }
            if (hook) {
                hook(line);
            }
        });
        log()->setLevel(1);
    }
    // The logger is a singleton that outlives this object, and its handler holds this, so the
    // logger is shut down here. The level goes back to 2.
    ~SharedLog() {
        log()->setLevel(2);
        log()->shutdown();
    }
    // Searches each line by itself, so a text spread over two lines is not found.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string out;
        for (const auto& line : m_lines) {
            out += line;
        }
        return out;
    }
    // Called with every line, on the thread that wrote it.
    void setHook(std::function<void(const std::string&)> hook) {
        // An empty function switches the hook off. A line being written at that moment may still
        // run the old hook, since it works with its own copy.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    // Meant for the client's initial(). Lines that come this way are stored without running the
    // hook.
    LogCallback callback() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }

  private:
    static PlumoLog* log() { return Singleton<PlumoLog>::instance(); }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::function<void(const std::string&)> m_hook;
};

// One class plays the tunnel, local, area, cn2 and process sessions. The name given at creation
// begins its entries and tells them apart.
class FakeSession : public ControlBase, public MessagePost {
  public:
    FakeSession(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}

    // With a single port the entry has the form host:port, so host h and port 80 give "local start
    // h:80". The overload below puts blanks between host and ports instead.
    void start(const std::string& host, uint16_t port) override {
        m_journal.add(m_name + " start " + host + ":" + std::to_string(port));
    }
    void start(const std::string& host, const std::vector<uint16_t>& ports) override {
        std::string text = m_name + " start " + host;
        for (auto p : ports) {
            text += " " + std::to_string(p);
        }
        m_journal.add(text);
    }
    void stop() override {
        // Noted before the throw, so the journal shows the attempt even when the stop fails.
        m_journal.add(m_name + " stop");
        if (throwOnStop) {
            throw std::runtime_error("session refuses to stop");
        }
    }
    bool pause() override {
        m_journal.add(m_name + " pause");
        return true;
    }
    bool resume(const std::string& local) override {
        // The address is added only when there is one, so a plain resume leaves no trailing blank.
        m_journal.add(m_name + " resume" + (local.empty() ? "" : " " + local));
        return true;
    }
    void updateHeartBeat() override {}
    void tunConnected(BufferPtr) override { m_journal.add(m_name + " tunConnected"); }
    // A null buffer counts as an empty text; the entry then ends in a blank.
    void tunError(BufferPtr buffer) override {
        std::string text =
            buffer ? std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size()) : "";
        m_journal.add(m_name + " tunError " + text);
    }
    void networkChanged(uint8_t type) override { m_journal.add(m_name + " network " + std::to_string(type)); }
    // No transport is made: the request is noted and the caller gets null, as with UDP and ICMP
    // below.
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter, EndPointAdapter) override {
        m_journal.add(m_name + " tcp");
        return nullptr;
    }
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter, EndPointAdapter) override {
        m_journal.add(m_name + " udp");
        return nullptr;
    }
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter, EndPointAdapter) override {
        m_journal.add(m_name + " icmp");
        return nullptr;
    }
    bool hasTarget() const { return m_target != nullptr; }

    bool throwOnStop = false;

  private:
    std::string m_name;
    Journal& m_journal;
};

class FakeDelegator : public DataProcessDelegator {
  public:
    explicit FakeDelegator(Journal& journal) : m_journal(journal) {}
    // Copies the bytes, so they stay readable after the engine has let the buffer go. A null
    // packet leaves a journal entry too but adds nothing to packets.
    void inputPacket(BufferPtr& packet) override {
        if (packet) {
            packets.emplace_back(packet->c_data(), packet->c_data() + packet->size());
        }
        m_journal.add("delegator packet");
    }
    // The packets inputPacket was given, in order (the engine thread writes, a test reads once it is still).
    std::vector<std::vector<uint8_t>> packets;
    void init() override {
        // The entry comes before the throw, so "delegator init" in the journal means that init was
        // tried, not that it succeeded.
        m_journal.add("delegator init");
        if (throwOnInit) {
            throw std::runtime_error("netif init failed");
        }
    }
    void stop() override {
        m_journal.add("delegator stop");
        if (throwOnStop) {
            throw std::runtime_error("stack refuses to stop");
        }
    }
    bool setDivertConfig(const std::string&) override {
        m_journal.add("delegator divert");
        return true;
    }
    bool addGameDivert(const std::string&) override {
        m_journal.add("delegator addGame");
        return true;
    }
    bool deleteGameDivert(const std::string&) override {
        m_journal.add("delegator deleteGame");
        return true;
    }
    void closeRemotePorts(const std::string& text) override { m_journal.add("delegator close " + text); }
    void switchBasicFlow(bool cellular) override {
        m_journal.add(std::string("delegator basic ") + (cellular ? "1" : "0"));
    }
    bool applyDivertOptions(const std::string& text) override {
        m_journal.add("delegator options " + text);
        return true;
    }
    uint64_t cn2DownloadTotal() override {
        m_journal.add("delegator cn2 total");
        return 0;
    }
    std::string routeForPacket(const uint8_t*, uint32_t) override { return packetRoute; }
    // Not journalled: binding is no message of the data plane's.
    void bindPacketWriter(const std::shared_ptr<PacketWriter>& writer) override {
        // A null writer is an unbinding: it clears deviceWriter and is counted, but leaves
        // boundAfterInit as it was. A real writer sets that flag afresh, by whether init is in the
        // journal yet.
        if (writer) {
            boundAfterInit = m_journal.has("delegator init");
        }
        deviceWriter = writer;
        ++writerBindings;
    }
    std::string routeForDns(const uint8_t*, uint32_t) override { return "tunnel"; }
    // A fixed answer; the uint32_t that could carry a result back stays as the caller set it.
    std::string routeForFlow(const std::shared_ptr<EndPointAdapter>&, const std::shared_ptr<EndPointAdapter>&,
                             uint32_t&, bool) override {
        return "tunnel";
    }
    std::shared_ptr<boost::asio::ip::tcp::endpoint> getLocalPortMapping(uint32_t) override { return nullptr; }
    void updateLocalPortMapping(uint16_t, bool, std::shared_ptr<boost::asio::ip::tcp::endpoint>) override {}
    void addHttpInterceptIps(const std::string&, const std::vector<uint32_t>&) override {}
    void setAuxiliaryCallBack(std::function<void()>) override {}
    bool setRouteCallBack(DataRouteCallBack, DataDomainCallBack,
                          std::shared_ptr<CommandPipeSocket> pipe) override {
        // The callbacks are dropped, so this fake never asks for a route. Only whether a pipe came
        // with them is recorded.
        m_journal.add(std::string("delegator routes") + (pipe ? " pipe" : ""));
        return true;
    }
    using MessagePost::postDataMessage;
    using MessagePost::postTunMessage;

    // The fixture sets both throw flags when it makes the fake, as init may come before a test can
    // reach it.
    bool throwOnInit = false;
    bool throwOnStop = false;
    // The outTag routeForPacket gives every packet.
    std::string packetRoute = "tunnel";
    // The device writer the packet path bound it to, if any (engine thread), how often it was bound or
    // unbound, and whether the first binding came after init.
    std::shared_ptr<PacketWriter> deviceWriter;
    // Atomic, so a test can watch it while the engine binds; deviceWriter beside it is a plain
    // pointer.
    std::atomic<int> writerBindings{0};
    bool boundAfterInit = false;

  private:
    Journal& m_journal;
};

// A packet input that comes up at once: it reports the interface as the
// TUN input would, and records its stop (the system settings revert).
class FakeInput : public InputBase {
  public:
    FakeInput(InputManager& owner, Journal& journal) : m_owner(owner), m_journal(journal) {}
    // Reports the interface from inside init, on the caller's thread, so parseTunInfo has run by
    // the time init returns. The client later shows tun7 and the gateway in its connect info, so a
    // change here must be made in the tests that check them.
    bool init(bool wfp) override {
        m_journal.add(std::string("input init ") + (wfp ? "1" : "0"));
        const std::string info =
            R"({"vip4":"10.10.10.2","vgw4":"10.10.10.1","vip6":"","vgw6":"","tunName":"tun7",)"
            R"("tunIndex":"","tunGuid":""})";
        BufferPtr buffer(new BufferAllocated(reinterpret_cast<const uint8_t*>(info.data()), info.size(), 0));
        m_owner.parseTunInfo(buffer);
        return true;
    }
    void stop() override { m_journal.add("input stop"); }
    void write(BufferPtr) override { m_journal.add("input write"); }
    bool writePieces(const PacketPieces& packet) override {
        // A refusal leaves no entry. When accepted, a count of 2 and a total of 60 give "input
        // pieces 2 60".
        if (!takePieces) {
            return false;
        }
        m_journal.add("input pieces " + std::to_string(packet.count) + " " + std::to_string(packet.total));
        return true;
    }
    // Whether this input writes packets in pieces, as a device with the virtio-net header does.
    bool takePieces = false;

  private:
    InputManager& m_owner;
    Journal& m_journal;
};

// The wait of the pseudo-acceleration check, ended by the test: fire() (on
// the engine thread) is the quiet time running out.
class ManualQuietTimer : public PseudoAccelerationCheck::Timer {
  public:
    // Nothing runs by itself: the ticks are only kept for the test to read, and a new call
    // replaces the handler that was waiting.
    void arm(uint64_t ticks, std::function<void()> handler) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ticks = ticks;
        m_handler = std::move(handler);
    }
    void cancel() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stays true from here on. Arming again sets a new handler but does not clear this, so
        // cancelled() means cancelled at some time.
        m_cancelled = true;
        m_handler = nullptr;
    }
    // One-shot, like the engine's timer.
    void fire() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Taken out under the lock and run after it, so the handler may arm the timer again.
            // Clearing m_handler is needed because a moved-from std::function has no fixed state,
            // and armed() tests it. After cancel, or on a second call, nothing runs.
            handler = std::move(m_handler);
            m_handler = nullptr;
        }
        if (handler) {
            handler();
        }
    }
    bool armed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handler != nullptr;
    }
    bool cancelled() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cancelled;
    }
    uint64_t ticks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }

  private:
    mutable std::mutex m_mutex;
    std::function<void()> m_handler;
    uint64_t m_ticks = 0;
    bool m_cancelled = false;
};

// Hands out one ManualQuietTimer per check and keeps the last one.
class QuietTimers {
  public:
    PseudoAccelerationCheck::TimerMaker maker() {
        // The io_context is not used, as no clock is involved. The check and m_last share the
        // timer, so a test can fire the very one the check has armed.
        return [this](const std::shared_ptr<boost::asio::io_context>&) {
            auto timer = std::make_shared<ManualQuietTimer>();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = timer;
            return timer;
        };
    }
    // Null until the maker's function has run once. After several checks only the newest timer can
    // be reached from here.
    std::shared_ptr<ManualQuietTimer> last() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<ManualQuietTimer> m_last;
};

}  // namespace zvproxy::testing
