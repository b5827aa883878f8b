// The stack against the Linux kernel's own TCP/IP: the kernel routes arbitrary destinations into a TUN device
// of a private namespace and the stack terminates whatever arrives on "ho0".

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <fstream>
#include <sstream>

#include "tests/lwip/stackHarness.h"

using namespace stacktest;
using namespace std::chrono_literals;

namespace {

// One counter of the kernel's SNMP table ("Ip" "InHdrErrors") in this thread's namespace.
long snmpCounter(const std::string& group, const std::string& name) {
    // Network namespaces belong to threads, so the calling thread must already be in the private
    // one for these counts to be the right ones.
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    // The table comes in pairs of lines, the names and then the values, both led by the same group
    // word. Reading two lines per turn keeps them paired.
    while (std::getline(in, names) && std::getline(in, values)) {
        // The colon is part of the match so that "Udp" does not also pick up "UdpLite".
        if (names.rfind(group + ":", 0) != 0) {
            continue;
        }
        std::istringstream n(names), v(values);
        std::string key, value;
        // The first word of both lines is the group label. Dropping it from each keeps a name and
        // its value at the same position.
        n >> key;
        v >> value;
        while (n >> key && v >> value) {
            if (key == name) {
                return std::stol(value);
            }
        }
    }
    // Returned when the file can't be read or the group or name is absent. Two such results would
    // subtract to 0 and look like "no errors", so check a reading before using differences.
    return -1;
}

// Gives each test its own namespace and harness. The tests act as the client through kernel
// sockets, and look at stack state such as connections, pcb lists and flows inside call() or
// waitFor() rather than straight from the test thread.
class StackKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        // After a skip the test body does not run but TearDown still does, with both pointers
        // null; resetting those does nothing.
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        // The namespace must exist before the harness, whose device belongs in it. TearDown undoes
        // the two in reverse.
        m_ns = std::make_unique<TestNetns>();
        m_h = std::make_unique<StackHarness>(12345);
    }
    void TearDown() override {
        m_h.reset();
        m_ns.reset();
    }

    // Waits for the connection accepted at the given position, counted from 0 within the test.
    // Returns null if it does not show up in time. The pointer stays good while m_conns grows,
    // because the vector holds owning pointers and not the objects themselves.
    TcpConn* waitConn(size_t index) {
        TcpConn* c = nullptr;
        m_h->waitFor([&] {
            if (m_h->m_conns.size() > index) {
                c = m_h->m_conns[index].get();
                return true;
            }
            return false;
        });
        return c;
    }

    std::unique_ptr<TestNetns> m_ns;
    std::unique_ptr<StackHarness> m_h;
};

TEST_F(StackKernel, AcceptsAnyDestinationAndMovesDataBothWays) {
    struct Case {
        const char* ip;
        uint16_t port;
    };
    const Case cases[] = {{"203.0.113.7", 443}, {"198.51.100.20", 8080}, {"10.10.10.2", 22}};
    size_t idx = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.ip);
        int fd = kernelConnect(tc.ip, tc.port);
        ASSERT_GE(fd, 0);
        // Closed connections keep their place in m_conns, so the index goes on counting: the
        // second case waits for entry 1, the third for entry 2.
        TcpConn* c = waitConn(idx++);
        ASSERT_NE(c, nullptr);
        m_h->call([&] {
            EXPECT_EQ(ipText(c->local), tc.ip);
            EXPECT_EQ(c->localPort, tc.port);
            EXPECT_EQ(ipText(c->remote), "10.10.10.1");
            return 0;
        });
        // Far more than one receive window each way: only window updates keep it moving.
        const std::string up = pattern(300000, 1);
        const std::string down = pattern(200000, 2);
        // sendAll can block once the socket buffer and the peer's window are full, so it runs on
        // its own thread while this one watches the data arrive.
        std::thread sender([&] { EXPECT_TRUE(sendAll(fd, up)); });
        ASSERT_TRUE(m_h->waitFor([&] { return c->rx.size() == up.size(); }));
        sender.join();
        m_h->call([&] {
            EXPECT_TRUE(c->rx == up);
            m_h->send(*c, down);
            return 0;
        });
        EXPECT_TRUE(recvExactly(fd, down.size()) == down);
        ::close(fd);
        // The socket was read empty before the close, so the kernel sends a FIN. With unread bytes
        // left it would send a reset and gotFin would not be the outcome.
        ASSERT_TRUE(m_h->waitFor([&] { return c->gotFin; }));
        m_h->call([&] { return m_h->close(*c); });
    }
}

