/*
 * Serves management requests on a Unix datagram socket and answers the session list. The server
 * waits for readability, reads one datagram with its sender's credentials and address, refuses it
 * unless it comes from root, and either answers the session list itself or hands the command to
 * its handler, then waits again. An answer is first built as a whole, split into datagrams, and
 * then sent one by one with an end marker last. The receive buffer and the sender address are
 * shared by successive requests, so each request is handled before the next read.
 */
#include "daemon/management/clientManagement.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstring>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/management/managementRequest.h"
#include "daemon/management/sessionInfoReport.h"

namespace zvproxy {

clientManagement& clientManagement::getInstance() {
    static clientManagement instance;
    return instance;
}

std::vector<std::string> clientManagement::sessionListDatagrams(
    const std::list<std::shared_ptr<SessionInfo>>& records, size_t maxDatagram) {
    const ClientConfigure& settings = *ClientConfigure::instance();
    std::vector<std::string> datagrams;
    proxyProto::SessionInfos part;
    size_t partSize = 0;
    for (const auto& record : records) {
        if (!record) {
            continue;
        }
        proxyProto::SessionInfo entry;
        fillSessionInfo(entry, *record, settings.natOpen, settings.mtu);
        // The entry's own bytes plus its field key and length prefix.
        const size_t entrySize = entry.ByteSizeLong();
        // The length prefix is a varint: a 100-byte entry counts as 102 bytes, a 200-byte entry as
        // 203. Three length bytes cover entries up to 2097151 bytes.
        const size_t framed = entrySize + 1 + (entrySize < 128 ? 1 : entrySize < 16384 ? 2 : 3);
        // A part is closed before the entry that would overflow it. An entry that alone exceeds
        // maxDatagram still goes out, in a part of its own, since an empty part takes whatever
        // comes.
        if (partSize != 0 && partSize + framed > maxDatagram) {
            datagrams.push_back(part.SerializeAsString());
            part.Clear();
            partSize = 0;
        }
        *part.add_sessions() = std::move(entry);
        partSize += framed;
    }
    // After the loop partSize is 0 only when no record was added; the answer then still carries
    // one empty message.
    if (partSize != 0 || datagrams.empty()) {
        datagrams.push_back(part.SerializeAsString());
    }
    datagrams.push_back(std::string(1, static_cast<char>(kEndMarker)));
    return datagrams;
}

void clientManagement::showClientSessionList(const std::function<bool(std::span<const uint8_t>)>& send) {
    std::vector<std::string> datagrams;
    try {
        datagrams = sessionListDatagrams(SessionInfoManager::instance()->getSessions());
    } catch (const std::exception& e) {
        PLOG_ERROR("show client session list failed, error:%s", e.what());
        datagrams = {std::string(1, static_cast<char>(kEndMarker))};
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const std::string& datagram = datagrams[i];
        bool sent = false;
        try {
            sent = send(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
        } catch (const std::exception& e) {
            PLOG_ERROR("show client session list failed, error:%s", e.what());
        }
        // With five datagrams and a failure at index 1, i becomes 3 and the loop's increment makes
        // it 4, the marker. A failure of the marker itself ends the loop.
        if (!sent && i + 1 < datagrams.size()) {
            // Skip to the end marker so that the requester is not left waiting.
            i = datagrams.size() - 2;
        } else if (!sent) {
            break;
        }
    }
}

void clientManagement::showClientSessionList(
    const std::shared_ptr<boost::asio::ip::udp::socket>& socket,
    const std::shared_ptr<boost::asio::ip::udp::endpoint>& requester) {
    if (!socket || !requester) {
        return;
    }
    showClientSessionList([&](std::span<const uint8_t> bytes) {
        boost::system::error_code error;
        socket->send_to(boost::asio::buffer(bytes.data(), bytes.size()), *requester, 0, error);
        return !error;
    });
}

void clientManagement::showClientSessionList(int socket, const void* requester, uint32_t requesterLength) {
    showClientSessionList([&](std::span<const uint8_t> bytes) {
        // The socket is non-blocking; a requester that reads slowly fills its
        // queue, so wait (briefly, bounded) for room instead of losing parts.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (::sendto(socket, bytes.data(), bytes.size(), 0, static_cast<const sockaddr*>(requester),
                         static_cast<socklen_t>(requesterLength)) >= 0) {
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;
            }
            // Twenty waits of at most 100 ms bound one datagram to about two seconds, during which
            // the calling thread is blocked.
            pollfd room{socket, POLLOUT, 0};
            ::poll(&room, 1, 100);
        }
        PLOG_ERROR("show client session list failed, error:%s", std::strerror(errno));
        return false;
    });
}

std::string ManagementServer::defaultRuntimeDir() {
    return "/run/pondrake";
}

ManagementServer::ManagementServer(boost::asio::io_context& io, std::string runtimeDir,
                                   CommandHandler otherCommands)
    : m_io(io),
      m_runtimeDir(std::move(runtimeDir)),
      m_otherCommands(std::move(otherCommands)),
      m_buffer(65536) {}

ManagementServer::~ManagementServer() {
    stop();
}

