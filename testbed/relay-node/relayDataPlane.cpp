/*
 * Carries the tunnelled traffic of the test relay: TCP flows are joined to the destination their
 * header names, and UDP clients share one socket and are told apart by their address. A flow opens
 * with a connect header that is recorded, parsed and checked for its token, then answered with a
 * 14-byte acknowledgement. After that TCP bytes are forwarded both ways, while UDP datagrams are
 * unwrapped, sent on or answered by the node itself, and their replies wrapped again. The receive
 * batch and the reply buffer are shared by the flows without a lock, so the handlers must run on
 * one thread.
 */
#include "testbed/relay-node/relayDataPlane.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "daemon/common/ipv4Wire.h"
#include "daemon/fragment/packet/packetManager.h"
#include "daemon/kcp/kcp.h"
#include "daemon/kcp/kcpClock.h"
#include "daemon/session/tunnelWire.h"

namespace zvtest {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
namespace wire = zvproxy::tunnelwire;

// Expects a fresh ConnectRecords: optional records switch their flags on, and nothing switches
// them off. A missing destination is no error here, which leaves that check to the TCP flow. An
// mtu of 0 stands for no such record.
bool parseConnectHeader(std::span<const uint8_t> bytes, ConnectRecords& out) {
    const wire::ConnectParse parsed = wire::parseConnectHeader(bytes);
    if (parsed.error != wire::ConnectError::kNone) {
        std::cerr << "relay: connect header refused: " << wire::connectErrorText(parsed.error) << "\n";
        return false;
    }
    const wire::ConnectHeader& h = parsed.header;
    out.tokenId = h.tokenId;
    out.token = h.token;
    if (const auto d = h.destination()) {
        out.hasDestination = true;
        out.destination = asio::ip::address_v4(d->address);
        out.destinationPort = d->port;
    }
    if (const auto key = h.scrambleKey()) {
        out.hasKey = true;
        out.key = *key;
    }
    if (const auto session = h.relaySession()) {
        out.hasRelaySession = true;
        out.relaySession = *session;
    }
    out.mtu = h.mtu().value_or(0);
    out.kcp = h.has(wire::kRecordKcp);
    out.icmp = h.has(wire::kRecordIcmp);
    return true;
}

// ---------------------------------------------------------------- TCP

struct RelayDataPlane::TcpFlow : std::enable_shared_from_this<TcpFlow> {
    // The relay's list holds weak pointers, so the flow lives through the self captured by its
    // pending handlers and is freed when the last of them ends.
    TcpFlow(RelayDataPlane& relay, tcp::socket client)
        : relay(relay), client(std::move(client)), target(relay.m_io), timer(relay.m_io) {}

    // Reads the header in two steps, as its length is known from the first six bytes. The size
    // returned covers the whole header: with 40, another 34 bytes are read to offset 6.
    void start() {
        head.resize(6);
        asio::async_read(client, asio::buffer(head), [self = shared_from_this()](auto error, std::size_t) {
            if (error)
                return self->stop();
            const auto size = wire::connectHeaderSize(self->head);
            if (!size)
                return self->stop();
            // Growing the vector keeps the six bytes already read, so the header ends up in one
            // piece for recording and parsing.
            self->head.resize(*size);
            asio::async_read(self->client, asio::buffer(self->head.data() + 6, *size - 6),
                             [self](auto error2, std::size_t) {
                                 if (error2)
                                     return self->stop();
                                 self->onHeader();
                             });
        });
    }

    void onHeader() {
        // Recorded before any check, so connectHeaders() also lists headers that are then refused.
        relay.recordHeader(head);
        if (!parseConnectHeader(head, records) || !records.hasDestination || !relay.tokenAccepted(records) ||
            relay.m_config.faults.refuseFlows) {
            return stop();
        }
        // The acknowledgement waits for this connect, so a client that receives it knows the
        // destination was reached. A refused or failed flow is closed without one.
        target.async_connect(tcp::endpoint(records.destination, records.destinationPort),
                             [self = shared_from_this()](auto error) {
                                 if (error)
                                     return self->stop();
                                 self->sendAck();
                             });
    }

    void sendAck() {
        // Kept in a member because the asynchronous writes still need the bytes after this
        // function has returned.
        ackBytes = relay.ack();
        if (!relay.m_config.faults.splitAck) {
            asio::async_write(client, asio::buffer(ackBytes),
                              [self = shared_from_this()](auto error, std::size_t) {
                                  if (error)
                                      return self->stop();
                                  self->pump();
                              });
            return;
        }
        // The split sends 5 bytes, waits 30 ms and sends the other 9 of the 14, so the client has
        // to cope with a partial acknowledgement.
        asio::async_write(client, asio::buffer(ackBytes.data(), 5),
                          [self = shared_from_this()](auto error, std::size_t) {
                              if (error)
                                  return self->stop();
                              self->timer.expires_after(std::chrono::milliseconds(30));
                              // The wait's error is not looked at: after stop() the write fails on
                              // the closed socket and ends in stop() again.
                              self->timer.async_wait([self](auto) {
                                  asio::async_write(self->client, asio::buffer(self->ackBytes.data() + 5, 9),
                                                    [self](auto error2, std::size_t) {
                                                        if (error2)
                                                            return self->stop();
                                                        self->pump();
                                                    });
                              });
                          });
    }

