#pragma once

// A user-space impairment relay for UDP (this kernel has no netem): listens on
// one port and forwards every client's datagrams to one target, each client
// through an upstream socket of its own, with seeded loss, delay, jitter,
// duplication and reordering applied in both directions.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>

namespace zvtest {

struct Impairment {
    double loss = 0.0;       // probability a datagram is dropped
    double duplicate = 0.0;  // probability a datagram is sent twice
    double reorder = 0.0;    // probability a datagram is held back by reorderMs
    uint32_t delayMs = 0;    // fixed one-way delay
    uint32_t jitterMs = 0;   // uniform extra delay 0..jitterMs
    uint32_t reorderMs = 20;
};

struct ImpairConfig {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    boost::asio::ip::udp::endpoint target;
    Impairment toTarget;  // client -> target
    Impairment toClient;  // target -> client
    uint32_t seed = 1;
};

class ImpairRelay {
  public:
    ImpairRelay(boost::asio::io_context& io, ImpairConfig config);
    ~ImpairRelay();
    ImpairRelay(const ImpairRelay&) = delete;
    ImpairRelay& operator=(const ImpairRelay&) = delete;

    void start();  // raises system errors
    void stop();
    uint16_t port() const { return m_port; }

    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> duplicated{0};

    struct Client;

  private:
    friend struct Client;
    void receive();
    // Schedules the datagram through the impairment onto socket towards to.
    void impair(const Impairment& how, std::shared_ptr<boost::asio::ip::udp::socket> socket,
                const boost::asio::ip::udp::endpoint& to, std::span<const uint8_t> bytes);
    void emit(uint32_t delayMs, std::shared_ptr<boost::asio::ip::udp::socket> socket,
              const boost::asio::ip::udp::endpoint& to, std::shared_ptr<std::vector<uint8_t>> bytes);

    boost::asio::io_context& m_io;
    ImpairConfig m_config;
    std::mt19937 m_random;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    std::array<uint8_t, 65536> m_buffer{};
    boost::asio::ip::udp::endpoint m_from;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Client>> m_clients;
    uint16_t m_port = 0;
    bool m_stopped = false;
};

}  // namespace zvtest
