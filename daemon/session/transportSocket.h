#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/outputTransportBase.h"

// Socket chores every output transport does the same way. Each transport keeps
// its own log lines: these hand back the error and leave the logging to it.
namespace zvproxy::transportsocket {

template <class Socket>
inline constexpr bool kIsTcp = std::is_same_v<Socket, boost::asio::ip::tcp::socket>;

// One asynchronous write (TCP: write_some; UDP: send) of the buffer. The
// owner and the buffer are held until the handler has run.
template <class Socket>
void asyncSend(Socket& socket, std::shared_ptr<void> owner, BufferPtr buffer, AsyncIoHandler handler) {
    auto room = boost::asio::buffer(buffer->c_data(), buffer->size());
    auto done = [owner = std::move(owner), buffer, handler](const boost::system::error_code& e,
                                                            std::size_t n) { handler(e, n); };
    if constexpr (kIsTcp<Socket>) {
        socket.async_write_some(room, std::move(done));
    } else {
        socket.async_send(room, std::move(done));
    }
}

// One asynchronous read (TCP: read_some; UDP: receive) into the buffer's room.
template <class Socket>
void asyncRecv(Socket& socket, std::shared_ptr<void> owner, BufferPtr buffer, AsyncIoHandler handler) {
    auto room = boost::asio::buffer(buffer->data(), buffer->max_size());
    auto done = [owner = std::move(owner), buffer, handler](const boost::system::error_code& e,
                                                            std::size_t n) { handler(e, n); };
    if constexpr (kIsTcp<Socket>) {
        socket.async_read_some(room, std::move(done));
    } else {
        socket.async_receive(room, std::move(done));
    }
}

// The helpers below take the socket as its holder: a shared pointer, or an
// optional for an output that holds its socket itself.

// "<kind>:local-address|local-port|remote-address|remote-port"; an end that
// cannot be read shows as the any-address and port 0. "<kind>:"
// without a socket.
template <class SocketHolder>
std::string describe(const char* kind, const SocketHolder& socket) {
    if (!socket) {
        return std::string(kind) + ":";
    }
    boost::system::error_code error;
    const auto local = socket->local_endpoint(error);
    const auto remote = socket->remote_endpoint(error);
    return std::string(kind) + ":" + local.address().to_string() + "|" + std::to_string(local.port()) + "|" +
           remote.address().to_string() + "|" + std::to_string(remote.port());
}

// The native handle, or -1 without a socket (or, when asked, a closed one).
template <class SocketHolder>
int32_t handleOf(SocketHolder& socket, bool openOnly) {
    if (!socket || (openOnly && !socket->is_open())) {
        return -1;
    }
    return static_cast<int32_t>(socket->native_handle());
}

// Closes the socket, ignoring errors (this runs from Session teardown), and
// lets it go.
template <class SocketHolder>
void closeAndRelease(SocketHolder& socket) {
    if (!socket) {
        return;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    socket.reset();
}

// Cancels the socket's pending operations; answers the failure, if any.
template <class SocketHolder>
boost::system::error_code cancel(SocketHolder& socket) {
    boost::system::error_code error;
    if (socket) {
        socket->cancel(error);
    }
    return error;
}

// Shuts both directions of a TCP socket down so pending reads end; a socket
// that cannot be shut down is closed and let go instead. Answers the
// shutdown failure, if any.
inline boost::system::error_code shutdownTcp(std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
    boost::system::error_code error;
    if (!socket) {
        return error;
    }
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    if (error) {
        closeAndRelease(socket);
    }
    return error;
}

// The shutdown of a stream output whose write may still be in flight: the
// bytes of that write were taken from the flow already, so they go out first
// and the shutdown follows once the write is done (finishShutdown). `waiting`
// is the output's own mark of a shutdown held back. Answers the shutdown
// failure, if any.
inline boost::system::error_code shutdownAfterWrite(std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                                                    bool writing, bool& waiting) {
    if (socket && writing) {
        waiting = true;
        return {};
    }
    waiting = false;
    return shutdownTcp(socket);
}

// Called when the output's write is over (done or failed): true when a
// shutdown was waiting for it and has now been made.
inline bool finishShutdown(std::shared_ptr<boost::asio::ip::tcp::socket>& socket, bool& waiting) {
    if (!waiting) {
        return false;
    }
    waiting = false;
    shutdownTcp(socket);
    return true;
}

}  // namespace zvproxy::transportsocket
