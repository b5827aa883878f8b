#pragma once

// What the beds that put the stack behind a TUN device in a private namespace share (the tests' bed in
// tunStackBed.h and the benchmarks): shell commands, CPU clocks, a TCP connect with time-outs, and the
// stack's one interface "ho0" at 10.10.10.2/24 that takes every TCP, UDP and ICMP packet whatever its
// destination, with a TCP and a UDP listener on it. Only the stack's own headers: the benchmark built
// with its own copy of the stack includes it too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"

namespace zvtest {

// Runs cmd through the shell, its output discarded; answers the exit status (-1 when it did not exit).
inline int sh(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of the whole process.
inline double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// A kernel TCP connection to ip:port whose sends and receives give up after `seconds`; -1 when the
// connect fails.
inline int connectTo(const char* ip, uint16_t port, long seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The interface's set-up for netif_add: named "ho", MTU 1500, its output handed to Output.
template <netif_output_fn Output>
err_t initHoNetif(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->mtu = 1500;
    n->output = Output;
    return ERR_OK;
}

// Starts the stack with `nif` as its default interface at 10.10.10.2/24, taking every TCP, UDP and ICMP
// packet; `state` becomes the interface's state and `init` sets the interface up for netif_add.
inline void bringUpPassNetif(netif& nif, void* state, netif_init_fn init) {
    lwip_init();
    ip_addr_t addr{}, mask{}, gw{};
    ipaddr_aton("10.10.10.2", &addr);
    ipaddr_aton("255.255.255.0", &mask);
    netif_add(&nif, &addr, &mask, &gw, state, init, ip_input);
    netif_set_up(&nif);
    netif_set_link_up(&nif);
    netif_set_pass_tcp(&nif, 1);
    netif_set_pass_udp(&nif, 1);
    netif_set_pass_icmp(&nif, 1);
    netif_set_default(&nif);
}

// The same with the "ho" interface of initHoNetif, its output handed to Output.
template <netif_output_fn Output>
void bringUpPassNetif(netif& nif, void* state) {
    bringUpPassNetif(nif, state, &initHoNetif<Output>);
}

// A TCP listener for every address and port that reaches `nif`; `arg` is what onAccept gets.
inline tcp_pcb_listen* listenTcpOn(netif& nif, void* arg, tcp_accept_fn onAccept) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_to_netif(pcb, "ho0");
    tcp_bind_netif(pcb, &nif);
    tcp_pcb_listen* listener = tcp_listen(pcb, 255);
    tcp_arg(listener, arg);
    tcp_accept(listener, onAccept);
    return listener;
}

// A UDP block that receives the first datagram of every flow that reaches `nif`.
inline udp_pcb* listenUdpOn(netif& nif, void* arg, udp_recv_fn onDatagram) {
    udp_pcb* udp = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_netif(udp, &nif);
    udp_bind_to_netif(udp, "ho0");
    udp_recv(udp, onDatagram, arg);
    return udp;
}

}  // namespace zvtest
