/*
 * Runs an io_context on a thread of its own, records what a Session delivers, and echoes UDP and
 * TCP traffic. attachFlow() joins an output to a RecordingInput through a Session; offer() then
 * pushes bytes towards the output, and send() records what comes back. Deliveries sit behind
 * m_mutex, and m_changed wakes the tests waiting for them. releaseFlow() has to come before the
 * engine's stop(), because it posts its work to that thread and waits for it.
 */
#include "testbed/relay-node/tunnelHarness.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "daemon/common/bufferManager.h"

namespace zvtest {

namespace asio = boost::asio;

EngineThread::EngineThread(const std::string& netns) : m_io(new asio::io_context()) {
    // Without the work guard, m_io->run() would return as soon as no handler was pending, and
    // tasks posted later would never execute.
    m_work =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io->get_executor());
    std::promise<bool> entered;
    auto enteredFuture = entered.get_future();
    m_thread = std::thread([this, netns, &entered] {
        if (!netns.empty()) {
            // setns() moves just the calling thread, so it has to happen here and not in the
            // constructor. The descriptor can be closed afterwards, as the thread stays in the
            // namespace it joined.
            const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            // On failure the thread ends without running the io_context. Check ok() before calling
            // run(), which would otherwise wait forever for its result.
            entered.set_value(ok);
            if (!ok)
                return;
        } else {
            entered.set_value(true);
        }
        m_io->run();
    });
    // Waiting here keeps the captured local promise alive until the thread has set it, and makes
    // ok() final before the constructor returns.
    m_ok = enteredFuture.get();
}

EngineThread::~EngineThread() {
    stop();
}

// May be called repeatedly: a second call finds no guard and no joinable thread. Handlers still
// queued are abandoned, not drained. It must not be called on the engine thread, which cannot join
// itself.
void EngineThread::stop() {
    if (m_work) {
        m_work.reset();
        m_io->stop();
    }
    if (m_thread.joinable())
        m_thread.join();
}

uint64_t RecordingInput::send(zvproxy::BufferPtr buffer, std::shared_ptr<zvproxy::EndPointAdapter> endPoint) {
    // Answering 0 reports that nothing was taken, which is how a test plays a local side that
    // refuses data.
    if (!buffer || m_refuse)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.push_back({std::vector<uint8_t>(buffer->c_data(), buffer->c_data() + buffer->size()),
                            endPoint, std::chrono::steady_clock::now()});
    m_changed.notify_all();
    return buffer->size();
}

void RecordingInput::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is set under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep until its limit.
    m_closed.store(true);
    m_changed.notify_all();
}

void RecordingInput::flush() {
    auto session = getSession();
    if (!session)
        return;
    m_kept.flush([&](const zvproxy::BufferPtr& b, const std::shared_ptr<zvproxy::EndPointAdapter>& e) {
        return session->sendToOutput(b, e);
    });
}

// Without a session the bytes are dropped, not kept for a later flush().
void RecordingInput::offer(std::vector<uint8_t> bytes, std::shared_ptr<zvproxy::EndPointAdapter> to) {
    auto session = getSession();
    if (!session)
        return;
    m_kept.offer(
        [&](const zvproxy::BufferPtr& b, const std::shared_ptr<zvproxy::EndPointAdapter>& e) {
            return session->sendToOutput(b, e);
        },
        makeBuffer(bytes), std::move(to));
}

// done runs with m_mutex held, so it must use the vector it is given; calling deliveries() or
// stream() from it would deadlock. It is tested before the first wait, so data that has already
// arrived counts.
bool RecordingInput::waitFor(const std::function<bool(const std::vector<Delivery>&)>& done,
                             std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return done(m_deliveries); });
}

bool RecordingInput::waitClosed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_closed.load(); });
}

// The sum runs over all deliveries since the start: after 3 and then 5 bytes, a wait for 8
// succeeds, however the stream was split.
bool RecordingInput::waitStream(size_t n, std::chrono::milliseconds limit) {
    return waitFor(
        [n](const std::vector<Delivery>& all) {
            size_t total = 0;
            for (const auto& d : all)
                total += d.bytes.size();
            return total >= n;
        },
        limit);
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. It
// runs on the caller's thread.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<RecordingInput::Delivery> RecordingInput::deliveries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
}

std::vector<uint8_t> RecordingInput::stream() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<uint8_t> all;
    for (const auto& d : m_deliveries)
        all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    return all;
}

size_t RecordingInput::kept() const {
    return m_kept.size();
}

