/*
 * Measures whether and how fast an IPv4 host answers, by TCP connect, ICMP echo or a UDP datagram,
 * and reports a delay and a loss percentage for each attempt. startPing() fills the probe's state
 * on the caller's thread and posts it to one process-wide probe thread, where attempts, time-outs,
 * replies and stops run one at a time, so that state needs no lock. Each attempt ends exactly once
 * in onResult(), with -1 for no answer. Results then pass through a locked delivery list to the
 * caller's queue, and the stop callback follows the last of them.
 */
#include "platform/probe/globalPing.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Read when an attempt arms its timer, so a change applies to later attempts and not to those
// already waiting.
std::atomic<int64_t> g_replyTimeoutMs{2000};
std::atomic<uint32_t> g_nextProbeId{1};

// The one probe thread: an io_context that runs for the life of the process
// (never freed, so no probe outlives it).
struct ProbeEngine {
    // One thread runs the context. Handlers of all probes therefore never overlap, and one that
    // blocks holds up every other probe.
    asio::io_context io{1};
    // Without this guard run() would return as soon as no probe had work, and later probes would
    // never start.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

asio::io_context& probeContext() {
    // Initialisation of a local static is thread-safe, so callers racing for the first probe still
    // start a single thread.
    static ProbeEngine* engine = [] {
        auto* e = new ProbeEngine();
        std::thread([e] { e->io.run(); }).detach();
        return e;
    }();
    return engine->io;
}

void putU32(std::string& out, uint32_t v) {
    // Highest byte first, the order getU32() expects: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

// The caller must make sure that four bytes are there from `at`. The cast to uint8_t keeps a byte
// above 0x7f from being sign-extended into the higher bits.
uint32_t getU32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<uint8_t>(in[at + i]);
    }
    return v;
}

int64_t delaySince(Clock::time_point sent) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    // Whole milliseconds, rounded up: an answer is never reported as 0.
    return std::max<int64_t>(1, (us + 999) / 1000);
}

// Four bytes of mark, four of probe id and four of attempt number; the area text begins after
// them.
constexpr size_t kHeaderSize = 12;

}  // namespace

std::string QWGlobalPing::encodeProbe(uint32_t probeId, uint32_t attempt, const std::string& areas) {
    std::string out = "ZVPR";
    putU32(out, probeId);
    putU32(out, attempt);
    out += areas;
    return out;
}

// Ties a reply to one attempt of one probe, so a late answer to an earlier attempt is not counted
// for this one. `extra` is written only on a match.
bool QWGlobalPing::matchProbe(const std::string& reply, uint32_t probeId, uint32_t attempt,
                              const std::string& sentAreas, std::string* extra) {
    // The length test must stay first: it keeps compare() and getU32() inside the string.
    if (reply.size() < kHeaderSize || reply.compare(0, 4, "ZVPR") != 0 || getU32(reply, 4) != probeId ||
        getU32(reply, 8) != attempt) {
        return false;
    }
    std::string rest = reply.substr(kHeaderSize);
    // A plain echo gives the area text back as it was sent.
    if (rest == sentAreas) {
        rest.clear();
    }
    if (extra != nullptr) {
        *extra = std::move(rest);
    }
    return true;
}

void QWGlobalPing::setReplyTimeout(std::chrono::milliseconds timeout) {
    g_replyTimeoutMs = timeout.count();
}

std::chrono::milliseconds QWGlobalPing::replyTimeout() {
    return std::chrono::milliseconds(g_replyTimeoutMs.load());
}

// The state and logic of one probe. Everything except the delivery list belongs to the probe
// thread once launch() has been posted. Handlers hold it through shared_from_this(), so it lives
// until the last of them has run.
struct QWGlobalPing::Impl : std::enable_shared_from_this<QWGlobalPing::Impl> {
    Impl(asio::io_context& context) : io(context), intervalTimer(context) {}

    asio::io_context& io;
    PingType type = PingType::icmp;
    std::string ip;
    uint16_t port = 0;
    // A negative number means no limit: the probe then goes on until stop().
    int pingTimes = 1;
    double interval = 1.0;
    int lossCount = 2;
    PingLossCalcuType lossType = PingLossCalcuType::recent;
    std::string areas;
    PingHandleQueue handleQueue;
    Callback callback;
    std::function<void()> stopCallback;
    uint32_t id = 0;

