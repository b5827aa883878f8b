// The probe framework against real peers in a network of the test's own:
// TCP ports open and closed, the relay node's UDP echo (the testbed's probe
// responder), a UDP port that never answers, ICMP echo through unprivileged
// datagram sockets, repeating probes and their stop, the operation queue's
// width and barriers, and many probes at once on one probe thread.
#include "platform/probe/globalPing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/probe/probeQueue.h"
#include "tests/probe/privateNetwork.h"

namespace {

using namespace std::chrono_literals;

std::string g_networkProblem;

// Environments are set up before the first test. That order matters: unshare moves only the
// calling thread and what it starts later, so the namespace must exist before a probe starts any
// thread. The 400 ms reply timeout keeps the cases that get no answer short.
class PrivateNetwork : public ::testing::Environment {
  public:
    void SetUp() override {
        g_networkProblem = probeTest::enterPrivateNetwork();
        QWGlobalPing::setReplyTimeout(400ms);
    }
};
// Registering during static initialisation puts it ahead of RUN_ALL_TESTS; googletest takes
// ownership of the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// GTEST_SKIP returns from the enclosing function, so the macro works only directly in a test body,
// ahead of the code that needs the network.
#define NEED_NETWORK()                    \
    if (!g_networkProblem.empty()) {      \
        GTEST_SKIP() << g_networkProblem; \
    }

// What one probe delivered.
struct Outcome {
    // Guards all the fields below: without a handle queue the callbacks come from another thread
    // while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> delays;
    std::vector<std::string> events;  // "result" and "stop", in order
    int stops = 0;

    // The lambdas from here and from stop() capture "this", so an Outcome has to outlive its
    // probe. The tests declare it before the probe, which is then destroyed first.
    QWGlobalPing::Callback callback() {
        return [this](int64_t delay, float, const std::optional<std::string>&) {
            std::lock_guard<std::mutex> lock(mutex);
            delays.push_back(delay);
            events.push_back("result");
            changed.notify_all();
        };
    }
    std::function<void()> stop() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++stops;
            events.push_back("stop");
            changed.notify_all();
        };
    }
    bool waitStopped(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return stops > 0; });
    }
};

std::shared_ptr<QWGlobalPing> probeOnce(PingType type, const std::string& ip, uint16_t port,
                                        Outcome& outcome) {
    return QWGlobalPing::startPing(type, ip, port, 1, 1.0, 2, PingLossCalcuType::recent, std::nullopt, {},
                                   outcome.callback(), outcome.stop());
}

// A bound socket of the given type on 127.0.0.1; its port.
int boundSocket(int type, uint16_t* port, bool listening) {
    const int fd = socket(AF_INET, type, 0);
    // sin_port stays 0, so bind picks a free port and getsockname below has to read back which
    // one. The caller closes the returned descriptor.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    if (listening) {
        listen(fd, 1024);  // connections are never accepted
    }
    socklen_t len = sizeof(at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    *port = ntohs(at.sin_port);
    return fd;
}

// Takes a port the kernel considers free and releases it at once, so nothing listens there as long
// as nobody else binds it.
uint16_t closedPort(int type) {
    uint16_t port = 0;
    close(boundSocket(type, &port, false));
    return port;
}

// Each entry of /proc/self/task other than "." and ".." is one thread of this process. Gives 0
// when the directory can't be opened.
size_t threadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            n += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return n;
}