TEST_F(StackKernel, OrderlyCloseFromEachSide) {
    // Kernel closes first: the stack sees the FIN, answers with its own.
    {
        int fd = kernelConnect("203.0.113.1", 80);
        ASSERT_GE(fd, 0);
        TcpConn* c = waitConn(0);
        ASSERT_NE(c, nullptr);
        m_h->call([&] {
            // Set before any data is sent, so that the answer to the FIN needs no further step
            // from the test.
            c->closeOnFin = true;
            return 0;
        });
        ASSERT_TRUE(sendAll(fd, "hello"));
        ::shutdown(fd, SHUT_WR);
        // SHUT_WR closes the sending half alone, so the socket can still read. 0 means the stack's
        // FIN came; a reset or a timeout would give -1.
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);  // EOF from the stack
        ::close(fd);
        EXPECT_TRUE(m_h->waitFor([&] { return c->rx == "hello" && c->gotFin; }));
    }
    // Stack closes first: the kernel reads EOF, then closes; the connection leaves the active list.
    {
        int fd = kernelConnect("203.0.113.2", 81);
        ASSERT_GE(fd, 0);
        TcpConn* c = waitConn(1);
        ASSERT_NE(c, nullptr);
        m_h->call([&] {
            // The data is queued ahead of the FIN, so the kernel must see three bytes and then end
            // of stream.
            m_h->send(*c, "bye");
            return m_h->close(*c);
        });
        EXPECT_EQ(recvExactly(fd, 3), "bye");
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
        ::close(fd);
        // Having closed first, the stack's pcb stays on the active list through its FIN_WAIT
        // states and leaves it when the kernel's FIN arrives. Port 81 is used by this connection
        // alone, which makes it a usable search key.
        EXPECT_TRUE(m_h->waitFor([&] {
            for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
                if (p->local_port == 81) {
                    return false;
                }
            }
            return true;
        }));
        // The side that closes first ends in TIME_WAIT. Finding the pcb on that list shows the
        // close was orderly, since a reset would have removed it from both lists.
        EXPECT_TRUE(m_h->call([&] {
            for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
                if (p->local_port == 81) {
                    return true;
                }
            }
            return false;
        }));
    }
}

TEST_F(StackKernel, ResetFromEachSide) {
    {
        int fd = kernelConnect("203.0.113.3", 9000);
        ASSERT_GE(fd, 0);
        TcpConn* c = waitConn(0);
        ASSERT_NE(c, nullptr);
        // Linger switched on with a time of zero makes close() drop the connection with a reset
        // instead of a FIN.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        ::close(fd);  // RST
        EXPECT_TRUE(m_h->waitFor([&] { return c->errored; }));
        EXPECT_EQ(m_h->call([&] { return c->err; }), ERR_RST);
    }
    {
        int fd = kernelConnect("203.0.113.4", 9001);
        ASSERT_GE(fd, 0);
        TcpConn* c = waitConn(1);
        ASSERT_NE(c, nullptr);
        m_h->call([&] {
            m_h->abort(*c);
            return 0;
        });
        char b;
        // errno is cleared so that ECONNRESET can come from this recv alone. The pair of checks
        // tells a reset from end of stream (0) and from a timeout (another errno).
        errno = 0;
        EXPECT_LT(::recv(fd, &b, 1, 0), 0);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(fd);
    }
    // A close while delivered data is still unconsumed becomes a reset too.
    {
        int fd = kernelConnect("203.0.113.5", 9002);
        ASSERT_GE(fd, 0);
        TcpConn* c = waitConn(2);
        ASSERT_NE(c, nullptr);
        m_h->call([&] {
            c->keepData = true;
            return 0;
        });
        // Stop reporting consumption so the window stays reduced.
        m_h->call([&] {
            // Replaces the connection's receive callback with one that frees the data but never
            // calls tcp_recved, so the window is not opened again. A null pbuf is lwIP's way of
            // reporting the peer's FIN.
            tcp_recv(c->pcb, [](void*, tcp_pcb*, pbuf* p, err_t) -> err_t {
                if (p != nullptr) {
                    pbuf_free(p);
                }
                return ERR_OK;
            });
            return 0;
        });
        ASSERT_TRUE(sendAll(fd, std::string(100, 'x')));
        // lwIP's tcp_close sends a reset when the receive window is not fully open. Waiting until
        // exactly 100 bytes are missing makes sure the data was delivered before the close;
        // closing earlier could produce a plain FIN.
        ASSERT_TRUE(
            m_h->waitFor([&] { return c->pcb != nullptr && c->pcb->rcv_wnd == c->pcb->rcv_wnd_max - 100; }));
        m_h->call([&] { return m_h->close(*c); });
        char b;
        errno = 0;
        EXPECT_LT(::recv(fd, &b, 1, 0), 0);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(fd);
    }
}