    // One way of the flow: bytes read from `from`, scrambled in place, and not yet written to `to`.
    struct Way {
        // References to the flow's own sockets, so a Way is valid as long as its flow is.
        tcp::socket& from;
        tcp::socket& to;
        std::unique_ptr<uint8_t[]> buffer{new uint8_t[kStreamBuffer]};
        size_t pending = 0;  // read and not yet written
        size_t offset = 0;   // where they start in buffer
        // Handed to scramble() with each piece; kept per direction, so the two ways do not share a
        // position.
        uint32_t position = 0;
    };

    void pump() {
        // Counts flows that got as far as forwarding; those refused or failed earlier are not
        // included.
        relay.tcpFlows.fetch_add(1);
        boost::system::error_code error;
        // move() calls send and recv directly, and these must return EAGAIN instead of blocking
        // the thread that serves the other flows.
        client.non_blocking(true, error);
        if (!error)
            target.non_blocking(true, error);
        if (error)
            return stop();
        // If the first direction stops the flow, the second call sees the flag and returns at
        // once.
        move(up);
        move(down);
    }

    // Writes what is pending, then reads and writes while both sockets take it, as a bare forwarder
    // does: one system call a piece and a wait only where one of them is not ready. A way that keeps
    // finding bytes gives the node's other flows their turn after a few rounds.
    void move(Way& way) {
        // A posted turn or a finished wait can still arrive after stop().
        if (stopped)
            return;
        for (int round = 0; round < kRoundsATurn; ++round) {
            // Everything pending must leave before the next recv, which writes from the start of
            // the same buffer. It also slows a fast sender to the pace of the receiver.
            while (way.pending > 0) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error; the default
                // SIGPIPE would end the process.
                const ssize_t n =
                    ::send(way.to.native_handle(), way.buffer.get() + way.offset, way.pending, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return wait(way, way.to, tcp::socket::wait_write);
                    return stop();
                }
                // A send may take a part: of 1000 pending bytes with 600 taken, 400 remain and
                // start at offset 600.
                way.pending -= static_cast<size_t>(n);
                way.offset += static_cast<size_t>(n);
            }
            const ssize_t n = ::recv(way.from.native_handle(), way.buffer.get(), kStreamBuffer, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return wait(way, way.from, tcp::socket::wait_read);
                return stop();
            }
            // End of stream from one side ends the flow in both directions.
            if (n == 0)
                return stop();
            // Scrambled once, straight after reading, so a piece that needs several sends is not
            // scrambled again.
            if (records.hasKey)
                wire::scramble(std::span<uint8_t>(way.buffer.get(), static_cast<size_t>(n)), records.key,
                               way.position);
            way.pending = static_cast<size_t>(n);
            way.offset = 0;
        }
        // One turn takes at most 8 reads of 256 KiB, 2 MiB in all, and then queues behind the work
        // already waiting. Bytes still pending are written first on the next turn.
        asio::post(relay.m_io, [self = shared_from_this(), &way] { self->move(way); });
    }

    // A direction has either one wait or one posted turn outstanding, so its buffer is not used by
    // two calls at once. The captured self keeps the referenced Way alive.
    void wait(Way& way, tcp::socket& socket, tcp::socket::wait_type what) {
        socket.async_wait(what, [self = shared_from_this(), &way](const boost::system::error_code& error) {
            if (error)
                return self->stop();
            self->move(way);
        });
    }

    // May run several times. Closing the sockets ends the pending operations with errors, whose
    // handlers call stop() again and then let go of the flow.
    void stop() {
        stopped = true;
        boost::system::error_code ignored;
        client.close(ignored);
        target.close(ignored);
        timer.cancel();
    }

    RelayDataPlane& relay;
    tcp::socket client;
    tcp::socket target;
    asio::steady_timer timer;
    std::vector<uint8_t> head;
    ConnectRecords records;
    std::array<uint8_t, 14> ackBytes{};
    // Each direction reads and writes in large pieces (as much as a bare forwarder does a call) so
    // that the node, which stands in for the service's node, is not what limits a bulk flow; left
    // unfilled, untouched pages cost nothing.
    static constexpr size_t kStreamBuffer = 256 * 1024;
    static constexpr int kRoundsATurn = 8;
    Way up{client, target};
    Way down{target, client};
    bool stopped = false;
};

