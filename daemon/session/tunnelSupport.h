#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/fragment/packet/packetManager.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

class AsioTimer;
class Session;

// A relay tunnel's own UDP socket. Bound to the engine's io_context itself
// rather than through a polymorphic executor, which keeps the socket and
// every operation pending on it smaller: a flow holds one of each while idle.
using FlowSocket =
    boost::asio::basic_datagram_socket<boost::asio::ip::udp, boost::asio::io_context::executor_type>;

// Hands a new relay or direct socket to the socket-protect hook of the
// settings, when one is set. A socket the hook refuses must not carry
// traffic: the refusal is raised as a system error (operation not permitted)
// for the owner to treat like any other failure of that socket.
void protectNewSocket(int fd, bool basicFlow);

// Opens socket (a UDP socket not yet open) for the protocol's family. Every
// flow costs the engine a descriptor, and a process that runs out of them can
// neither reconnect its control session nor write its logs: a socket that
// would leave fewer than descriptorReserve() descriptors free is closed again
// and refused with a system error (too many open files).
// Its receive buffer is kFlowReceiveBuffer bytes.
void openFlowSocket(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol);
void openFlowSocket(FlowSocket& socket, const boost::asio::ip::udp& protocol);
inline constexpr int kFlowReceiveBuffer = 1 << 20;
// How many descriptors flows leave free under the current limit.
unsigned descriptorReserve();

// The `localaddress` setting as an address, or nothing when it is empty.
// A text that is no address raises a system error.
std::unique_ptr<boost::asio::ip::address> localBindAddress();

// Closes the flow's Session when it is still there. Never throws: this runs
// inside completion handlers, where an escaping exception would end the
// engine thread. `missing` is the log line for a Session that went away
// between the lock and the call.
void closeFlowSession(const std::weak_ptr<Session>& session, const char* missing);

// Ends a TCP flow whose connection cannot follow the engine to another
// uplink (its addresses are the old path's): the game gets a reset at once
// instead of a connection that hangs until its retransmissions give up. The
// Session goes as at the data plane's stop. Never throws.
void resetFlowOnPathChange(const std::weak_ptr<Session>& session, const char* what);

// The buffer for the next receive: the one handed back, made ready for reuse,
// or a fresh frame buffer when none is given.
BufferPtr receiveBuffer(BufferPtr buffer);

// The buffers a TCP stream (relay tunnel or direct socket) reads into. A quiet
// flow's armed read holds a frame buffer; once a read fills its buffer the
// flow is moving bulk data and reads up to kLargeRead bytes at a time, so the
// stream crosses in few reads and the stack gets large writes to cut into
// large segments. A read that brings less than a frame buffer holds goes back
// to frame buffers.
class StreamReadSize {
  public:
    // Four large segments of 44 at the usual MSS of 1460 (MTU 1500), with no
    // short tail segment of their own where the device takes them. One read,
    // one acknowledgment of the socket and one wake-up of the game for four
    // segments: a 64 KB read paid them for each segment, and the system calls
    // around the copies cost as much as the copies.
    static constexpr size_t kLargeRead = 4 * 44 * 1460;
    // Large read buffers each engine thread keeps for reuse (about 4 MB): the
    // reads in flight of four busy streams.
    static constexpr size_t kKeptLargeReads = 16;

    // A buffer for the next read: a frame buffer, or a large one, fresh or one
    // of the thread's kept large buffers that no one else holds any more.
    BufferPtr next() const;
    // After a read of got bytes into a buffer that had room bytes free.
    void update(size_t room, size_t got);
    bool large() const { return m_large; }

  private:
    bool m_large = false;
};

// Fills the header's address with the end point's family and bytes in
// network order.
void setHeaderAddress(const EndPointAdapter& endPoint, tunnelwire::UdpHeader& header);

// Sends one datagram on a connected UDP socket. A port-unreachable left by an
// earlier datagram surfaces on the next call and says nothing about this one,
// so that send is tried once more. The failure, if any, is left in error.
template <typename Socket>
std::size_t sendDatagram(Socket& socket, const uint8_t* data, std::size_t size,
                         boost::system::error_code& error) {
    error.clear();
    std::size_t sent = socket.send(boost::asio::buffer(data, size), 0, error);
    if (error == boost::asio::error::connection_refused) {
        error.clear();
        sent = socket.send(boost::asio::buffer(data, size), 0, error);
    }
    return sent;
}

// Sends the relay's close signal when the tunnel was acknowledged and its
// socket is open; answers the send failure, if any.
boost::system::error_code sendCloseSignal(std::optional<FlowSocket>& socket, bool acknowledged);

// Drains a UDP socket: up to kReadBatch datagrams per system call, into
// buffers of a small pool of the calling thread (a buffer the consumer kept is
// replaced, so nothing is read into a buffer someone still holds). An idle
// flow thus holds no receive buffer of its own.
inline constexpr size_t kReadBatch = 16;
// Datagrams read per drain before the caller yields to other work.
inline constexpr size_t kReadPerDrain = 4 * kReadBatch;