TEST_F(StackKernel, ManyConnectionsAtOnce) {
    m_h->call([&] {
        // Installed before the first connect, so that every connection is set to echo, and to
        // close on FIN, as it is accepted.
        m_h->m_onAccept = [](TcpConn& c) {
            c.echo = true;
            c.keepData = false;
            c.closeOnFin = true;
        };
        return 0;
    });
    constexpr int kConns = 120;
    std::vector<int> fds;
    std::vector<std::string> payloads;
    for (int i = 0; i < kConns; i++) {
        std::string ip = "198.18." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
        int fd = kernelConnect(ip.c_str(), static_cast<uint16_t>(1000 + i));
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
        // Length and seed both differ per connection, from 8000 bytes up to 8000 + 37 * 119 =
        // 12403, so bytes that cross over to another connection fail the comparison.
        payloads.push_back(pattern(8000 + 37 * i, static_cast<uint32_t>(i)));
    }
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kConns; i++) {
        // The index is captured by value because the loop goes on changing it. The two vectors are
        // shared by reference, which works because they are complete before the first thread
        // starts.
        threads.emplace_back([&, i] {
            // The echo comes back while the upload is still going on. Writing and reading at the
            // same time keeps either direction from stalling on full buffers.
            std::thread w([&] { sendAll(fds[i], payloads[i]); });
            std::string back = recvExactly(fds[i], payloads[i].size());
            w.join();
            if (back == payloads[i]) {
                ok++;
            }
            ::shutdown(fds[i], SHUT_WR);
            // After the half-close this waits for the stack's own FIN before the descriptor is
            // closed.
            char b;
            ::recv(fds[i], &b, 1, 0);
            ::close(fds[i]);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), kConns);
    // Closed connections are still counted, so the size shows that each connect was accepted
    // exactly once.
    EXPECT_EQ(m_h->call([&] { return m_h->m_conns.size(); }), static_cast<size_t>(kConns));
}