// ---------------------------------------------------------------- UDP

struct RelayDataPlane::UdpClient : std::enable_shared_from_this<UdpClient> {
    UdpClient(RelayDataPlane& relay, udp::endpoint peer, ConnectRecords records)
        : relay(relay), peer(std::move(peer)), records(records), upstream(relay.m_io), kcpTimer(relay.m_io) {
        // The client's own mtu wins; 0 means its header had none, and the configured one applies.
        mtu = records.mtu != 0 ? records.mtu : relay.m_config.replyMtu;
    }
    // Released here and not in stop(), so a handler that still holds the flow finds the KCP state
    // valid.
    ~UdpClient() {
        if (kcp != nullptr)
            ikcp_release(kcp);
    }

    // Opens either a raw ICMP socket or a UDP socket towards the far end, then KCP if asked for.
    // Errors from opening or binding are thrown to onUdpDatagram, which gives the flow up.
    void start() {
        if (records.icmp) {
            const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
            // A raw socket needs privileges. Without it the flow still starts, and echo() drops
            // its requests.
            if (fd >= 0) {
                icmpBuffer = std::make_unique<std::array<uint8_t, 65536>>();
                icmp = std::make_unique<asio::generic::raw_protocol::socket>(
                    relay.m_io, asio::generic::raw_protocol(AF_INET, IPPROTO_ICMP), fd);
                readIcmp();
            }
        } else {
            upstream.open(udp::v4());
            // Port 0 lets the kernel pick one. Each client has its own upstream socket, so a reply
            // arriving there belongs to that client without any lookup.
            upstream.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
            setBuffers(upstream.native_handle());
            readUpstream();
        }
        if (records.kcp) {
            // KCP accepts segments whose conversation number equals its own, so both ends have to
            // use the token id.
            kcp = ikcp_create(records.tokenId, this);
            ikcp_setoutput(kcp, &UdpClient::kcpOutput);
            ikcp_setmtu(kcp, mtu);
            // No-delay mode with a requested interval of 2 ms, fast resend after one skipped
            // acknowledgement, and congestion control off.
            ikcp_nodelay(kcp, 1, 2, 1, 1);
            relay.kcpFlows.fetch_add(1);
            // Gives KCP its first clock value, and either arms the timer or marks the clock as
            // resting.
            tick();
        }
    }

    void stop() {
        stopped = true;
        boost::system::error_code ignored;
        upstream.close(ignored);
        if (icmp)
            icmp->close(ignored);
        kcpTimer.cancel();
    }

