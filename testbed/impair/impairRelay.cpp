/*
 * Passes UDP datagrams (ImpairRelay) or IPv4 packets from a TUN device (ImpairTun) on after
 * dropping, delaying or repeating them. Both ask ImpairedDirection::decide, which returns one
 * delay per copy to send. In the relay, receive() and Client::read() feed impair(), which hands
 * the copies to emit(); in the TUN, read() feeds onPacket(), which hands them to write(). A mutex
 * guards the settings and the random generator, so setImpairment may come from another thread.
 * m_stopped is a plain bool, so stop() must not run alongside the handlers.
 */
#include "testbed/impair/impairRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

namespace zvtest {

// Keeps m_seen, so the drop pattern counts on across a change: after 7 datagrams, a new dropEvery
// of 4 drops the very next one.
void ImpairedDirection::set(const Impairment& how) {
    m_how = how;
}

std::vector<uint32_t> ImpairedDirection::decide(size_t bytes, std::mt19937& random) {
    std::vector<uint32_t> delays;
    // Counted before any check, so oversized datagrams also advance the pattern. With dropEvery 3
    // the 3rd, 6th and 9th are dropped.
    ++m_seen;
    if (m_how.maxSize != 0 && bytes > m_how.maxSize) {
        return delays;
    }
    if (m_how.dropEvery != 0 && m_seen % m_how.dropEvery == 0) {
        return delays;
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // The draw lies in [0, 1), so loss 0 drops nothing and loss 1 drops everything.
    if (chance(random) < m_how.loss) {
        return delays;
    }
    // Called once per copy, so a duplicate draws its own jitter and may overtake the first copy.
    // With delayMs 50, jitterMs 10 and reorderMs 20 the result is 50 to 60, or 70 to 80 when held
    // back, which lets later datagrams pass.
    auto delayOf = [&] {
        uint32_t delay = m_how.delayMs;
        if (m_how.jitterMs != 0)
            delay += std::uniform_int_distribution<uint32_t>(0, m_how.jitterMs)(random);
        if (chance(random) < m_how.reorder)
            delay += m_how.reorderMs;
        return delay;
    };
    delays.push_back(delayOf());
    if (chance(random) < m_how.duplicate) {
        delays.push_back(delayOf());
    }
    return delays;
}

namespace asio = boost::asio;
using asio::ip::udp;

// One peer's path to the target. Its own upstream socket is what ties an answer to the peer, as
// the answer carries no mark of it.
struct ImpairRelay::Client : std::enable_shared_from_this<Client> {
    Client(ImpairRelay& relay, udp::endpoint peer)
        : relay(relay), peer(std::move(peer)), upstream(std::make_shared<udp::socket>(relay.m_io)) {}

    void start() {
        upstream->open(relay.m_config.target.protocol());
        // Connecting lets emit() send without an address and makes the kernel deliver only
        // datagrams from the target.
        upstream->connect(relay.m_config.target);
        read();
    }

    void read() {
        // The captured self keeps the Client and its buffer alive while the receive is pending,
        // even after stop() clears the map.
        upstream->async_receive(asio::buffer(buffer), [self = shared_from_this()](auto error, std::size_t n) {
            if (error == asio::error::operation_aborted || self->relay.m_stopped)
                return;
            // Other errors, such as a refused port reported on a connected UDP socket, skip this
            // datagram but keep the loop reading.
            if (!error) {
                self->relay.impair(false, self->relay.m_socket, self->peer,
                                   std::span<const uint8_t>(self->buffer.data(), n));
            }
            self->read();
        });
    }

    ImpairRelay& relay;
    udp::endpoint peer;
    std::shared_ptr<udp::socket> upstream;
    std::array<uint8_t, 65536> buffer{};
};

// The seed comes from m_config because config has been moved from; m_config is declared before
// m_random and so is ready first.
ImpairRelay::ImpairRelay(asio::io_context& io, ImpairConfig config)
    : m_io(io), m_config(std::move(config)), m_random(m_config.seed) {
    m_toTarget.set(m_config.toTarget);
    m_toClient.set(m_config.toClient);
}

void ImpairRelay::setImpairment(const Impairment& toTarget, const Impairment& toClient) {
    std::lock_guard<std::mutex> lock(m_impairMutex);
    m_toTarget.set(toTarget);
    m_toClient.set(toClient);
}

ImpairRelay::~ImpairRelay() {
    stop();
}

void ImpairRelay::start() {
    const auto address = asio::ip::make_address(m_config.bindAddress);
    m_socket = std::make_shared<udp::socket>(m_io);
    m_socket->open(udp::endpoint(address, 0).protocol());
    m_socket->bind(udp::endpoint(address, m_config.port));
    // Reads back the port actually bound, which differs from the configured one when that is 0.
    m_port = m_socket->local_endpoint().port();
    receive();
}

void ImpairRelay::stop() {
    // Makes a repeat call harmless, as the destructor calls stop() again after an explicit one.
    if (m_stopped)
        return;
    m_stopped = true;
    boost::system::error_code ignored;
    if (m_socket)
        m_socket->close(ignored);
    for (auto& [peer, client] : m_clients)
        client->upstream->close(ignored);
    m_clients.clear();
}

void ImpairRelay::receive() {
    // One receive is pending at a time because m_buffer and m_from are shared; the next is posted
    // only after impair() has copied the bytes.
    m_socket->async_receive_from(
        asio::buffer(m_buffer), m_from, [this](const boost::system::error_code& error, std::size_t n) {
            if (error == asio::error::operation_aborted || m_stopped)
                return;
            if (!error) {
                // For a new peer this inserts an empty entry, which must be filled or erased.
                auto& client = m_clients[m_from];
                if (!client) {
                    client = std::make_shared<Client>(*this, m_from);
                    try {
                        client->start();
                    } catch (const std::exception&) {
                        // Erasing ends the life of the client reference, so the handler returns
                        // without using it. The peer's next datagram tries again.
                        m_clients.erase(m_from);
                        receive();
                        return;
                    }
                }
                impair(true, client->upstream, m_config.target, std::span<const uint8_t>(m_buffer.data(), n));
            }
            receive();
        });
}

void ImpairRelay::impair(bool towardTarget, std::shared_ptr<udp::socket> socket, const udp::endpoint& to,
                         std::span<const uint8_t> bytes) {
    std::vector<uint32_t> delays;
    {
        // The lock covers the generator too, since both directions draw from m_random.
        std::lock_guard<std::mutex> lock(m_impairMutex);
        delays = (towardTarget ? m_toTarget : m_toClient).decide(bytes.size(), m_random);
    }
    if (delays.empty()) {
        dropped.fetch_add(1);
        return;
    }
    // The span points into a receive buffer that the next receive overwrites, so delayed sends
    // need their own bytes. Duplicates share this one copy.
    auto copy = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    if (delays.size() > 1) {
        duplicated.fetch_add(delays.size() - 1);
    }
    for (uint32_t delay : delays) {
        emit(delay, socket, to, copy);
    }
}

void ImpairRelay::emit(uint32_t delayMs, std::shared_ptr<udp::socket> socket, const udp::endpoint& to,
                       std::shared_ptr<std::vector<uint8_t>> bytes) {
    // Captures by value, because the caller's endpoint may be gone when a timer fires.
    auto send = [this, socket, to, bytes] {
        if (m_stopped || !socket->is_open())
            return;
        boost::system::error_code ignored;
        // The listening socket is not connected and needs the peer's address; an upstream socket
        // already has its destination.
        if (socket == m_socket) {
            socket->send_to(asio::buffer(*bytes), to, 0, ignored);
        } else {
            socket->send(asio::buffer(*bytes), 0, ignored);
        }
        forwarded.fetch_add(1);
    };
    if (delayMs == 0) {
        send();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(delayMs));
    // The handler holds its own timer, as destroying the timer would cancel the wait.
    timer->async_wait([timer, send](const boost::system::error_code& error) {
        if (!error)
            send();
    });
}

// ---------------------------------------------------------------- TUN

ImpairTun::ImpairTun(asio::io_context& io, ImpairTunConfig config)
    : m_io(io), m_config(std::move(config)), m_random(m_config.seed) {
    m_toTarget.set(m_config.toTarget);
    m_toClient.set(m_config.toClient);
    in_addr net{};
    if (::inet_pton(AF_INET, m_config.clientNet.c_str(), &net) == 1 && m_config.clientPrefix <= 32) {
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
        // gives 0xFFFFFF00; prefix 0 gives mask 0, which matches every source.
        m_clientMask = m_config.clientPrefix == 0 ? 0 : ~uint32_t{0} << (32 - m_config.clientPrefix);
        m_clientNet = ntohl(net.s_addr) & m_clientMask;
    }
}

ImpairTun::~ImpairTun() {
    stop();
}

void ImpairTun::setImpairment(const Impairment& toTarget, const Impairment& toClient) {
    std::lock_guard<std::mutex> lock(m_impairMutex);
    m_toTarget.set(toTarget);
    m_toClient.set(toClient);
}

void ImpairTun::start() {
    auto fail = [](const char* what) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                          what);
    };
    // The name must leave room for the closing zero in ifr_name, hence strictly below IFNAMSIZ.
    if (m_config.device.empty() || m_config.device.size() >= IFNAMSIZ) {
        errno = EINVAL;
        fail("tun name");
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail("open /dev/net/tun");
    }
    ifreq request{};
    // IFF_NO_PI leaves out the extra header, so byte 0 of a read is the IP header that onPacket()
    // parses.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, m_config.device.data(), m_config.device.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        // close() may change errno, which fail() reads.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fail("TUNSETIFF");
    }
    // The descriptor owns fd from here on, so the later failures need not close it.
    m_device = std::make_unique<asio::posix::stream_descriptor>(m_io, fd);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        fail("socket");
    }
    ifreq flags{};
    std::memcpy(flags.ifr_name, m_config.device.data(), m_config.device.size());
    // Reads the current flags first so that IFF_UP is added without clearing the others.
    const bool up = ::ioctl(control, SIOCGIFFLAGS, &flags) == 0 &&
                    ((flags.ifr_flags |= IFF_UP), ::ioctl(control, SIOCSIFFLAGS, &flags) == 0);
    const int saved = errno;
    ::close(control);
    if (!up) {
        errno = saved;
        fail("set tun up");
    }
    read();
}