TEST_F(StackKernel, RetransmitsThroughLossReorderAndDuplicates) {
    // A fast logical clock keeps the stack's retransmission timeouts short. The kernel's are its own: the
    // stack sends no timestamps, so an acknowledgment of a resent segment gives the kernel no round-trip
    // sample and its backed-off timeout stays doubled (seen at 13 s and more after a few losses near the
    // end of the upload). The waits allow for the kernel's longest timeout, not for a lucky run.
    m_h->setTimerInterval(10ms);
    Impairment imp{0.04, 0.03, 0.05};
    // Set before the connect, so the handshake goes through the impairment as well.
    m_h->setImpairment(imp, imp);
    // The counter is global to the stack, so the test compares it with its value at the start
    // instead of with zero.
    uint32_t rexmitBefore = m_h->call([] { return lwip_stats.tcp_rexmit; });
    int fd = kernelConnect("203.0.113.50", 5001);
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 120);
    TcpConn* c = waitConn(0);
    ASSERT_NE(c, nullptr);
    const std::string up = pattern(150000, 7);
    const std::string down = pattern(150000, 8);
    // The download is queued before the upload starts, so both directions recover from losses at
    // the same time and share acknowledgments.
    m_h->call([&] {
        m_h->send(*c, down);
        return 0;
    });
    std::thread sender([&] { EXPECT_TRUE(sendAll(fd, up)); });
    std::string got = recvExactly(fd, down.size());
    sender.join();
    EXPECT_TRUE(got == down);
    // The result is kept rather than asserted at once, so that the kernel's TCP state can be read
    // from the open socket for the failure message.
    const bool arrived = m_h->waitFor([&] { return c->rx.size() >= up.size(); }, 150s);
    tcp_info kernel{};
    socklen_t length = sizeof(kernel);
    ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &kernel, &length);
    ASSERT_TRUE(arrived) << m_h->call([&] { return c->rx.size(); }) << " of " << up.size()
                         << " bytes arrived; the kernel's timeout " << kernel.tcpi_rto << " us, backed off "
                         << static_cast<int>(kernel.tcpi_backoff) << " times";
    EXPECT_TRUE(m_h->call([&] { return c->rx == up; }));
    // Shows that the stack really had to resend. Without this a run in which nothing was lost
    // would pass and prove nothing.
    EXPECT_GT(m_h->call([] { return lwip_stats.tcp_rexmit; }), rexmitBefore);
    ::close(fd);
}

// One client socket sends to two destinations, and the first datagram creates a flow block that
// must then receive the others too. Each reply has to carry the address and port its own datagram
// was sent to.
TEST_F(StackKernel, UdpForAnyDestinationWithFlowBlocks) {
    std::atomic<int> listenerHits{0};
    m_h->call([&] {
        m_h->m_onUdpListener = [&](pbuf* p, const ip_addr_t* dst, uint16_t dport, const ip_addr_t* src,
                                   uint16_t sport) {
            listenerHits++;
            // Build the flow block as the bridge does: bound to the real destination, connected to the game.
            udp_pcb* f = udp_new();
            udp_bind_netif_flags(f, &m_h->m_netif, 1);
            f->so_options |= SOF_REUSEADDR;
            ip_addr_t d = *dst;
            ip_addr_t s = *src;
            EXPECT_EQ(udp_bind(f, &d, dport), ERR_OK);
            EXPECT_EQ(udp_connect(f, &s, sport), ERR_OK);
            auto flow = std::make_unique<UdpFlow>();
            flow->pcb = f;
            // On a flow block the address and port given to this callback are the datagram's
            // destination, not its sender as in plain lwIP. The sender is already known, since the
            // block is connected to it.
            udp_recv(
                f,
                [](void* arg, udp_pcb* pcb, pbuf* q, const ip_addr_t* addr, uint16_t port) {
                    auto* fl = static_cast<UdpFlow*>(arg);
                    std::string data(q->tot_len, '\0');
                    pbuf_copy_partial(q, data.data(), q->tot_len, 0);
                    fl->rx.push_back({data, {*addr, port}});
                    pbuf_free(q);
                    // Three bytes more than the data, for the "re:" prefix: "first" makes a reply
                    // of 8 bytes.
                    pbuf* r = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(data.size() + 3), PBUF_POOL);
                    std::string reply = "re:" + data;
                    pbuf_take(r, reply.data(), static_cast<uint16_t>(reply.size()));
                    // Reply from the destination this datagram went to.
                    ip_addr_t own = pcb->local_ip;
                    uint16_t ownPort = pcb->local_port;
                    pcb->local_ip = *addr;
                    pcb->local_port = port;
                    udp_send(pcb, r);
                    pcb->local_ip = own;
                    pcb->local_port = ownPort;
                    // udp_send does not take over the buffer, so it is still ours to free.
                    pbuf_free(r);
                },
                flow.get());
            // Deliver the first datagram through the flow as well.
            f->recv(f->recv_arg, f, p, &d, dport);
            // Moving the owner does not move the UdpFlow, so the pointer registered as the
            // callback's argument stays valid.
            m_h->m_udpFlows.push_back(std::move(flow));
        };
        return 0;
    });
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 5);
    sockaddr_in local = sockAddr("10.10.10.1", 5000);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    struct Case {
        const char* ip;
        uint16_t port;
        const char* payload;
    };
    const Case cases[] = {{"203.0.113.9", 27015, "first"},
                          {"203.0.113.9", 27015, "second"},
                          {"198.51.100.4", 3478, "nat-open"}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.payload);
        sockaddr_in dst = sockAddr(tc.ip, tc.port);
        ASSERT_GT(::sendto(fd, tc.payload, std::strlen(tc.payload), 0, reinterpret_cast<sockaddr*>(&dst),
                           sizeof(dst)),
                  0);
        char buf[256];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("re:") + tc.payload);
        char ip[32];
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        // The client never connected its socket, so it would take a reply from anywhere; the
        // source has to be compared by hand.
        EXPECT_STREQ(ip, tc.ip);
        EXPECT_EQ(ntohs(from.sin_port), tc.port);
    }
    // One listener hit created the NAT-open flow; the rest reached the flow block.
    EXPECT_EQ(listenerHits.load(), 1);
    m_h->call([&] {
        EXPECT_EQ(m_h->m_udpFlows.size(), 1u);
        EXPECT_EQ(m_h->m_udpFlows[0]->rx.size(), 3u);
        return 0;
    });
    ::close(fd);
}