    // KCP calls this for each datagram it wants sent; user is the this pointer given to
    // ikcp_create.
    static int kcpOutput(const char* buf, int len, ikcpcb*, void* user) {
        auto* self = static_cast<UdpClient*>(user);
        self->toPeer(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len)));
        return 0;
    }

    // KCP's clock runs while it has anything to flush; with nothing in flight
    // and nothing to acknowledge it rests until the next datagram either way.
    void tick() {
        if (stopped || kcp == nullptr)
            return;
        const uint32_t now = zvproxy::kcpClockMs();
        ikcp_update(kcp, now);
        // No timer is armed while resting. armKcp() starts the clock again once there is work.
        if (ikcp_busy(kcp) == 0) {
            kcpResting = true;
            return;
        }
        uint32_t wait = ikcp_check(kcp, now) - now;
        // ikcp_check gives an absolute time, hence the subtraction. A wait of 7 ms is used as it
        // is, while 0 or 40 becomes 3, which avoids both spinning and sleeping too long.
        if (wait == 0 || wait > 10)
            wait = 3;
        kcpTimer.expires_after(std::chrono::milliseconds(wait));
        kcpTimer.async_wait([self = shared_from_this()](auto error) {
            if (!error)
                self->tick();
        });
    }

    // Call before giving KCP input or data: its clock stood still during the rest, and stale time
    // would enter the new segments.
    void wakeKcp() {
        if (kcpResting)
            ikcp_update(kcp, zvproxy::kcpClockMs());
    }
    // Call after the input or data. It acts when the clock was resting, so a running timer is not
    // joined by a second one.
    void armKcp() {
        if (kcpResting && ikcp_busy(kcp) != 0) {
            kcpResting = false;
            tick();
        }
    }

    void toPeer(std::span<const uint8_t> bytes) {
        boost::system::error_code ignored;
        // Sent from the shared socket, so the client gets its replies from the port it wrote to. A
        // failed send counts as a lost datagram.
        relay.m_udp->send_to(asio::buffer(bytes.data(), bytes.size()), peer, 0, ignored);
    }

    // One datagram from the client after the acknowledgement.
    void fromPeer(std::span<const uint8_t> bytes) {
        if (kcp != nullptr) {
            wakeKcp();
            ikcp_input(kcp, reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
            armKcp();
            std::vector<uint8_t>& message = kcpMessage;
            message.resize(65536);
            // One datagram can complete several messages or none, so the loop runs until ikcp_recv
            // has no more to give.
            for (;;) {
                const int n =
                    ikcp_recv(kcp, reinterpret_cast<char*>(message.data()), static_cast<int>(message.size()));
                if (n <= 0)
                    break;
                tunnelDatagram(std::span<const uint8_t>(message.data(), static_cast<size_t>(n)));
            }
            relay.lastPeerDup.store(kcp->dup);
            return;
        }
        tunnelDatagram(bytes);
    }

    // Unwraps one datagram and chooses its way: wait for more fragments, ICMP echo, DNS upstream,
    // the node's own echo, or the real destination.
    void tunnelDatagram(std::span<const uint8_t> bytes) {
        const wire::ParsedUdp parsed = wire::parseUdpHeader(bytes, true);
        if (parsed.status != wire::UdpParse::kOk) {
            relay.badDatagrams.fetch_add(1);
            return;
        }
        const wire::UdpHeader& h = parsed.header;
        std::span<const uint8_t> payload = bytes.subspan(parsed.headerSize);
        // Declared outside the branch, because payload points into it after reassembly.
        std::vector<uint8_t> whole;
        if ((h.flags & wire::kFragment) != 0) {
            uint8_t key[6];
            key[0] = static_cast<uint8_t>(h.port >> 8);
            key[1] = static_cast<uint8_t>(h.port);
            std::memcpy(key + 2, h.address.data(), 4);
            auto packet = reassembly.addFragment(key, sizeof key, payload.data(), payload.size(), h.packetId,
                                                 h.index, (h.flags & wire::kLastFragment) != 0);
            // No packet is returned while fragments are still missing.
            if (!packet)
                return;
            // assemble() fills one entry per fragment; they are then joined into one run of bytes,
            // as the code below works on a single span.
            std::vector<iovec> parts(static_cast<size_t>(packet->getFragmentCount()));
            msghdr m{};
            m.msg_iov = parts.data();
            m.msg_iovlen = parts.size();
            if (packet->assemble(&m) != 0)
                return;
            for (const auto& p : parts) {
                const auto* b = static_cast<const uint8_t*>(p.iov_base);
                whole.insert(whole.end(), b, b + p.iov_len);
            }
            payload = whole;
        }
        if (h.ipv6) {
            relay.badDatagrams.fetch_add(1);
            return;
        }
        asio::ip::address_v4 to({h.address[0], h.address[1], h.address[2], h.address[3]});
        // An ICMP flow has no open UDP socket, so its datagrams must leave the function here.
        if (records.icmp) {
            return echo(to, payload);
        }
        uint16_t port = h.port;
        // Loopback as seen by the client means the node itself, which selects the special services
        // below.
        const bool loopback = to == asio::ip::address_v4::loopback();
        if (relay.m_config.dnsMasqPort != 0 && port == relay.m_config.dnsMasqPort && loopback) {
            // Strip the outTag record {1, n, text} and ask the upstream resolver.
            if (payload.size() < 2 || payload[0] != 1 || payload.size() < 2u + payload[1]) {
                relay.badDatagrams.fetch_add(1);
                return;
            }
            // Drops the two leading bytes and the text: with a length byte of 3, five bytes go and
            // the DNS query begins at the sixth.
            payload = payload.subspan(2u + payload[1]);
            boost::system::error_code ignored;
            upstream.send_to(asio::buffer(payload.data(), payload.size()), relay.m_config.dnsUpstream, 0,
                             ignored);
            return;
        }
        // The node's own echo services, answered from inside the tunnel:
        // the MTU probe gets its length back, the ping its payload.
        if (loopback && port == 0 && relay.m_config.mtuEcho) {
            relay.mtuEchoes.fetch_add(1);
            return reply(to, port, payload);
        }
        // Testing for a port other than 0 keeps a tunnelEchoPort of 0 from matching when the MTU
        // echo is off.
        if (loopback && port != 0 && port == relay.m_config.tunnelEchoPort) {
            relay.tunnelEchoes.fetch_add(1);
            return reply(to, port, payload);
        }
        boost::system::error_code ignored;
        upstream.send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(to, port), 0, ignored);
    }

    // Replies of the far end, drained many at a time into the node's shared
    // batch (a flow holds no receive buffer of its own).
    void readUpstream() {
        // Waits for readiness without reading, so an idle flow needs no buffer; the datagrams are
        // fetched by drain().
        upstream.async_wait(udp::socket::wait_read, [self = shared_from_this()](auto error) {
            if (!error)
                self->onUpstreamReadable();
        });
    }
    void onUpstreamReadable() {
        if (stopped)
            return;
        const bool more = relay.drain(upstream.native_handle(),
                                      [this](const sockaddr_in& from, std::span<const uint8_t> bytes) {
                                          // Returning false ends the draining once the flow has
                                          // stopped.
                                          if (stopped)
                                              return false;
                                          asio::ip::address_v4 address(ntohl(from.sin_addr.s_addr));
                                          uint16_t port = ntohs(from.sin_port);
                                          // Undoes the DNS redirection: the answer is shown as
                                          // coming from the loopback address and port the client
                                          // asked, not from the real resolver.
                                          if (relay.m_config.dnsMasqPort != 0 &&
                                              udp::endpoint(address, port) == relay.m_config.dnsUpstream) {
                                              address = asio::ip::address_v4::loopback();
                                              port = relay.m_config.dnsMasqPort;
                                          }
                                          reply(address, port, bytes);
                                          return true;
                                      });
        if (stopped)
            return;
        // Edge-triggered readiness: what is still queued is read on at once
        // (after others had their turn), not waited for.
        if (more)
            asio::post(relay.m_io, [self = shared_from_this()] { self->onUpstreamReadable(); });
        else
            readUpstream();
    }

    void echo(const asio::ip::address_v4& to, std::span<const uint8_t> payload) {
        if (!icmp || payload.empty())
            return;
        // The flow's packet may be a whole IPv4 packet or the ICMP message alone;
        // the reply takes the same form.
        ipForm = (payload[0] >> 4) == 4;
        std::span<const uint8_t> message = payload;
        if (ipForm) {
            // The client's IP header is taken off because the kernel puts its own in front of what
            // a raw ICMP socket sends. An 84-byte packet with a 20-byte header leaves a 64-byte
            // message; bytes beyond the stated total length are cut.
            const zvproxy::ipv4::Parse ip = zvproxy::ipv4::parseHeader(payload);
            if (ip.error != zvproxy::ipv4::Error::kNone)
                return;
            message = payload.subspan(ip.header.headerLength, ip.header.totalLength - ip.header.headerLength);
        }
        // Type 8 is an echo request, and its header takes 8 bytes. Other messages are dropped.
        if (message.size() < 8 || message[0] != 8)
            return;
        // The flow remembers one target and id, and a newer request replaces them. A late answer
        // that does not match the new pair is then ignored.
        echoTarget = to;
        echoId = static_cast<uint16_t>((message[4] << 8) | message[5]);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to.to_uint());
        ::sendto(icmp->native_handle(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
    }

    // A raw ICMP socket receives the host's ICMP traffic and not just this flow's, so type, source
    // and id are all checked. An error or a stopped flow ends the chain of reads.
    void readIcmp() {
        icmp->async_receive(
            asio::buffer(*icmpBuffer), [self = shared_from_this()](auto error, std::size_t n) {
                if (error || self->stopped)
                    return;
                std::span<const uint8_t> packet(self->icmpBuffer->data(), n);
                const zvproxy::ipv4::Parse ip = zvproxy::ipv4::parseHeader(packet);
                if (ip.error == zvproxy::ipv4::Error::kNone) {
                    const size_t ihl = ip.header.headerLength;
                    const asio::ip::address_v4 source(ip.header.source);
                    // The length test comes first, as the type and id bytes lie behind the IP
                    // header and may be absent in a short packet.
                    if (n >= ihl + 8 && packet[ihl] == 0 && source == self->echoTarget &&
                        static_cast<uint16_t>((packet[ihl + 4] << 8) | packet[ihl + 5]) == self->echoId) {
                        self->relay.icmpEchoes.fetch_add(1);
                        self->reply(source, 0, self->ipForm ? packet : packet.subspan(ihl));
                    }
                }
                self->readIcmp();
            });
    }

    // A reply from the far end back to the client, behind the tunnel header.
    void reply(const asio::ip::address_v4& address, uint16_t port, std::span<const uint8_t> payload) {
        wire::UdpHeader h;
        h.port = port;
        const auto b = address.to_bytes();
        std::copy(b.begin(), b.end(), h.address.begin());
        // Shared by all flows. It is filled and passed on within this call, so nothing may keep a
        // reference to it afterwards.
        std::vector<uint8_t>& out = relay.m_replyBuffer;
        out.resize(h.size() + payload.size());
        // KCP cuts large messages into segments itself, so the tunnel's own fragments are not used
        // here.
        if (kcp != nullptr) {
            wire::writeUdpHeader(out.data(), h);
            std::memcpy(out.data() + h.size(), payload.data(), payload.size());
            wakeKcp();
            ikcp_send(kcp, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()));
            // Sends the reply now instead of at the next tick.
            ikcp_flush(kcp);
            armKcp();
            return;
        }
        // The mtu limits the payload alone; the tunnel header comes on top of it.
        if (payload.size() <= mtu) {
            wire::writeUdpHeader(out.data(), h);
            std::memcpy(out.data() + h.size(), payload.data(), payload.size());
            toPeer(out);
            return;
        }
        // One id for all fragments of this reply. The counter is a byte and returns to 0 after
        // 255.
        h.packetId = fragmentId++;
        std::vector<std::vector<uint8_t>> fragments;
        // With an mtu of 1400, a payload of 3000 is cut into 1400, 1400 and 200 bytes, and the
        // third piece carries the last-fragment flag.
        for (size_t at = 0; at < payload.size(); at += mtu) {
            const size_t chunk = std::min<size_t>(mtu, payload.size() - at);
            h.flags =
                at + chunk >= payload.size() ? (wire::kFragment | wire::kLastFragment) : wire::kFragment;
            std::vector<uint8_t> f(h.size() + chunk);
            wire::writeUdpHeader(f.data(), h);
            std::memcpy(f.data() + h.size(), payload.data() + at, chunk);
            fragments.push_back(std::move(f));
            h.index = static_cast<uint8_t>(h.index + 1);
        }
        // The fragments are collected before sending so that this fault can turn their order
        // round. With the duplicate fault as well, three of them leave as 3, 3, 2, 2, 1, 1.
        if (relay.m_config.faults.reorderFragments)
            std::reverse(fragments.begin(), fragments.end());
        for (const auto& f : fragments) {
            toPeer(f);
            if (relay.m_config.faults.duplicateFragments)
                toPeer(f);
        }
    }

    RelayDataPlane& relay;
    udp::endpoint peer;
    ConnectRecords records;
    udp::socket upstream;
    std::unique_ptr<asio::generic::raw_protocol::socket> icmp;
    std::unique_ptr<std::array<uint8_t, 65536>> icmpBuffer;
    asio::steady_timer kcpTimer;
    ikcpcb* kcp = nullptr;
    // True while no KCP timer is armed.
    bool kcpResting = false;
    // One per client, so equal packet ids from different clients do not mix.
    packetManager reassembly;
    uint8_t fragmentId = 0;
    uint16_t mtu = 1400;
    std::vector<uint8_t> kcpMessage;
    // Target, id and form of the latest echo request, against which replies are matched and
    // shaped.
    asio::ip::address_v4 echoTarget;
    uint16_t echoId = 0;
    bool ipForm = false;
    bool stopped = false;
};