TEST(GlobalPing, EveryProbeEndsOnceWithItsResultFirst) {
    NEED_NETWORK();
    uint16_t tcpOpen = 0;
    const int listener = boundSocket(SOCK_STREAM, &tcpOpen, true);
    uint16_t udpSilent = 0;
    const int silent = boundSocket(SOCK_DGRAM, &udpSilent, false);  // bound, never answers
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.1", {19999});
    ASSERT_TRUE(node.ready());

    // Failure takes several routes here: a refused connection, silence until the timeout, no route
    // because the namespace has only loopback, and text that isn't a numeric address. Each must
    // still deliver one result and then one stop.
    struct Case {
        const char* name;
        PingType type;
        std::string ip;
        uint16_t port;
        bool answers;
    } cases[] = {
        {"tcp open", PingType::tcp, "127.0.0.1", tcpOpen, true},
        {"tcp closed", PingType::tcp, "127.0.0.1", closedPort(SOCK_STREAM), false},
        {"udp echo of the relay node", PingType::udp, "127.0.0.1", 19999, true},
        {"node probe port", PingType::nodeProbe, "127.0.0.1", 19999, true},
        {"udp closed", PingType::udp, "127.0.0.1", closedPort(SOCK_DGRAM), false},
        {"udp time-out", PingType::udp, "127.0.0.1", udpSilent, false},
        {"icmp echo", PingType::icmp, "127.0.0.1", 0, true},
        {"icmp without a route", PingType::icmp, "10.77.0.1", 0, false},
        {"tcp without a route", PingType::tcp, "10.77.0.1", 80, false},
        {"not an address", PingType::tcp, "node.example", 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        auto probe = probeOnce(c.type, c.ip, c.port, outcome);
        ASSERT_TRUE(outcome.waitStopped());
        std::this_thread::sleep_for(20ms);  // nothing may follow the stop
        std::lock_guard<std::mutex> lock(outcome.mutex);
        EXPECT_EQ(outcome.events, (std::vector<std::string>{"result", "stop"}));
        ASSERT_EQ(outcome.delays.size(), 1U);
        if (c.answers) {
            // Even a loopback answer has to count as at least 1, which leaves the values below 1
            // to mean failure.
            EXPECT_GE(outcome.delays[0], 1);
        } else {
            EXPECT_LT(outcome.delays[0], 1);
        }
    }
    close(listener);
    close(silent);
}

TEST(GlobalPing, RepeatingProbeReportsUntilStoppedAndStopsOnce) {
    NEED_NETWORK();
    probeTest::Responder node(ZV_PROBE_RESPONDER, "127.0.0.1", {19998});
    ASSERT_TRUE(node.ready());
    Outcome outcome;
    std::mutex queueMutex;
    std::vector<std::function<void()>> queued;
    // Callbacks go to the caller's queue: here a list the test runs.
    PingHandleQueue queue = [&](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(queueMutex);
        queued.push_back(std::move(task));
    };
    auto probe =
        QWGlobalPing::startPing(PingType::udp, "127.0.0.1", 19998, -1, 0.05, 4, PingLossCalcuType::recent,
                                std::nullopt, queue, outcome.callback(), outcome.stop());
    // The list is swapped out under the lock and run after it is released, so the probe can queue
    // more work while the callbacks run.
    auto drain = [&] {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            tasks.swap(queued);
        }
        for (auto& t : tasks) {
            t();
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        drain();
        // Taken only after drain(), because the callbacks lock the same non-recursive mutex and
        // would deadlock.
        std::lock_guard<std::mutex> lock(outcome.mutex);
        if (outcome.delays.size() >= 4) {
            break;
        }
    }
    probe->stop();
    probe->stop();  // a second stop changes nothing
    // The stop notice goes through the queue as well, so it needs draining before it can be
    // counted. The deadline is still the one set before the first loop.
    while (std::chrono::steady_clock::now() < deadline) {
        drain();
        std::lock_guard<std::mutex> lock(outcome.mutex);
        if (outcome.stops > 0) {
            break;
        }
    }
    // Gives a late result or a second stop time to be queued; the drain would then deliver it and
    // break the checks on the stop count and the last event.
    std::this_thread::sleep_for(150ms);
    drain();
    std::lock_guard<std::mutex> lock(outcome.mutex);
    ASSERT_GE(outcome.delays.size(), 4U);
    EXPECT_EQ(outcome.stops, 1);
    EXPECT_EQ(outcome.events.back(), "stop");
    EXPECT_GE(outcome.delays.front(), 1);
}

TEST(GlobalPing, ProbePayloadMatchesOnlyItsOwnEcho) {
    const std::string sent = QWGlobalPing::encodeProbe(7, 3, "jp,jp-2");
    std::string extra = "x";
    EXPECT_TRUE(QWGlobalPing::matchProbe(sent, 7, 3, "jp,jp-2", &extra));
    EXPECT_EQ(extra, "");
    // Encoded with no area and matched against "jp": the match still holds, and the text after the
    // probe's own bytes comes back in extra.
    const std::string withDelays =
        QWGlobalPing::encodeProbe(7, 3, "") + R"({"delay":[{"area":"jp","delay":40}]})";
    EXPECT_TRUE(QWGlobalPing::matchProbe(withDelays, 7, 3, "jp", &extra));
    EXPECT_EQ(extra, R"({"delay":[{"area":"jp","delay":40}]})");
    // A mismatch in either number is enough to refuse, and so is a payload cut short or empty.
    EXPECT_FALSE(QWGlobalPing::matchProbe(sent, 7, 4, "jp,jp-2", nullptr));
    EXPECT_FALSE(QWGlobalPing::matchProbe(sent, 8, 3, "jp,jp-2", nullptr));
    EXPECT_FALSE(QWGlobalPing::matchProbe("ZVPR", 7, 3, "", nullptr));
    EXPECT_FALSE(QWGlobalPing::matchProbe("", 7, 3, "", nullptr));
}

TEST(GlobalPing, ManyProbesAtOnceShareOneProbeThread) {
    NEED_NETWORK();
    uint16_t port = 0;
    const int listener = boundSocket(SOCK_STREAM, &port, true);
    const uint16_t closed = closedPort(SOCK_STREAM);
    constexpr int kProbes = 200;
    // Held by pointer, because the callbacks keep each Outcome's address while the vector grows.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::shared_ptr<QWGlobalPing>> probes;
    // A probe thread left from an earlier test is already in this count, so the check below allows
    // one more thread but doesn't demand it.
    const size_t threadsBefore = threadCount();
    for (int i = 0; i < kProbes; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        // Open and closed ports alternate, so a result delivered to the wrong probe can show in
        // the last check: even indexes must have an answer, odd ones none.
        probes.push_back(probeOnce(PingType::tcp, "127.0.0.1", i % 2 == 0 ? port : closed, *outcomes.back()));
    }
    EXPECT_LE(threadCount(), threadsBefore + 1);
    for (int i = 0; i < kProbes; ++i) {
        ASSERT_TRUE(outcomes[i]->waitStopped());
        std::lock_guard<std::mutex> lock(outcomes[i]->mutex);
        ASSERT_EQ(outcomes[i]->delays.size(), 1U);
        EXPECT_EQ(outcomes[i]->delays[0] >= 1, i % 2 == 0) << i;
    }
    close(listener);
}

TEST(ProbeQueue, RunsAtMostItsWidthAndBarriersAfterAll) {
    auto queue = ProbeQueue::create(3);
    std::mutex mutex;
    std::vector<std::function<void()>> finishes;
    int running = 0;
    int most = 0;
    int done = 0;
    std::vector<std::string> order;
    for (int i = 0; i < 8; ++i) {
        queue->addOperation(ProbeQueue::Operation{[&](std::function<void()> finish) {
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      ++running;
                                                      most = std::max(most, running);
                                                      // The inner lock is released before finish(),
                                                      // because finish() may start the next operation, and
                                                      // that one locks the same mutex on this very thread.
                                                      finishes.push_back([&, finish] {
                                                          {
                                                              std::lock_guard<std::mutex> inner(mutex);
                                                              --running;
                                                              ++done;
                                                          }
                                                          finish();
                                                      });
                                                  },
                                                  {}});
    }
    queue->addBarrier([&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back("barrier after " + std::to_string(done));
    });
    EXPECT_EQ(queue->runningCount(), 3U);
    // Each finish() has to start the next waiting operation before it returns; otherwise the list
    // would run empty after the first 3 and the barrier would not see 8 done. The function is
    // taken out under the lock but called without it.
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (finishes.empty()) {
                break;
            }
            next = finishes.front();
            finishes.erase(finishes.begin());
        }
        next();
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(order, std::vector<std::string>{"barrier after 8"});
}

