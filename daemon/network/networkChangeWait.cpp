/*
 * Watches a source of network changes on an io_context and calls the owner back when a batch holds
 * a change that matters. start arms one wait on a duplicate of the source's descriptor; each
 * completion reads the batch, calls back at most once and arms the next wait. m_alive ties a
 * pending handler to its own start, so that after stop it does nothing. These steps share state
 * without a lock and must not run at the same time.
 */
#include "daemon/network/networkChangeWait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
constexpr uint32_t kLocalTable = 255;
}  // namespace

bool NetworkChangeWait::relevant(const NetworkChange& change) {
    // An overrun means that notices were lost, so it has to count as a change. Addresses and
    // routes count for IPv4 only, and routes in the kernel's local table do not.
    switch (change.kind) {
        case NetworkChange::Kind::Overrun:
        case NetworkChange::Kind::Link:
            return true;
        case NetworkChange::Kind::Address:
            return change.family == AF_INET;
        case NetworkChange::Kind::Route:
            return change.family == AF_INET && change.table != kLocalTable;
    }
    return false;
}

bool NetworkChangeWait::start(boost::asio::io_context& io, std::shared_ptr<NetworkChangeSource> source,
                              const char* what, std::function<void()> changed) {
    stop();
    if (!source) {
        auto netlink = std::make_shared<NetlinkChangeSource>();
        std::string error;
        if (!netlink->open(&error)) {
            PLOG_ERROR("%s:%s", what, error.c_str());
            return false;
        }
        source = netlink;
    }
    // Our own copy of the descriptor: the wait object closes what it holds.
    const int fd = source->descriptor() < 0 ? -1 : ::fcntl(source->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PLOG_ERROR("%s:no notification descriptor", what);
        return false;
    }
    m_source = std::move(source);
    m_changed = std::move(changed);
    m_wait = std::make_unique<boost::asio::posix::stream_descriptor>(io, fd);
    m_alive = std::make_shared<bool>(true);
    waitOnce();
    return true;
}

void NetworkChangeWait::stop() {
    m_alive.reset();
    if (m_wait) {
        boost::system::error_code ignored;
        m_wait->cancel(ignored);
        m_wait->close(ignored);
        m_wait.reset();
    }
    m_source.reset();
    m_changed = nullptr;
}

void NetworkChangeWait::waitOnce() {
    std::weak_ptr<bool> alive = m_alive;
    m_wait->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this, alive](const boost::system::error_code& error) {
                           // The token is tested before any member: once it has expired, this may
                           // point to a destroyed object.
                           if (alive.expired() || error || !m_source) {
                               return;
                           }
                           bool counts = false;
                           for (const NetworkChange& change : m_source->readChanges()) {
                               counts = counts || relevant(change);
                           }
                           // The owner may stop the wait from inside.
                           if (counts && m_changed) {
                               // Called through a copy, because a stop inside the callback clears
                               // m_changed and with it the function that is still running.
                               std::function<void()> changed = m_changed;
                               changed();
                           }
                           // After a stop or restart from inside the callback the old token has
                           // expired, so no second wait is armed beside the new one.
                           if (!alive.expired() && m_wait) {
                               waitOnce();
                           }
                       });
}

}  // namespace zvproxy