// ---------------------------------------------------------------- echo

struct RelayDataPlane::EchoPort : std::enable_shared_from_this<EchoPort> {
    // Opens and binds in the initialiser, so a port that is taken raises an error out of
    // RelayDataPlane::start().
    EchoPort(RelayDataPlane& relay, const asio::ip::address& address, uint16_t port)
        : socket(relay.m_io, udp::endpoint(address, port)) {}

    // The answer is sent synchronously, so buffer and from are free again before the next receive
    // reuses them.
    void read() {
        socket.async_receive_from(
            asio::buffer(buffer), from, [self = shared_from_this()](auto error, size_t n) {
                // A closed socket ends the loop. Other errors are passed over and reading goes on,
                // so one failed receive does not silence the port.
                if (error == asio::error::operation_aborted || !self->socket.is_open())
                    return;
                if (!error) {
                    boost::system::error_code ignored;
                    self->socket.send_to(asio::buffer(self->buffer.data(), n), self->from, 0, ignored);
                    self->echoed.fetch_add(1);
                }
                self->read();
            });
    }
    void stop() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    udp::socket socket;
    udp::endpoint from;
    std::array<uint8_t, 65536> buffer{};
    uint16_t port = 0;
    std::atomic<uint64_t> echoed{0};
};

uint64_t RelayDataPlane::directEchoes(uint16_t port) const {
    // The ports are fixed once started, so only the counters are shared.
    for (const auto& echo : m_echoPorts) {
        if (echo->port == port)
            return echo->echoed.load();
    }
    // The same result as for a known port that has echoed nothing yet.
    return 0;
}

