#pragma once

// Helpers for driving the engine's tunnels and direct sockets against the test
// relay node: an engine thread (optionally inside a network namespace), a
// recording local side for a Session, and echo services.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/inputTransportBase.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/session.h"

namespace zvtest {

// An io_context run by a thread of its own; with a namespace name the thread
// enters that network namespace first, so every socket made on it lives there.
class EngineThread {
  public:
    explicit EngineThread(const std::string& netns = "");
    ~EngineThread();
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    boost::asio::io_context& io() { return *m_io; }
    boost::shared_ptr<boost::asio::io_context> ioPtr() { return m_io; }
    bool ok() const { return m_ok; }

    // Runs f on the thread and answers its result; exceptions are passed on.
    template <typename F>
    auto run(F f) -> decltype(f()) {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        boost::asio::post(*m_io, [task] { (*task)(); });
        return future.get();
    }
    void stop();

  private:
    boost::shared_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::thread m_thread;
    bool m_ok = true;
};

// The local side of a test flow: records what the far side delivers and offers
// data to the Session the way every input does (kept while not taken, offered
// again on flush).
class RecordingInput : public zvproxy::InputTransportBase {
  public:
    struct Delivery {
        std::vector<uint8_t> bytes;
        std::shared_ptr<zvproxy::EndPointAdapter> from;
        std::chrono::steady_clock::time_point at;
    };

    uint64_t send(zvproxy::BufferPtr buffer, std::shared_ptr<zvproxy::EndPointAdapter> endPoint) override;
    uint64_t upload(zvproxy::BufferPtr) override { return 0; }
    void close() override;
    std::string describe() override { return "test"; }
    void flush() override;

    // On the engine thread: hands data to the Session (kept when not taken).
    void offer(std::vector<uint8_t> bytes, std::shared_ptr<zvproxy::EndPointAdapter> to = nullptr);

    // From any thread.
    bool waitFor(const std::function<bool(const std::vector<Delivery>&)>& done,
                 std::chrono::milliseconds limit);
    bool waitClosed(std::chrono::milliseconds limit);
    // Until at least n bytes were delivered in all.
    bool waitStream(size_t n, std::chrono::milliseconds limit);
    std::vector<Delivery> deliveries() const;
    std::vector<uint8_t> stream() const;  // every delivered byte in order
    size_t kept() const;
    void setTakeLimit(bool refuse) { m_refuse = refuse; }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    zvproxy::KeptData m_kept;
    bool m_refuse = false;
};

struct TestFlow {
    std::shared_ptr<RecordingInput> input;
    std::shared_ptr<zvproxy::OutputTransportBase> output;
    std::shared_ptr<zvproxy::Session> session;
};

// On the engine thread: pairs the output with a recording input in a Session.
TestFlow attachFlow(EngineThread& engine, std::shared_ptr<zvproxy::OutputTransportBase> output);

// Polls the condition every 2 ms until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// On the engine thread: closes and tears down the flow's Session and lets go
// of its references, so nothing of it is touched from another thread.
void releaseFlow(EngineThread& engine, TestFlow& flow);

zvproxy::BufferPtr makeBuffer(const std::vector<uint8_t>& bytes);

// UDP and TCP echo services on an io_context (the caller's thread runs it).
class EchoServers {
  public:
    EchoServers(boost::asio::io_context& io, const std::string& address);
    uint16_t udpPort() const { return m_udpPort; }
    uint16_t tcpPort() const { return m_tcpPort; }
    // Every byte the TCP echo received, over all connections.
    std::vector<uint8_t> tcpSeen() const;
    void stop();

  private:
    void readUdp();
    void acceptTcp();
    boost::asio::io_context& m_io;
    std::shared_ptr<boost::asio::ip::udp::socket> m_udp;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::array<uint8_t, 65536> m_buffer{};
    boost::asio::ip::udp::endpoint m_from;
    uint16_t m_udpPort = 0;
    uint16_t m_tcpPort = 0;
    std::shared_ptr<std::mutex> m_seenMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<uint8_t>> m_seen = std::make_shared<std::vector<uint8_t>>();
};

}  // namespace zvtest