void ImpairTun::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    // Delayed packets can outlive this object; their handlers check this shared flag before
    // touching it.
    m_live->store(false);
    if (m_device) {
        boost::system::error_code ignored;
        m_device->close(ignored);
    }
}

void ImpairTun::read() {
    if (m_stopped || !m_device)
        return;
    m_device->async_read_some(asio::buffer(m_buffer),
                              [this](const boost::system::error_code& error, std::size_t n) {
                                  if (error == asio::error::operation_aborted || m_stopped)
                                      return;
                                  if (!error)
                                      onPacket(n);
                                  read();
                              });
}

void ImpairTun::onPacket(size_t bytes) {
    // An IPv4 header has at least 20 bytes and its version in the top four bits of byte 0.
    if (bytes < 20 || (m_buffer[0] >> 4) != 4) {
        foreign.fetch_add(1);
        return;
    }
    uint32_t source = 0;
    std::memcpy(&source, m_buffer.data() + 12, 4);
    const bool fromClient = (ntohl(source) & m_clientMask) == m_clientNet;
    std::vector<uint32_t> delays;
    {
        std::lock_guard<std::mutex> lock(m_impairMutex);
        delays = (fromClient ? m_toTarget : m_toClient).decide(bytes, m_random);
    }
    if (delays.empty()) {
        dropped.fetch_add(1);
        return;
    }
    auto packet = std::make_shared<std::vector<uint8_t>>(m_buffer.begin(), m_buffer.begin() + bytes);
    for (uint32_t delay : delays) {
        if (delay == 0) {
            write(packet);
            continue;
        }
        auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(delay));
        timer->async_wait([this, live = m_live, timer, packet](const boost::system::error_code& error) {
            if (!error && live->load())
                write(packet);
        });
    }
}

void ImpairTun::write(std::shared_ptr<std::vector<uint8_t>> packet) {
    if (m_stopped || !m_device || !m_device->is_open())
        return;
    // The kernel takes a packet whole or not at all; a full queue is a loss.
    if (::write(m_device->native_handle(), packet->data(), packet->size()) ==
        static_cast<ssize_t>(packet->size())) {
        forwarded.fetch_add(1);
    } else {
        dropped.fetch_add(1);
    }
}

}  // namespace zvtest