// ---------------------------------------------------------------- node

RelayDataPlane::RelayDataPlane(asio::io_context& io, RelayConfig config)
    : m_io(io), m_config(std::move(config)) {}

RelayDataPlane::~RelayDataPlane() {
    stop();
}

void RelayDataPlane::start() {
    const auto address = asio::ip::make_address(m_config.bindAddress);
    m_acceptor = std::make_unique<tcp::acceptor>(m_io);
    m_acceptor->open(tcp::endpoint(address, 0).protocol());
    m_acceptor->set_option(tcp::acceptor::reuse_address(true));
    m_acceptor->bind(tcp::endpoint(address, m_config.tcpPort));
    m_acceptor->listen();
    // Read back from the socket, because with a configured port of 0 the kernel chooses the
    // number.
    m_tcpPort = m_acceptor->local_endpoint().port();
    m_udp = std::make_shared<udp::socket>(m_io);
    m_udp->open(udp::endpoint(address, 0).protocol());
    m_udp->bind(udp::endpoint(address, m_config.udpPort));
    m_udpPort = m_udp->local_endpoint().port();
    setBuffers(m_udp->native_handle());
    for (uint16_t port : m_config.echoPorts) {
        auto echo = std::make_shared<EchoPort>(*this, address, port);
        echo->port = port;
        m_echoPorts.push_back(echo);
        echo->read();
    }
    // Started after everything is bound, so a port that cannot be opened raises its error before
    // any flow is taken.
    acceptTcp();
    receiveUdp();
}