    // Probe-thread state.
    asio::steady_timer intervalTimer;
    uint32_t attempt = 0;
    // Attempts started and not yet reported. Several can be open at once, as the interval may be
    // shorter than the reply time-out.
    int outstanding = 0;
    // `stopping` bars new attempts while open ones still report; `ended` is set once, when the
    // stop callback is handed over, and keeps it from being given twice.
    bool stopping = false;
    bool ended = false;
    std::deque<bool> recent;
    uint64_t sentTotal = 0;
    uint64_t lostTotal = 0;
    // One entry for each attempt that waits for an answer, used by stopNow() to end it early. An
    // attempt that failed at once has none.
    std::vector<std::pair<uint32_t, std::function<void()>>> cancelers;
    // The owner's reference while the probe runs.
    std::shared_ptr<QWGlobalPing> keepAlive;

    // Deliveries run one after the other on the handle queue, in order.
    std::mutex deliveryMutex;
    std::deque<std::function<void()>> deliveries;
    bool delivering = false;

    // Without a handle queue the task runs right here on the probe thread, so a slow callback
    // delays all probes.
    void deliver(std::function<void()> task) {
        if (!handleQueue) {
            task();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(deliveryMutex);
            deliveries.push_back(std::move(task));
            // A chain of deliverNext() calls is already running and will reach this task; starting
            // a second one could run two callbacks at the same time.
            if (delivering) {
                return;
            }
            delivering = true;
        }
        deliverNext();
    }

