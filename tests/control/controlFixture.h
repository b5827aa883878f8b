#pragma once

// Test fixture: a network namespace of our own with loopback up, engine and
// relay io_context threads that run inside it, and a delegate that records
// every event a control session reports.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlBase.h"

namespace ctltest {

using namespace std::chrono_literals;

// Runs cmd; true on exit status 0.
inline bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace with only loopback, removed by the destructor.
class Netns {
  public:
    Netns() : m_name("zvctl" + std::to_string(getpid())) {
        run("ip netns del " + m_name);
        m_ok = run("ip netns add " + m_name) && run("ip -n " + m_name + " link set lo up");
    }
    ~Netns() { run("ip netns del " + m_name); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }

  private:
    std::string m_name;
    bool m_ok = false;
};

// An io_context run by a thread that lives in the namespace: every socket
// made in its handlers belongs there.
class NsLoop {
  public:
    explicit NsLoop(const std::string& ns)
        : io(boost::make_shared<boost::asio::io_context>()), m_guard(io->get_executor()) {
        std::promise<bool> entered;
        auto result = entered.get_future();
        m_thread = std::thread([this, ns, &entered] {
            const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                close(fd);
            }
            entered.set_value(ok);
            if (ok) {
                io->run();
            }
        });
        m_ok = result.get();
    }
    ~NsLoop() {
        m_guard.reset();
        io->stop();
        m_thread.join();
    }
    NsLoop(const NsLoop&) = delete;
    NsLoop& operator=(const NsLoop&) = delete;
    bool ok() const { return m_ok; }

    // Runs f on the loop's thread and waits for it.
    template <typename F>
    auto call(F&& f) -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::forward<F>(f));
        auto done = task.get_future();
        boost::asio::post(*io, [&task] { task(); });
        return done.get();
    }

    boost::shared_ptr<boost::asio::io_context> io;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::thread m_thread;
    bool m_ok = false;
};

struct Event {
    std::string kind;  // "error", "message", "connected"
    int64_t code = 0;
    std::string name;
    int64_t second = 0;
    std::string message;
};

class RecordingDelegate : public zvproxy::clientSessionDelegator {
  public:
    void sessionConnected(uint32_t mode, uint32_t gameId, uint16_t controlPort) override {
        push({"connected", mode, "sessionConnected", gameId, std::to_string(controlPort)});
    }
    void sessionClosed() override { push({"closed", 0, "sessionClosed", 0, ""}); }
    void uploadError(int32_t code, const std::string& eventName, int32_t secondCode,
                     const std::string& message) override {
        push({"error", code, eventName, secondCode, message});
    }
    void uploadMessage(uint32_t code, const std::string& eventName, const std::string& message) override {
        push({"message", code, eventName, -1, message});
    }

    // The first event named name (at or after index from) within the time.
    bool waitFor(const std::string& name, Event* out = nullptr, std::chrono::milliseconds timeout = 5s,
                 size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < m_events.size(); ++i) {
                if (m_events[i].name == name) {
                    if (out != nullptr) {
                        *out = m_events[i];
                    }
                    return true;
                }
            }
            return false;
        });
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Event& e : m_events) {
            n += e.name == name ? 1 : 0;
        }
        return n;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

  private:
    void push(Event e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

// With ZV_TEST_LOG set, every engine log line goes to stderr.
inline void echoEngineLogWhenAsked() {
    if (std::getenv("ZV_TEST_LOG") != nullptr) {
        zvproxy::Singleton<zvproxy::PlumoLog>::instance()->init(
            [](const std::string& line) { fprintf(stderr, "engine: %s\n", line.c_str()); });
        zvproxy::Singleton<zvproxy::PlumoLog>::instance()->setLevel(0);
    }
}

// Polls cond until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

}  // namespace ctltest