// Runs once. Flows may outlive it briefly through their handlers, which is why each is told to
// stop and not just dropped from the lists.
void RelayDataPlane::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    boost::system::error_code ignored;
    if (m_acceptor)
        m_acceptor->close(ignored);
    if (m_udp)
        m_udp->close(ignored);
    for (auto& [peer, client] : m_udpClients)
        client->stop();
    m_udpClients.clear();
    for (auto& weak : m_tcpFlows) {
        if (auto flow = weak.lock())
            flow->stop();
    }
    m_tcpFlows.clear();
    // The echo ports are closed but stay listed, so directEchoes() can still report their counts.
    for (auto& echo : m_echoPorts)
        echo->stop();
}

// Returns a copy taken under the lock, so the caller can look through it while new headers arrive.
std::vector<std::vector<uint8_t>> RelayDataPlane::connectHeaders() const {
    std::lock_guard<std::mutex> lock(m_headersMutex);
    return m_headers;
}

void RelayDataPlane::recordHeader(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_headersMutex);
    m_headers.emplace_back(bytes.begin(), bytes.end());
}

bool RelayDataPlane::tokenAccepted(const ConnectRecords& records) const {
    // Without a callback in the configuration, every token is accepted.
    return !m_config.acceptToken || m_config.acceptToken(records.tokenId, records.token);
}

std::array<uint8_t, 14> RelayDataPlane::ack() const {
    wire::RelaySession session{};
    // Copies the number's bytes as they lie in memory, so their order is that of the host.
    std::memcpy(session.data(), &m_config.relaySessionNumber, session.size());
    return wire::emitAck(session);
}

void RelayDataPlane::acceptTcp() {
    m_acceptor->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        // Closing the acceptor ends the chain of accepts here.
        if (error)
            return;
        auto flow = std::make_shared<TcpFlow>(*this, std::move(socket));
        // Finished flows leave expired pointers behind; clearing them at each accept keeps the
        // list from growing with every connection ever made.
        std::erase_if(m_tcpFlows, [](const auto& w) { return w.expired(); });
        m_tcpFlows.push_back(flow);
        flow->start();
        acceptTcp();
    });
}

void RelayDataPlane::setBuffers(int fd) {
    // Every client's datagrams arrive on one socket: room for a burst while
    // the node's one thread is busy elsewhere (forced past the system's cap
    // when running as root).
    const int bytes = 4 << 20;
    // The forced options need privileges. Without them the plain ones are tried, which the
    // system's limit may cut below the 4 MiB asked for.
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
}

// Hands queued datagrams to deliver. False means the socket ran empty or failed, or deliver asked
// to stop; true means the eight rounds were used up and the caller should come back. The bytes
// belong to the shared batch and are valid during the call alone.
bool RelayDataPlane::drain(int fd,
                           const std::function<bool(const sockaddr_in&, std::span<const uint8_t>)>& deliver) {
    constexpr size_t kSlot = 65536;
    // Allocated on first use and kept, one 64 KiB slot per datagram, which is enough for the
    // largest UDP payload.
    if (m_batch.empty())
        m_batch.resize(kBatch * kSlot);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> parts{};
    std::array<sockaddr_in, kBatch> senders{};
    for (int round = 0; round < 8; ++round) {
        // Set up anew each round, because recvmmsg writes the results, such as the address length,
        // into the same headers.
        for (size_t i = 0; i < kBatch; ++i) {
            parts[i] = iovec{m_batch.data() + i * kSlot, kSlot};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // Neither error says that the queue is empty: one is an interrupted call, the other
            // the echo of an earlier send. The round is spent and the next one reads on.
            if (errno == EINTR || errno == ECONNREFUSED)
                continue;
            return false;  // empty (or failed): wait for the next datagram
        }
        for (int i = 0; i < n; ++i) {
            const auto& m = messages[static_cast<size_t>(i)];
            if (m.msg_hdr.msg_namelen != sizeof(sockaddr_in) ||
                senders[static_cast<size_t>(i)].sin_family != AF_INET)
                continue;
            if (!deliver(
                    senders[static_cast<size_t>(i)],
                    std::span<const uint8_t>(m_batch.data() + static_cast<size_t>(i) * kSlot, m.msg_len)))
                return false;
        }
        // Fewer datagrams than slots means the queue was emptied, which saves one more call.
        if (static_cast<size_t>(n) < kBatch)
            return false;  // recvmmsg stopped at an empty read
    }
    return true;  // more may be waiting: read on after other work
}

