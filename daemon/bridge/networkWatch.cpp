#include "daemon/bridge/networkWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dynstore/dynamicStore.h"

namespace zvproxy {

NetlinkNetworkWatch::~NetlinkNetworkWatch() {
    stop();
}

int NetlinkNetworkWatch::currentStatus() {
    return read_global_ipv4() ? 2 : 0;
}

void NetlinkNetworkWatch::start(std::function<void(int status)> changed) {
    stop();
    m_changed = std::move(changed);
    m_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (m_socket < 0 || m_wake < 0 ||
        bind(m_socket, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        stop();
        return;
    }
    m_thread = std::thread([this] { run(); });
}

void NetlinkNetworkWatch::stop() {
    if (m_wake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof(one));
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
}

void NetlinkNetworkWatch::run() {
    int last = currentStatus();
    char buffer[16384];
    // The kernel announces a link going down before it flushes the link's
    // routes, and sends no notice for the flushed IPv4 routes: read at the
    // notice, the default route may still be there. So the routes are read
    // once more a moment after the last notice of a burst.
    constexpr int kSettleMs = 300;
    bool settling = false;
    for (;;) {
        struct pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int ready = poll(fds, 2, settling ? kSettleMs : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0) {
            settling = false;
        } else {
            if (fds[1].revents != 0) {
                return;
            }
            while (recv(m_socket, buffer, sizeof(buffer), 0) > 0) {
            }
            settling = true;
        }
        int now = currentStatus();
        if (now != last) {
            last = now;
            if (m_changed) {
                m_changed(now);
            }
        }
    }
}

}  // namespace zvproxy