TEST(ProbeQueue, CancelAllEndsRunningWorkAndDropsTheBarrier) {
    auto queue = ProbeQueue::create(2);
    int cancelled = 0;
    int started = 0;
    bool barrier = false;
    std::vector<std::function<void()>> finishes;
    for (int i = 0; i < 5; ++i) {
        // Shared by start and cancel: starting stores the finish function, and cancelling calls
        // it, as real work would when broken off. It is empty for an operation that never started.
        auto finishSlot = std::make_shared<std::function<void()>>();
        queue->addOperation(ProbeQueue::Operation{[&, finishSlot](std::function<void()> finish) {
                                                      ++started;
                                                      *finishSlot = finish;
                                                  },
                                                  [&, finishSlot] {
                                                      ++cancelled;
                                                      if (*finishSlot) {
                                                          (*finishSlot)();
                                                      }
                                                  }});
    }
    queue->addBarrier([&] { barrier = true; });
    queue->cancelAllOperations();
    // Only the two that fit the width ever start: though cancelling calls finish(), the freed
    // places don't go to the three waiting ones, and their cancel functions aren't called.
    EXPECT_EQ(started, 2);
    EXPECT_EQ(cancelled, 2);
    EXPECT_FALSE(barrier);
    EXPECT_EQ(queue->runningCount(), 0U);
    EXPECT_EQ(queue->pendingCount(), 0U);
    // The queue still serves a new check afterwards.
    queue->addBarrier([&] { barrier = true; });
    // With nothing running or waiting, a barrier runs inside addBarrier itself.
    EXPECT_TRUE(barrier);
}

}  // namespace