void RelayDataPlane::receiveUdp() {
    m_udp->async_wait(udp::socket::wait_read, [this](const boost::system::error_code& error) {
        // A stopped relay does not wait again. Other errors fall through to the read, which finds
        // out what is there.
        if (error == asio::error::operation_aborted || m_stopped)
            return;
        onUdpReadable();
    });
}

void RelayDataPlane::onUdpReadable() {
    const bool more = drain(m_udp->native_handle(), [this](const sockaddr_in& from,
                                                           std::span<const uint8_t> bytes) {
        if (m_stopped)
            return false;
        onUdpDatagram(udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)),
                      bytes);
        // Handling a datagram may have stopped the relay, and the rest of the batch must then be
        // left alone.
        return !m_stopped;
    });
    if (m_stopped)
        return;
    // The posted call can run after the relay has been destroyed. It holds a weak pointer to
    // m_alive and checks that before touching any member.
    if (more)
        asio::post(m_io, [this, alive = std::weak_ptr<int>(m_alive)] {
            if (alive.lock() && !m_stopped)
                onUdpReadable();
        });
    else
        receiveUdp();
}

// Sorts a datagram by its first bytes: a connect header opens or repeats a flow, and anything else
// must come from a known client. The magic is tested first, so a known client's header is not
// taken for data.
void RelayDataPlane::onUdpDatagram(const udp::endpoint& from, std::span<const uint8_t> bytes) {
    if (bytes.size() >= 6 &&
        std::equal(wire::kConnectMagic.begin(), wire::kConnectMagic.end(), bytes.begin())) {
        recordHeader(bytes);
        ConnectRecords records;
        // A header that fails gets no answer; the client sees silence, and the counter records it.
        if (!parseConnectHeader(bytes, records) || !tokenAccepted(records)) {
            badDatagrams.fetch_add(1);
            return;
        }
        // Unlike a TCP flow, which is closed, a UDP client is told of the refusal. This comes
        // before the lookup, so repeated headers of running flows are refused too.
        if (m_config.faults.refuseFlows) {
            const auto refusal = wire::emitRefusal();
            boost::system::error_code ignored;
            m_udp->send_to(asio::buffer(refusal), from, 0, ignored);
            return;
        }
        if (auto known = m_udpClients.find(from); known != m_udpClients.end()) {
            // The same socket asks again: its acknowledgement was lost, or the
            // header seemed so. Same flow, same upstream socket and KCP
            // state: only the acknowledgement goes out again.
            repeatedHeaders.fetch_add(1);
            const auto a = ack();
            boost::system::error_code ignored;
            m_udp->send_to(asio::buffer(a), from, 0, ignored);
            return;
        }
        auto client = std::make_shared<UdpClient>(*this, from, records);
        // The client is registered after start() succeeded. If that fails, neither an entry nor an
        // acknowledgement exists, and a repeated header makes a fresh attempt.
        try {
            client->start();
        } catch (const std::exception& e) {
            std::cerr << "relay: udp flow failed: " << e.what() << "\n";
            return;
        }
        m_udpClients[from] = client;
        udpFlows.fetch_add(1);
        const auto a = ack();
        boost::system::error_code ignored;
        m_udp->send_to(asio::buffer(a), from, 0, ignored);
        return;
    }
    // Data from an address without a flow is counted as bad and dropped.
    auto it = m_udpClients.find(from);
    if (it == m_udpClients.end()) {
        badDatagrams.fetch_add(1);
        return;
    }
    const auto signal = wire::closeSignal();
    // Length and content must both match, so data that merely begins like the signal is passed on.
    if (bytes.size() == signal.size() && std::equal(signal.begin(), signal.end(), bytes.begin())) {
        closeSignals.fetch_add(1);
        // Stopped before it is erased, since pending handlers keep the object alive for a while. A
        // later header from the same address then starts a new flow.
        it->second->stop();
        m_udpClients.erase(it);
        return;
    }
    it->second->fromPeer(bytes);
}

}  // namespace zvtest