// Enough datagrams from the stack for its 16-bit header identifier to wrap three times: the kernel
// verifies every header sum and counts each bad one, which it then drops.
TEST_F(StackKernel, EveryHeaderPassesTheKernelsCheckAcrossIdentifierWraps) {
    // The identifier has 65536 values, and 200000 / 65536 is about 3.05, hence three wraps. The
    // count is also a multiple of kBatch, so the send loop ends exactly on it.
    constexpr int kDatagrams = 200000;
    constexpr int kBatch = 250;
    constexpr int kInFlight = 16 * kBatch;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // 16 MiB of receive buffer. The FORCE form of the option goes past the system's limit, which
    // needs the privileges this fixture already requires.
    int room = 16 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    setTimeouts(fd, 5);
    sockaddr_in local = sockAddr("10.10.10.1", 5001);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    const long hdrErrors = snmpCounter("Ip", "InHdrErrors");
    const long sumErrors = snmpCounter("Ip", "InCsumErrors");
    const long udpSumErrors = snmpCounter("Udp", "InCsumErrors");
    // A -1 here would mean the table could not be read, and the differences taken at the end would
    // mean nothing.
    ASSERT_GE(hdrErrors, 0);
    std::atomic<int> received{0};
    std::thread reader([&] {
        char buf[64];
        // Ends at the full count or when nothing arrives within the socket's timeout, so missing
        // datagrams lead to a failed count at the end and not to a hang.
        while (received.load() < kDatagrams && ::recv(fd, buf, sizeof(buf), 0) > 0) {
            received++;
        }
    });
    udp_pcb* server = m_h->call([this] {
        // A flow block as the bridge makes it: on the interface, bound to the game server's address.
        udp_pcb* u = udp_new();
        udp_bind_netif_flags(u, &m_h->m_netif, 1);
        ip_addr_t own = ip_addr_make_ip4(ipaddr_addr("203.0.113.9"));
        udp_bind(u, &own, 27015);
        return u;
    });
    for (int sent = 0; sent < kDatagrams; sent += kBatch) {
        m_h->call([&] {
            ip_addr_t client = ip_addr_make_ip4(ipaddr_addr("10.10.10.1"));
            for (int i = sent; i < sent + kBatch; i++) {
                // PBUF_TRANSPORT leaves room in front of the payload for the UDP, IP and link
                // headers.
                pbuf* p = pbuf_alloc(PBUF_TRANSPORT, sizeof(i), PBUF_RAM);
                std::memcpy(p->payload, &i, sizeof(i));
                EXPECT_EQ(udp_sendto(server, p, &client, 5001), ERR_OK);
                pbuf_free(p);
            }
            return 0;
        });
        // The socket's queue never fills, so that every datagram sent is either taken or counted bad.
        auto until = std::chrono::steady_clock::now() + 5s;
        // sent + kBatch is the total handed over so far. After the batch that brings it to 4250,
        // the loop waits until at least 250 have been read. The deadline keeps a lost datagram
        // from blocking the test for good.
        while (sent + kBatch - received.load() > kInFlight && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The reader uses the descriptor, so it must finish before the close.
    reader.join();
    ::close(fd);
    m_h->call([&] {
        udp_remove(server);
        return 0;
    });
    EXPECT_EQ(snmpCounter("Ip", "InHdrErrors") - hdrErrors, 0);
    EXPECT_EQ(snmpCounter("Ip", "InCsumErrors") - sumErrors, 0);
    EXPECT_EQ(snmpCounter("Udp", "InCsumErrors") - udpSumErrors, 0);
    // Completes the counter checks: a datagram lost in some way that those counters do not record
    // would show up here.
    EXPECT_EQ(received.load(), kDatagrams);
}

TEST_F(StackKernel, FragmentedDatagramIsReassembledBothWays) {
    m_h->call([&] {
        m_h->m_onUdpListener = [&](pbuf* p, const ip_addr_t* dst, uint16_t dport, const ip_addr_t* src,
                                   uint16_t sport) {
            // Echo the whole datagram back from the destination it was sent to; it leaves fragmented.
            udp_pcb* f = udp_new();
            udp_bind_netif_flags(f, &m_h->m_netif, 0);
            ip_addr_t d = *dst;
            ip_addr_t s = *src;
            udp_bind(f, &d, dport);
            udp_connect(f, &s, sport);
            // The send is finished when udp_send returns, so the block can be removed straight
            // away. The pbuf still belongs to this callback and is freed last.
            udp_send(f, p);
            udp_remove(f);
            pbuf_free(p);
        };
        return 0;
    });
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 5);
    const std::string big = pattern(4000, 3);
    sockaddr_in dst = sockAddr("203.0.113.77", 4444);
    ASSERT_EQ(::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)),
              static_cast<ssize_t>(big.size()));
    // Twice the expected size, so a reply that is too long shows up in the length instead of being
    // cut to fit.
    std::string buf(8000, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(big.size()));
    buf.resize(static_cast<size_t>(n));
    EXPECT_TRUE(buf == big);
    // lwIP keeps unfinished datagrams on this list; empty means the request's fragments were all
    // joined and released.
    EXPECT_EQ(m_h->call([] { return reassdatagrams == nullptr; }), true);
    ::close(fd);
}

