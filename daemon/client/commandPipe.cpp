// The engine's control pipe: a datagram socket pair that only this process
// holds. Other threads write commands into one end; the engine thread reads
// the other end and acts on each command in turn.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/client/socks5Client.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/session/control/controlSessionManager.h"

namespace zvproxy {

// Both ends are made and connected as locals and published together under the lock, so a sender
// never sees half a pair. On failure the members keep what they held.
void socks5Client::createPipeSockets() {
    auto io = ioContext();
    if (!io) {
        return;
    }
    auto server = std::make_shared<Pipe>(*io);
    auto client = std::make_shared<Pipe>(*io);
    boost::system::error_code error;
    boost::asio::local::connect_pair(*server, *client, error);
    if (error) {
        PLOG_ERROR("create control pipe failed, message:%s", error.message().c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_pipeMutex);
    m_pipeServer = server;
    m_pipeClient = client;
    // Marks any read armed on an earlier pair as outdated. A read armed at 3 completes after a
    // close (4) and a create (5), finds that 3 is not 5 and leaves the new pair alone.
    ++m_pipeGeneration;
    PLOG_INFO("control pipe ready");
}

void socks5Client::closePipeSockets() {
    std::shared_ptr<Pipe> server;
    std::shared_ptr<Pipe> client;
    {
        std::lock_guard<std::mutex> lock(m_pipeMutex);
        // The pair is taken out under the lock and closed after it. Senders hold the same lock for
        // the whole send, so none can still be using the descriptor by the time it is closed.
        server = std::move(m_pipeServer);
        client = std::move(m_pipeClient);
        m_pipeServer.reset();
        m_pipeClient.reset();
        ++m_pipeGeneration;
    }
    for (auto* socket : {server.get(), client.get()}) {
        if (!socket) {
            continue;
        }
        boost::system::error_code error;
        // Cancelling makes a pending read complete with an error, and its handler then stops at
        // the generation test. Unlike a failed creation, a failed cancel or close leaves as an
        // exception; the sockets then close when their last shared pointer goes.
        socket->cancel(error);
        if (error) {
            throw boost::system::system_error(error, "cancel");
        }
        socket->close(error);
        if (error) {
            throw boost::system::system_error(error, "close");
        }
    }
}

void socks5Client::sendControlMessage(uint32_t type, const std::string& payload) {
    // Four bytes of type in host byte order, then the payload with neither length nor terminator,
    // since the datagram's own size gives the end. A payload of 5 characters makes 9 bytes.
    std::vector<uint8_t> datagram(sizeof(type) + payload.size());
    std::memcpy(datagram.data(), &type, sizeof(type));
    if (!payload.empty()) {
        std::memcpy(datagram.data() + sizeof(type), payload.data(), payload.size());
    }
    sendControlDatagram(datagram.data(), datagram.size());
}

void socks5Client::sendControlDatagram(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_pipeMutex);
    // With no open pipe the command is dropped without a log line.
    if (!m_pipeClient || !m_pipeClient->is_open()) {
        return;
    }
    // Never wait while holding the lock: the engine thread may need it to
    // drop the pipe, and it is the only reader that would make room.
    ssize_t sent = ::send(m_pipeClient->native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full queue ends up here too, because the send does not wait: the command is logged as
    // failed and not tried again.
    if (sent < 0) {
        PLOG_ERROR("send control message failed, error:%s", std::strerror(errno));
    } else if (sent == 0) {
        PLOG_ERROR("send control message failed.");
    }
}

void socks5Client::startPipeRead(BufferPtr buffer) {
    const BufferManager& frame = BufferManager::getFrame();
    // A buffer handed in is prepared for reuse, so one buffer can serve read after read; only a
    // call without one takes a new buffer.
    if (buffer) {
        (*frame.frame)[kFrameReadContext].prepare(*buffer);
    } else {
        buffer = newFrameBuffer(frame);
    }
    std::shared_ptr<Pipe> server;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_pipeMutex);
        // Socket and generation are read under one lock so that they belong to the same pair.
        server = m_pipeServer;
        generation = m_pipeGeneration;
    }
    if (!server) {
        return;
    }
    // One receive takes one datagram, and whatever exceeds max_size() is lost, so a payload must
    // fit into that size less the 4 type bytes. The handler holds a raw this, which has to outlive
    // the pending read.
    server->async_receive(boost::asio::buffer(buffer->data(), buffer->max_size()),
                          [this, buffer, generation](const boost::system::error_code& error, size_t bytes) {
                              onControlMessage(buffer, generation, error, bytes);
                          });
}