bool ManagementServer::start() {
    // The slash, the file name and the closing NUL must fit in sun_path too: with 108 bytes there
    // and 15 for the name, the directory may have at most 91 characters.
    if (m_runtimeDir.empty() ||
        m_runtimeDir.size() + 1 + std::strlen(kSocketName) >= sizeof(sockaddr_un::sun_path)) {
        PLOG_ERROR("management socket directory unusable:%s", m_runtimeDir.c_str());
        return false;
    }
    if (::mkdir(m_runtimeDir.c_str(), 0700) != 0 && errno != EEXIST) {
        PLOG_ERROR("management socket directory %s: %s", m_runtimeDir.c_str(), std::strerror(errno));
        return false;
    }
    // The directory must be ours and closed to others: a directory that
    // someone else can write lets them replace the socket.
    struct stat dir {};
    // lstat does not follow a symbolic link, so a link in place of the directory fails S_ISDIR.
    if (::lstat(m_runtimeDir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_uid != ::geteuid() ||
        (dir.st_mode & 0077) != 0) {
        PLOG_ERROR("management socket directory %s is not a private directory", m_runtimeDir.c_str());
        return false;
    }
    const std::string path = socketPath();
    struct stat old {};
    // bind fails on a path that exists, so a socket left by an earlier run is removed first;
    // anything else under that name is left in place.
    if (::lstat(path.c_str(), &old) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            PLOG_ERROR("management socket path %s is taken", path.c_str());
            return false;
        }
        ::unlink(path.c_str());
    }
    try {
        using Protocol = boost::asio::local::datagram_protocol;
        m_socket = std::make_unique<Protocol::socket>(m_io, Protocol());
        m_socket->bind(Protocol::endpoint(path));
        // bind creates the file with a mode that depends on the umask, so the mode is set
        // explicitly.
        if (::chmod(path.c_str(), 0600) != 0) {
            PLOG_ERROR("management socket mode: %s", std::strerror(errno));
            m_socket.reset();
            ::unlink(path.c_str());
            return false;
        }
        // Makes the kernel attach the sender's credentials to each datagram; without them
        // onDatagram refuses every request.
        const int on = 1;
        ::setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    } catch (const std::exception& e) {
        PLOG_ERROR("management socket %s: %s", path.c_str(), e.what());
        m_socket.reset();
        return false;
    }
    // Cleared before read, which arms nothing while it is set; this also lets a stopped server
    // start again.
    m_stopped = false;
    PLOG_INFO("local management socket:%s", path.c_str());
    read();
    return true;
}

void ManagementServer::stop() {
    if (m_stopped) {
        return;
    }
    // Set before the close so that a wait handler still to run returns without touching the
    // socket.
    m_stopped = true;
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
        ::unlink(socketPath().c_str());
    }
}

void ManagementServer::read() {
    if (m_stopped || !m_socket) {
        return;
    }
    // The handler holds no strong reference, so a pending wait does not keep the server alive. The
    // server must already be owned by a shared_ptr, or lock yields null and nothing is read.
    std::weak_ptr<ManagementServer> weak = weak_from_this();
    m_socket->async_wait(boost::asio::socket_base::wait_read, [weak](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || self->m_stopped || !self->m_socket) {
            return;
        }
        if (error) {
            PLOG_ERROR("management socket wait failed:%s", error.message().c_str());
            return;
        }
        // recvmsg by hand for the sender's credentials.
        sockaddr_un from{};
        iovec part{self->m_buffer.data(), self->m_buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // The datagram may be gone by now, so the read must not block the io_context's thread; in
        // that case it simply waits again.
        const ssize_t got = ::recvmsg(self->m_socket->native_handle(), &message, MSG_DONTWAIT);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                PLOG_ERROR("management socket read failed:%s", std::strerror(errno));
            }
            self->read();
            return;
        }
        uint32_t uid = 0;
        bool haveCredentials = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
                uid = credentials.uid;
                haveCredentials = true;
            }
        }
        // recvmsg has set msg_namelen to the real address length, which tells a named sender from
        // an unnamed one and is the length a reply needs.
        self->m_sender.assign(reinterpret_cast<const uint8_t*>(&from),
                              reinterpret_cast<const uint8_t*>(&from) + message.msg_namelen);
        self->onDatagram(static_cast<size_t>(got), uid, haveCredentials);
        // A command may have stopped the server; read checks that before it arms another wait.
        self->read();
    });
}

void ManagementServer::onDatagram(size_t bytes, uint32_t senderUid, bool haveCredentials) {
    // Root's uid is 0, which is also the initial value in read, so missing credentials need the
    // separate flag.
    if (!haveCredentials || senderUid != 0) {
        ++m_refused;
        PLOG_WARN("management request refused, sender uid:%d",
                  haveCredentials ? static_cast<int>(senderUid) : -1);
        return;
    }
    const auto request = parseManagementRequest(std::span<const uint8_t>(m_buffer.data(), bytes));
    if (!request) {
        PLOG_INFO("management request dropped, %d bytes", static_cast<int>(bytes));
        return;
    }
    const uint32_t command = request->command;
    if (command == kSessionList) {
        // A sender that did not bind has no address beyond the family, so there is nowhere to send
        // the list.
        if (m_sender.size() <= sizeof(sa_family_t)) {
            PLOG_INFO("session list request without a reply address dropped");
            return;
        }
        clientManagement::getInstance().showClientSessionList(m_socket->native_handle(), m_sender.data(),
                                                              static_cast<uint32_t>(m_sender.size()));
        return;
    }
    if (m_otherCommands) {
        m_otherCommands(command, request->payload);
    } else {
        PLOG_INFO("unknow control type:%u", command);
    }
}

}  // namespace zvproxy