    void deliverNext() {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(deliveryMutex);
            // The flag is cleared under the same lock that deliver() takes, so a task added at
            // this moment either is seen here or starts a new chain.
            if (deliveries.empty()) {
                delivering = false;
                return;
            }
            task = std::move(deliveries.front());
            deliveries.pop_front();
        }
        auto self = shared_from_this();
        // Called without the lock, because a queue that runs its task at once re-enters
        // deliverNext(). The next task is handed over only after this one has finished, which
        // keeps the order even on a queue with several threads. The queue must run what it is
        // given, or the chain halts.
        handleQueue([self, task] {
            task();
            self->deliverNext();
        });
    }

    // True when no further attempt will start; some may still be waiting for their answer.
    bool allLaunched() const {
        return stopping || (pingTimes >= 0 && attempt >= static_cast<uint32_t>(pingTimes));
    }

    void launch() {
        // Cancelling the interval timer does not recall a handler that is already queued, so a
        // launch can still arrive after a stop.
        if (stopping || ended) {
            return;
        }
        ++attempt;
        ++outstanding;
        // Copied, because `attempt` moves on while this one is still waiting.
        const uint32_t number = attempt;
        auto self = shared_from_this();
        auto done = [self, number](int64_t delay, std::optional<std::string> data) {
            self->onResult(number, delay, std::move(data));
        };
        switch (type) {
            case PingType::tcp:
                tcpAttempt(number, done);
                break;
            case PingType::icmp:
                icmpAttempt(number, done);
                break;
            case PingType::udp:
            case PingType::nodeProbe:
                udpAttempt(number, done);
                break;
        }
        if (!allLaunched()) {
            // Counted from the start of this attempt, not from its answer: at 0.5 the next one
            // starts after 500000 us even if this one is still open.
            intervalTimer.expires_after(std::chrono::microseconds(static_cast<int64_t>(interval * 1e6)));
            intervalTimer.async_wait([self](const boost::system::error_code& error) {
                if (!error) {
                    self->launch();
                }
            });
        }
    }

    void addCanceler(uint32_t number, std::function<void()> cancel) {
        cancelers.emplace_back(number, std::move(cancel));
    }

    void dropCanceler(uint32_t number) {
        for (auto it = cancelers.begin(); it != cancelers.end(); ++it) {
            if (it->first == number) {
                cancelers.erase(it);
                return;
            }
        }
    }

    // Must be called once per attempt, as it moves the counters. The figure follows the order in
    // which attempts end, not that in which they were sent. For an answer and then two losses, the
    // total gives 0, 50 and 66.7, while a recent window of 2 gives 0, 50 and 100.
    float lossFigure(bool lost) {
        ++sentTotal;
        lostTotal += lost ? 1 : 0;
        if (lossType == PingLossCalcuType::total) {
            return static_cast<float>(100.0 * static_cast<double>(lostTotal) /
                                      static_cast<double>(sentTotal));
        }
        recent.push_back(lost);
        const size_t window = static_cast<size_t>(std::max(1, lossCount));
        while (recent.size() > window) {
            recent.pop_front();
        }
        size_t lostRecent = 0;
        for (bool l : recent) {
            lostRecent += l ? 1 : 0;
        }
        // Divides by the results held so far, not by the window, so the first figures are not
        // diluted by attempts that have not happened.
        return static_cast<float>(100.0 * static_cast<double>(lostRecent) /
                                  static_cast<double>(recent.size()));
    }

    void onResult(uint32_t number, int64_t delay, std::optional<std::string> data) {
        dropCanceler(number);
        --outstanding;
        const float loss = lossFigure(delay < 1);
        // Evaluated after the decrement above. While a stop is running it becomes true when the
        // last open attempt reports.
        const bool last = allLaunched() && outstanding == 0 && !ended;
        if (last) {
            ended = true;
            intervalTimer.cancel();
        }
        auto self = shared_from_this();
        // Result and end travel in one task, so the stop callback comes right after the last
        // result.
        deliver([self, delay, loss, data = std::move(data), last] {
            if (self->callback) {
                self->callback(delay, loss, data);
            }
            if (last && self->stopCallback) {
                self->stopCallback();
            }
        });
        if (last) {
            // The probe holds this state and this reference holds the probe, a circle that keeps
            // both alive while the caller holds nothing. It has to be broken here, or neither
            // would be freed.
            keepAlive.reset();
        }
    }

    void stopNow() {
        if (ended || stopping) {
            return;
        }
        stopping = true;
        intervalTimer.cancel();
        // Nothing is open between two attempts, so no result will come to carry the end and it is
        // delivered on its own.
        if (outstanding == 0) {
            ended = true;
            auto self = shared_from_this();
            deliver([self] {
                if (self->stopCallback) {
                    self->stopCallback();
                }
            });
            keepAlive.reset();
            return;
        }
        // Each outstanding attempt reports "no answer", the last one the end.
        const auto pending = cancelers;
        // Walks the copy, because each call leads through onResult() to dropCanceler(), which
        // erases from the original list. Attempts cancelled this way count as lost.
        for (const auto& c : pending) {
            c.second();
        }
    }

    // The end of one attempt: its first call stops the reply time-out, closes
    // the socket and reports the delay; cancelling the attempt or the time-out
    // running out calls it with -1.
    template <typename Socket, typename Done>
    auto armAttempt(uint32_t number, std::shared_ptr<Socket> socket, Done done) {
        auto timer = std::make_shared<asio::steady_timer>(io);
        // Shared by all copies of `finish`. Time-out, reply and cancel may each be queued already,
        // and cancelling a timer or closing a socket does not take a queued handler back; the flag
        // lets the first one win.
        auto finished = std::make_shared<bool>(false);
        auto finish = [socket, timer, finished, done](int64_t delay) {
            if (*finished) {
                return;
            }
            *finished = true;
            timer->cancel();
            boost::system::error_code ignored;
            // Closing also completes a pending operation with an error; its handler then calls
            // `finish` again, to no effect, and lets go of what it holds.
            socket->close(ignored);
            done(delay, std::nullopt);
        };
        addCanceler(number, [finish] { finish(-1); });
        timer->expires_after(replyTimeout());
        timer->async_wait([finish](const boost::system::error_code& error) {
            if (!error) {
                finish(-1);
            }
        });
        return finish;
    }

    template <typename Done>
    void tcpAttempt(uint32_t number, Done done) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(ip, ec);
        if (ec) {
            // Posted rather than called, so that onResult() runs after launch() has returned.
            // Until then the attempt counts as outstanding, and a stop in between waits for this
            // report.
            asio::post(io, [done] { done(-1, std::nullopt); });
            return;
        }
        auto socket = std::make_shared<asio::ip::tcp::socket>(io);
        const auto sent = Clock::now();
        auto finish = armAttempt(number, socket, done);
        socket->async_connect(asio::ip::tcp::endpoint(address, port),
                              [finish, sent](const boost::system::error_code& error) {
                                  // Only an established connection counts as an answer; a refused
                                  // one is a loss.
                                  finish(error ? -1 : delaySince(sent));
                              });
    }

    template <typename Done>
    void udpAttempt(uint32_t number, Done done) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(ip, ec);
        auto socket = std::make_shared<asio::ip::udp::socket>(io);
        if (!ec) {
            socket->open(asio::ip::udp::v4(), ec);
        }
        if (!ec) {
            // Connecting limits what is received to datagrams from this address and port, and lets
            // the kernel report an ICMP error on the socket. After a first error the later steps
            // are skipped and `ec` keeps it.
            socket->connect(asio::ip::udp::endpoint(address, port), ec);
        }
        const std::string payload = encodeProbe(id, number, areas);
        // The clock starts before the datagram leaves: a thread held up
        // between the send and the reading would report the node closer.
        const auto sent = Clock::now();
        if (!ec) {
            socket->send(asio::buffer(payload), 0, ec);
        }
        if (ec) {
            asio::post(io, [done] { done(-1, std::nullopt); });
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(io);
        auto finished = std::make_shared<bool>(false);
        // Shared because the receive outlives this call. A longer datagram is cut off at this
        // size.
        auto buffer = std::make_shared<std::array<char, 2048>>();
        // Works as in armAttempt(), but also passes on the text that a reply carried.
        auto finish = [socket, timer, finished, done](int64_t delay, std::optional<std::string> data) {
            if (*finished) {
                return;
            }
            *finished = true;
            timer->cancel();
            boost::system::error_code ignored;
            socket->close(ignored);
            done(delay, std::move(data));
        };
        addCanceler(number, [finish] { finish(-1, std::nullopt); });
        timer->expires_after(replyTimeout());
        timer->async_wait([finish](const boost::system::error_code& error) {
            if (!error) {
                finish(-1, std::nullopt);
            }
        });
        auto self = shared_from_this();
        // The function holds a pointer to itself so that a stray datagram can start another
        // receive. That circle is undone by clearing it when the receiving ends; each path out of
        // the handler must either call it again or clear it.
        auto receive = std::make_shared<std::function<void()>>();
        *receive = [self, socket, buffer, finish, sent, number, payload, receive]() {
            socket->async_receive(asio::buffer(*buffer), [self, buffer, finish, sent, number, receive](
                                                             const boost::system::error_code& error,
                                                             size_t bytes) {
                if (error) {
                    // A closed port answers with ICMP unreachable: no answer.
                    finish(-1, std::nullopt);
                    *receive = nullptr;
                    return;
                }
                std::string extra;
                if (!matchProbe(std::string(buffer->data(), bytes), self->id, number, self->areas, &extra)) {
                    (*receive)();  // a stray datagram: keep waiting
                    return;
                }
                std::optional<std::string> data;
                // For a plain udp probe the extra text is dropped and the callback gets no data.
                if (self->type == PingType::nodeProbe && !extra.empty()) {
                    data = std::move(extra);
                }
                finish(delaySince(sent), std::move(data));
                *receive = nullptr;
            });
        };
        (*receive)();
    }

    template <typename Done>
    void icmpAttempt(uint32_t number, Done done) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(ip, ec);
        using Protocol = asio::generic::datagram_protocol;
        auto socket = std::make_shared<Protocol::socket>(io);
        if (!ec) {
            // An unprivileged ICMP datagram socket (net.ipv4.ping_group_range).
            socket->open(Protocol(AF_INET, IPPROTO_ICMP), ec);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(address.to_uint());
        // The areas are not sent over ICMP, so the payload is the bare 12-byte header and the
        // whole packet is 8 + 12 = 20 bytes.
        const std::string payload = encodeProbe(id, number, {});
        std::string packet(8, '\0');
        packet[0] = 8;  // echo request; the kernel sets the identifier and checksum
        // The sequence field holds the low 16 bits of the attempt: 258 gives the bytes 1 and 2. It
        // wraps after 65535, but replies are matched by the full number in the payload.
        packet[6] = static_cast<char>((number >> 8) & 0xff);
        packet[7] = static_cast<char>(number & 0xff);
        packet += payload;
        const auto sent = Clock::now();
        if (!ec) {
            socket->send_to(asio::buffer(packet), Protocol::endpoint(&to, sizeof(to)), 0, ec);
        }
        if (ec) {
            asio::post(io, [done] { done(-1, std::nullopt); });
            return;
        }
        auto buffer = std::make_shared<std::array<char, 2048>>();
        auto finish = armAttempt(number, socket, done);
        auto self = shared_from_this();
        // Refers to itself as in udpAttempt() and must likewise be cleared when the attempt is
        // over.
        auto receive = std::make_shared<std::function<void()>>();
        *receive = [self, socket, buffer, finish, sent, number, receive]() {
            socket->async_receive(asio::buffer(*buffer),
                                  [self, buffer, finish, sent, number, receive](
                                      const boost::system::error_code& error, size_t bytes) {
                                      if (error) {
                                          finish(-1);
                                          *receive = nullptr;
                                          return;
                                      }
                                      const std::string reply(buffer->data(), bytes);
                                      // Type 0 is an echo reply. Linux hands over the message
                                      // without the IP header on such a socket, so the payload
                                      // starts at byte 8; the length test has to precede substr(),
                                      // which throws beyond the end.
                                      if (reply.size() < 8 || static_cast<uint8_t>(reply[0]) != 0 ||
                                          !matchProbe(reply.substr(8), self->id, number, {}, nullptr)) {
                                          (*receive)();
                                          return;
                                      }
                                      finish(delaySince(sent));
                                      *receive = nullptr;
                                  });
        };
        (*receive)();
    }
};