enum class DrainResult {
    kEmpty,    // the socket holds nothing more: wait for it to become readable
    kMore,     // the per-drain share was read: drain again after other work
    kStopped,  // the consumer answered false: stop reading
    kFailed,   // the socket failed (error set)
};

// Hands each datagram to deliver(buffer) (size = the datagram's length); a
// port-unreachable left by an earlier datagram is skipped. Datagrams larger
// than a buffer are dropped.
DrainResult drainDatagrams(int fd, const std::function<bool(BufferPtr&)>& deliver,
                           boost::system::error_code& error);
// The same for a socket that is not connected: with each datagram's sender.
DrainResult drainDatagramsFrom(
    int fd, const std::function<bool(BufferPtr&, const boost::asio::ip::udp::endpoint&)>& deliver,
    boost::system::error_code& error);

// What a flow runs once its socket is readable (or the wait failed).
template <typename Flow>
using OnReadable = void (Flow::*)(const boost::system::error_code&,
                                  const std::shared_ptr<boost::asio::ip::udp::socket>&);

// Waits for the flow's socket to become readable, then runs
// (flow.*readable)(error, socket). Nothing when there is no socket or a wait
// is armed already (readArmed); no buffer is held while waiting.
template <typename Flow>
void awaitReadable(Flow& flow, const std::shared_ptr<boost::asio::ip::udp::socket>& socket, bool& readArmed,
                   OnReadable<Flow> readable) {
    if (!socket || readArmed) {
        return;
    }
    readArmed = true;
    socket->async_wait(boost::asio::ip::udp::socket::wait_read,
                       [self = flow.shared_from_this(), socket, readable](
                           const boost::system::error_code& error) { ((*self).*readable)(error, socket); });
}

// Carries a flow's reading on after one drain of its socket (still the
// flow's): kEmpty waits for the socket to become readable again
// (flow.startReceive), kMore lets other work have its turn on executor before
// draining again through (flow.*readable)(no error, socket), socket being
// what names the flow's socket to its handler (the read counts as armed
// meanwhile), kStopped reads no more. True for kFailed, which the caller
// answers with the drain's error.
template <typename Flow, typename Executor, typename Socket, typename Readable>
bool readOnAfterDrain(DrainResult result, Flow& flow, const Executor& executor, const Socket& socket,
                      bool& readArmed, Readable readable) {
    switch (result) {
        case DrainResult::kEmpty:
            flow.startReceive(BufferPtr());
            return false;
        case DrainResult::kMore:
            readArmed = true;
            boost::asio::post(executor, [self = flow.shared_from_this(), socket, readable] {
                ((*self).*readable)(boost::system::error_code(), socket);
            });
            return false;
        case DrainResult::kStopped:
            return false;
        case DrainResult::kFailed:
            return true;
    }
    return false;
}

// The waits between connect headers of a UDP or ICMP tunnel that the relay
// has not acknowledged yet: the first after firstWaitMs, each further one
// twice as long up to longestWaitMs; after `sends` headers in all and one
// more wait the flow is given up.
struct ConnectRetryPlan {
    uint32_t firstWaitMs = 250;
    uint32_t longestWaitMs = 2000;
    uint32_t sends = 8;

    // The wait after the n-th header (n from 1).
    uint32_t waitAfter(uint32_t n) const;
};

// The connect headers of a UDP or ICMP tunnel until the relay acknowledges
// one: how many went out on the current socket, and the wait for the next
// after the plan's waits.
class ConnectRetry {
  public:
    void setPlan(const ConnectRetryPlan& plan) { m_plan = plan; }
    // Headers sent on the current socket.
    uint32_t sent() const { return m_sent; }
    // A new socket: its first header counts as the first again.
    void restart() { m_sent = 0; }
    // Counts a header that goes out now.
    void count() { ++m_sent; }

    // Arms the wait after the last header, on the flow's io_context; when it
    // runs out, (flow.*due)() runs, unless stop() came first or the flow is
    // gone.
    template <typename Flow>
    void arm(boost::asio::io_context& io, std::weak_ptr<Flow> flow, void (Flow::*due)()) {
        armWait(io, [flow = std::move(flow), due] {
            if (auto self = flow.lock()) {
                ((*self).*due)();
            }
        });
    }
    // For a wait that ran out unanswered: true when another header is to go
    // out (logged as such, `tunnel` naming the flow's kind); false when the
    // plan is used up, with the give-up logged and the retry stopped, for the
    // caller to end the flow.
    bool another(const char* tunnel);
    // Ends the wait, if any; a later arm() starts a fresh one.
    void stop();

  private:
    void armWait(boost::asio::io_context& io, std::function<void()> due);

    ConnectRetryPlan m_plan;
    uint32_t m_sent = 0;
    std::shared_ptr<AsioTimer> m_timer;  // only while waiting for the acknowledgement
};

// Adds the fragment in buffer (its tunnel header already taken off) to the
// reassembly. Nothing while fragments are still missing; -1 for a packet that
// cannot be put together; otherwise the whole packet's length, with buffer
// replaced by it.
std::optional<int64_t> reassembleFragment(packetManager& reassembly, std::mutex& mutex,
                                          const tunnelwire::UdpHeader& header, BufferPtr& buffer);

}  // namespace zvproxy