void socks5Client::onControlMessage(BufferPtr buffer, uint64_t generation,
                                    const boost::system::error_code& error, size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_pipeMutex);
        // The lock covers only this comparison. It must be free again below, because closing and
        // creating the pair take the same non-recursive mutex.
        if (generation != m_pipeGeneration) {
            // A read of a pair that has since been dropped.
            return;
        }
    }
    auto io = ioContext();
    if (error || bytes == 0) {
        PLOG_DEBUG("pipe server read message failed:%u, %d", static_cast<unsigned>(error.value()),
                   static_cast<int>(bytes));
        // A failed read replaces the whole pair, but only while the io context runs; during a
        // shutdown the pipe is left as it is.
        if (io && !io->stopped()) {
            closePipeSockets();
            createPipeSockets();
        }
    } else {
        buffer->set_size(bytes);
        handleControlMessage(buffer->c_data(), buffer->size());
    }
    // Asked for again because the command just handled may have been a stop. Reading goes on only
    // while the context still runs, and after a rebuild startPipeRead picks up the new pair.
    io = ioContext();
    if (io && !io->stopped()) {
        buffer->set_size(0);
        startPipeRead(buffer);
    }
}

void socks5Client::handleControlMessage(const uint8_t* data, size_t size) {
    // Too short to hold a type, so it is dropped without a word. Exactly 4 bytes is a valid
    // command with an empty payload.
    if (size < sizeof(uint32_t)) {
        return;
    }
    uint32_t type = 0;
    // Copied rather than read through a cast, since the buffer need not be aligned for a uint32_t.
    std::memcpy(&type, data, sizeof(type));
    handleCommand(type, std::string(reinterpret_cast<const char*>(data) + sizeof(type), size - sizeof(type)));
}

void socks5Client::handleCommand(uint32_t type, const std::string& payload) {
    switch (type) {
        case Stop:
            stopEngine();
            break;
        case StartExtraSessions:
            startExtraSessions();
            break;
        case Management:
            // Only this process holds the pipe; a management tool asks the
            // management socket, which answers the session list itself.
            PLOG_INFO("management request on the control pipe ignored");
            break;
        case Pause:
            // The command carries no game id here: it goes to all managers in the map, passing
            // over empty entries.
            for (auto& [gameId, manager] : m_managers) {
                if (manager) {
                    manager->pause();
                }
            }
            break;
        case Resume:
            for (auto& [gameId, manager] : m_managers) {
                if (manager) {
                    manager->resume();
                }
            }
            break;
        case DeleteProcessDivert:
            deleteProcessDivert(payload);
            break;
        case Cn2DownloadUp:
            ClientConfigure::instance()->cn2DownloadActive = true;
            PLOG_DEBUG("cn2 download is up.");
            break;
        case Cn2DownloadDown:
            // The flag goes down before the remote ports are closed, and the byte total is logged
            // while they are still open.
            ClientConfigure::instance()->cn2DownloadActive = false;
            if (m_delegator) {
                PLOG_DEBUG("cn2 download received:%llu bytes",
                           static_cast<unsigned long long>(m_delegator->cn2DownloadTotal()));
                m_delegator->closeRemotePorts("cn2_download");
            }
            PLOG_DEBUG("cn2 download is down.");
            break;
        case SetLogLevel: {
            // An empty payload leaves the current level alone instead of being parsed.
            if (payload.empty()) {
                break;
            }
            ClientConfigure* settings = ClientConfigure::instance();
            // The level is kept both in the settings and in the logger, so the two have to be
            // changed together.
            settings->logLevel = static_cast<uint32_t>(PlumoLog::parseLevel(payload));
            Singleton<PlumoLog>::instance()->setLevel(static_cast<int>(settings->logLevel));
            break;
        }
        default:
            // An unknown type is only logged; the caller goes on to the next read.
            PLOG_ERROR("unknow control type:%u", type);
            break;
    }
}

}  // namespace zvproxy