std::shared_ptr<QWGlobalPing> QWGlobalPing::startPing(PingType type, const std::string& ip, uint16_t port,
                                                      int pingTimes, double interval, int lossCalcuCount,
                                                      PingLossCalcuType lossCalcuType,
                                                      const std::optional<std::vector<std::string>>& area,
                                                      PingHandleQueue handleQueue, Callback callback,
                                                      std::function<void()> stopCallback) {
    // All fields are set before the post below, which hands them to the probe thread; they must
    // not be touched from here afterwards.
    auto impl = std::make_shared<Impl>(probeContext());
    impl->type = type;
    impl->ip = ip;
    impl->port = port;
    // Zero attempts would leave nothing to report the end, so 0 is taken as 1. An interval that is
    // not positive becomes one second.
    impl->pingTimes = pingTimes == 0 ? 1 : pingTimes;
    impl->interval = interval > 0 ? interval : 1.0;
    impl->lossCount = lossCalcuCount;
    impl->lossType = lossCalcuType;
    if (area) {
        for (const std::string& a : *area) {
            // The areas "a" and "b" become "a,b".
            impl->areas += (impl->areas.empty() ? "" : ",") + a;
        }
    }
    impl->handleQueue = std::move(handleQueue);
    impl->callback = std::move(callback);
    impl->stopCallback = std::move(stopCallback);
    impl->id = g_nextProbeId.fetch_add(1);
    auto probe = std::make_shared<QWGlobalPing>(impl);
    // Has to be set before launch() is posted, as the probe may end, and drop the reference,
    // before this function returns.
    impl->keepAlive = probe;
    asio::post(impl->io, [impl] { impl->launch(); });
    return probe;
}

// May be called from any thread, including from a callback, and returns before the probe has
// stopped. Open attempts are still reported afterwards, then the stop callback; on a probe that
// has ended it does nothing.
void QWGlobalPing::stop() {
    auto impl = m_impl;
    asio::post(impl->io, [impl] { impl->stopNow(); });
}
