#include "testbed/impair/impairRelay.h"

namespace zvtest {

namespace asio = boost::asio;
using asio::ip::udp;

struct ImpairRelay::Client : std::enable_shared_from_this<Client> {
    Client(ImpairRelay& relay, udp::endpoint peer)
        : relay(relay), peer(std::move(peer)), upstream(std::make_shared<udp::socket>(relay.m_io)) {}

    void start() {
        upstream->open(relay.m_config.target.protocol());
        upstream->connect(relay.m_config.target);
        read();
    }

    void read() {
        upstream->async_receive(asio::buffer(buffer), [self = shared_from_this()](auto error, std::size_t n) {
            if (error == asio::error::operation_aborted || self->relay.m_stopped)
                return;
            if (!error) {
                self->relay.impair(self->relay.m_config.toClient, self->relay.m_socket, self->peer,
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

ImpairRelay::ImpairRelay(asio::io_context& io, ImpairConfig config)
    : m_io(io), m_config(std::move(config)), m_random(m_config.seed) {}

ImpairRelay::~ImpairRelay() {
    stop();
}

void ImpairRelay::start() {
    const auto address = asio::ip::make_address(m_config.bindAddress);
    m_socket = std::make_shared<udp::socket>(m_io);
    m_socket->open(udp::endpoint(address, 0).protocol());
    m_socket->bind(udp::endpoint(address, m_config.port));
    m_port = m_socket->local_endpoint().port();
    receive();
}

void ImpairRelay::stop() {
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
    m_socket->async_receive_from(asio::buffer(m_buffer), m_from,
                                 [this](const boost::system::error_code& error, std::size_t n) {
                                     if (error == asio::error::operation_aborted || m_stopped)
                                         return;
                                     if (!error) {
                                         auto& client = m_clients[m_from];
                                         if (!client) {
                                             client = std::make_shared<Client>(*this, m_from);
                                             try {
                                                 client->start();
                                             } catch (const std::exception&) {
                                                 m_clients.erase(m_from);
                                                 receive();
                                                 return;
                                             }
                                         }
                                         impair(m_config.toTarget, client->upstream, m_config.target,
                                                std::span<const uint8_t>(m_buffer.data(), n));
                                     }
                                     receive();
                                 });
}

void ImpairRelay::impair(const Impairment& how, std::shared_ptr<udp::socket> socket, const udp::endpoint& to,
                         std::span<const uint8_t> bytes) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (chance(m_random) < how.loss) {
        dropped.fetch_add(1);
        return;
    }
    auto copy = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    auto delayOf = [&] {
        uint32_t delay = how.delayMs;
        if (how.jitterMs != 0)
            delay += std::uniform_int_distribution<uint32_t>(0, how.jitterMs)(m_random);
        if (chance(m_random) < how.reorder)
            delay += how.reorderMs;
        return delay;
    };
    emit(delayOf(), socket, to, copy);
    if (chance(m_random) < how.duplicate) {
        duplicated.fetch_add(1);
        emit(delayOf(), socket, to, copy);
    }
}

void ImpairRelay::emit(uint32_t delayMs, std::shared_ptr<udp::socket> socket, const udp::endpoint& to,
                       std::shared_ptr<std::vector<uint8_t>> bytes) {
    auto send = [this, socket, to, bytes] {
        if (m_stopped || !socket->is_open())
            return;
        boost::system::error_code ignored;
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
    timer->async_wait([timer, send](const boost::system::error_code& error) {
        if (!error)
            send();
    });
}

}  // namespace zvtest