TestFlow attachFlow(EngineThread& engine, std::shared_ptr<zvproxy::OutputTransportBase> output) {
    TestFlow flow;
    flow.input = std::make_shared<RecordingInput>();
    flow.output = output;
    // The Session needs both ends to be built, so the ends are told about it afterwards.
    flow.session = std::make_shared<zvproxy::Session>(engine.ioPtr(), flow.input, output);
    flow.input->setSession(flow.session);
    output->setSession(flow.session);
    return flow;
}

void releaseFlow(EngineThread& engine, TestFlow& flow) {
    engine.run([&] {
        if (flow.session) {
            flow.session->close();
            flow.session->destroy();
        }
        // Clearing the flow inside the closure drops its references on the engine thread. A flow
        // without a session, such as one already released, passes through harmlessly.
        flow = TestFlow();
        return 0;
    });
}

zvproxy::BufferPtr makeBuffer(const std::vector<uint8_t>& bytes) {
    zvproxy::BufferPtr buffer = zvproxy::newFrameBuffer(zvproxy::BufferManager::getFrame());
    if (bytes.size() > buffer->max_size()) {
        // Data too long for a frame buffer gets an allocated one with 512 bytes to spare: 3000
        // bytes ask for 3512. The headroom of 256 is set before the append, so the data lands
        // behind it.
        buffer = zvproxy::BufferPtr(new zvproxy::BufferAllocated(bytes.size() + 512, 0));
        buffer->set_headroom(256);
    }
    buffer->append(bytes.data(), bytes.size());
    return buffer;
}

EchoServers::EchoServers(asio::io_context& io, const std::string& address) : m_io(io) {
    const auto a = asio::ip::make_address(address);
    // Port 0 lets the system pick a free port. The number is stored at once, so it can still be
    // read after the socket is closed.
    m_udp = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(a, 0));
    m_udpPort = m_udp->local_endpoint().port();
    m_acceptor = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(a, 0));
    m_tcpPort = m_acceptor->local_endpoint().port();
    readUdp();
    acceptTcp();
}

// Closing ends the UDP and accept loops. TCP connections already accepted own their sockets and
// run on until their peer closes or an error occurs.
void EchoServers::stop() {
    boost::system::error_code ignored;
    m_udp->close(ignored);
    m_acceptor->close(ignored);
}

std::vector<uint8_t> EchoServers::tcpSeen() const {
    std::lock_guard<std::mutex> lock(*m_seenMutex);
    return *m_seen;
}

void EchoServers::readUdp() {
    m_udp->async_receive_from(asio::buffer(m_buffer), m_from, [this, udp = m_udp](auto error, std::size_t n) {
        // A receive that finished just before close() arrives without operation_aborted, hence the
        // is_open() test. Both checks use the captured socket, not this.
        if (error == asio::error::operation_aborted || !udp->is_open())
            return;
        if (!error) {
            boost::system::error_code ignored;
            // The send is synchronous because the next receive reuses m_buffer and m_from.
            udp->send_to(asio::buffer(m_buffer.data(), n), m_from, 0, ignored);
        }
        readUdp();
    });
}

namespace {
// One accepted connection, kept alive by the handler of its pending read or write and freed when
// either fails. Reads and writes alternate because they share one data array.
struct EchoConnection : std::enable_shared_from_this<EchoConnection> {
    EchoConnection(asio::ip::tcp::socket s, std::shared_ptr<std::mutex> m,
                   std::shared_ptr<std::vector<uint8_t>> seen)
        : socket(std::move(s)), seenMutex(std::move(m)), seen(std::move(seen)) {}
    void read() {
        socket.async_read_some(asio::buffer(data), [self = shared_from_this()](auto error, std::size_t n) {
            if (error)
                return;
            {
                // The bytes are recorded before they are echoed, so a client that has its echo
                // back will find them in tcpSeen().
                std::lock_guard<std::mutex> lock(*self->seenMutex);
                self->seen->insert(self->seen->end(), self->data.begin(), self->data.begin() + n);
            }
            asio::async_write(self->socket, asio::buffer(self->data.data(), n),
                              [self](auto error2, std::size_t) {
                                  if (!error2)
                                      self->read();
                              });
        });
    }
    asio::ip::tcp::socket socket;
    // Shared with EchoServers, so a connection that outlives it still has a valid mutex and
    // record.
    std::shared_ptr<std::mutex> seenMutex;
    std::shared_ptr<std::vector<uint8_t>> seen;
    std::array<uint8_t, 16384> data{};
};
}  // namespace

void EchoServers::acceptTcp() {
    m_acceptor->async_accept([this, acceptor = m_acceptor](auto error, asio::ip::tcp::socket socket) {
        if (error)
            return;
        std::make_shared<EchoConnection>(std::move(socket), m_seenMutex, m_seen)->read();
        acceptTcp();
    });
}

}  // namespace zvtest