uint16_t icmpChecksum(const uint8_t* d, size_t n) {
    return inet_chksum(d, static_cast<uint16_t>(n));
}

// Sends one echo request from a kernel raw socket and waits for the matching reply.
bool kernelPing(const char* ip, uint16_t id, std::string* replySource) {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        return false;
    }
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Type 8 is an echo request. The checksum field must still be zero when the sum is taken, so
    // it is filled in last, after the identifier, sequence number and data.
    uint8_t req[16] = {8, 0, 0, 0};
    wr16(req + 4, id);
    wr16(req + 6, 1);
    std::memcpy(req + 8, "pingdata", 8);
    wr16(req + 2, icmpChecksum(req, sizeof(req)));
    sockaddr_in dst = sockAddr(ip, 0);
    ::sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
    bool got = false;
    // A raw socket also receives ICMP messages that are not our reply, so up to ten are looked at.
    // The first receive that times out ends the wait.
    for (int i = 0; i < 10 && !got; i++) {
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) {
            break;
        }
        // Raw IPv4 sockets deliver the IP header too. Its low four bits give the length in 32-bit
        // words: 0x45 means 5 * 4 = 20 bytes.
        size_t hl = (buf[0] & 0x0F) * 4u;
        // The length test comes first, so that the type and identifier are read only when they lie
        // inside the received bytes. Type 0 is an echo reply.
        if (static_cast<size_t>(n) >= hl + 8 && buf[hl] == 0 && rd16(buf + hl + 4) == id) {
            char t[32];
            ::inet_ntop(AF_INET, &from.sin_addr, t, sizeof(t));
            *replySource = t;
            got = true;
        }
    }
    ::close(fd);
    return got;
}

TEST_F(StackKernel, IcmpEchoForAnyDestination) {
    // No flow takes the request: the stack answers from the address that was pinged.
    std::string from;
    EXPECT_TRUE(kernelPing("198.51.100.7", 0x1234, &from));
    EXPECT_EQ(from, "198.51.100.7");

    // A flow block per echo identifier, answering through raw_sendto with the block's identifier.
    m_h->call([&] {
        m_h->m_onIcmpListener = [&](raw_pcb*, pbuf* p, const ip_addr_t* src) -> uint8_t {
            raw_pcb* f = raw_new(IP_PROTO_ICMP);
            uint16_t id;
            // The payload starts at the ICMP header here, with the identifier at offset 4. It is
            // copied as it stands, without a byte swap.
            std::memcpy(&id, static_cast<uint8_t*>(p->payload) + 4, 2);
            raw_bind_netif_ident(f, &m_h->m_netif, 0, id);
            // The callback is given the source alone; the pinged address is taken from the
            // listener block.
            ip_addr_t dst = m_h->m_icmpListener->remote_ip;
            ip_addr_t s = *src;
            raw_bind(f, &dst);
            raw_connect(f, &s);
            // Turns the request into a reply in place. Returning 1 tells lwIP that the packet was
            // taken, which obliges the callback to free it.
            raw_recv(
                f,
                [](void*, raw_pcb* pcb, pbuf* q, const ip_addr_t*) -> uint8_t {
                    auto* icmp = static_cast<uint8_t*>(q->payload);
                    icmp[0] = 0;
                    // kernelPing accepts nothing but the identifier it sent, 0x4321, so a
                    // successful ping proves that this value was replaced on the way out.
                    wr16(icmp + 4, 0x9999);  // the block restores the game's identifier
                    ip_addr_t to = pcb->remote_ip;
                    raw_sendto(pcb, q, &to);
                    pbuf_free(q);
                    return 1;
                },
                nullptr);
            // The first packet goes through the new flow too.
            uint8_t taken = f->recv(f->recv_arg, f, p, src);
            // Passes on the flow's verdict, so the caller knows that the packet has already been
            // freed.
            return taken;
        };
        return 0;
    });
    EXPECT_TRUE(kernelPing("203.0.113.99", 0x4321, &from));
    EXPECT_EQ(from, "203.0.113.99");
    EXPECT_TRUE(kernelPing("203.0.113.99", 0x4321, &from));  // now matched by the flow block

    // A flow block that lost its callback: the stack must not answer on its behalf, and says so.
    m_h->call([&] {
        // The flow block was bound with a flag value of 0, so this test finds it and passes over
        // blocks bound by name.
        for (raw_pcb* r = raw_pcbs; r != nullptr; r = r->next) {
            if ((r->netif_bind_flags & NETIF_BIND_BY_NAME) == 0) {
                raw_recv(r, nullptr, nullptr);
            }
        }
        // With the listener callback still in place a new flow could be made and answer the ping.
        // The orphan list is emptied so that its first entry comes from the ping that follows.
        m_h->m_onIcmpListener = nullptr;
        m_h->m_orphans.clear();
        return 0;
    });
    EXPECT_FALSE(kernelPing("203.0.113.99", 0x4321, &from));
    EXPECT_TRUE(
        m_h->call([&] { return !m_h->m_orphans.empty() && m_h->m_orphans[0].first == OrphanKind::Raw; }));
}

// Sends one IPv6 datagram and expects the stack to count it as refused and to create no UDP block
// for it.
TEST_F(StackKernel, Ipv6IsRefused) {
    uint64_t before = m_h->call([&] { return m_h->m_refusedV6; });
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 dst{};
    dst.sin6_family = AF_INET6;
    dst.sin6_port = htons(53);
    ::inet_pton(AF_INET6, "fd00::99", &dst.sin6_addr);
    ASSERT_GT(::sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
    ::close(fd);
    // The datagram reaches the stack some time after sendto returns, so the counter is polled
    // rather than read once.
    EXPECT_TRUE(m_h->waitFor([&] { return m_h->m_refusedV6 > before; }));
    EXPECT_EQ(m_h->call([] { return udp_pcb_hash_count(); }), 0u);
}

}  // namespace
