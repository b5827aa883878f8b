#pragma once

// User-space impairment (this kernel has no netem). ImpairRelay is a UDP relay:
// it listens on one port and forwards every client's datagrams to one target,
// each client through an upstream socket of its own. ImpairTun impairs whole
// IPv4 packets: it owns a TUN device that a router namespace sends the
// traffic of a link through (policy routing) and writes every packet back
// into it. Both apply seeded loss, a fixed loss pattern, a size limit, delay,
// jitter, duplication and reordering, each direction on its own, and both
// take new impairments while they run.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace zvtest {

struct Impairment {
    double loss = 0.0;       // probability a datagram is dropped
    double duplicate = 0.0;  // probability a datagram is sent twice
    double reorder = 0.0;    // probability a datagram is held back by reorderMs
    uint32_t delayMs = 0;    // fixed one-way delay
    uint32_t jitterMs = 0;   // uniform extra delay 0..jitterMs
    uint32_t reorderMs = 20;
    uint32_t dropEvery = 0;  // every dropEvery-th datagram of the direction is dropped (0: none)
    uint32_t maxSize = 0;    // datagrams (ImpairTun: IP packets) above this many bytes are dropped (0: any)
};

// One direction of an impairment: decides the fate of each datagram.
class ImpairedDirection {
  public:
    void set(const Impairment& how);
    // The delays of the copies to send (none: dropped).
    std::vector<uint32_t> decide(size_t bytes, std::mt19937& random);

  private:
    Impairment m_how;
    uint64_t m_seen = 0;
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
    // From any thread; applies to the datagrams that arrive from now on.
    void setImpairment(const Impairment& toTarget, const Impairment& toClient);

    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> duplicated{0};

    struct Client;

  private:
    friend struct Client;
    void receive();
    // Schedules the datagram through the impairment onto socket towards to.
    void impair(bool towardTarget, std::shared_ptr<boost::asio::ip::udp::socket> socket,
                const boost::asio::ip::udp::endpoint& to, std::span<const uint8_t> bytes);
    void emit(uint32_t delayMs, std::shared_ptr<boost::asio::ip::udp::socket> socket,
              const boost::asio::ip::udp::endpoint& to, std::shared_ptr<std::vector<uint8_t>> bytes);

    boost::asio::io_context& m_io;
    ImpairConfig m_config;
    std::mutex m_impairMutex;
    ImpairedDirection m_toTarget;
    ImpairedDirection m_toClient;
    std::mt19937 m_random;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    std::array<uint8_t, 65536> m_buffer{};
    boost::asio::ip::udp::endpoint m_from;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<Client>> m_clients;
    uint16_t m_port = 0;
    bool m_stopped = false;
};

struct ImpairTunConfig {
    std::string device = "imp0";  // made in the network namespace of the thread that calls start
    // Packets whose IPv4 source lies in this network go "toTarget", all
    // others "toClient".
    std::string clientNet = "0.0.0.0";
    uint8_t clientPrefix = 0;
    Impairment toTarget;
    Impairment toClient;
    uint32_t seed = 1;
};

class ImpairTun {
  public:
    ImpairTun(boost::asio::io_context& io, ImpairTunConfig config);
    ~ImpairTun();
    ImpairTun(const ImpairTun&) = delete;
    ImpairTun& operator=(const ImpairTun&) = delete;

    // Makes the device, sets it up and starts relaying; raises system errors.
    void start();
    void stop();
    const std::string& device() const { return m_config.device; }
    // From any thread; applies to the packets that arrive from now on.
    void setImpairment(const Impairment& toTarget, const Impairment& toClient);

    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> foreign{0};  // not IPv4: never written back

  private:
    void read();
    void onPacket(size_t bytes);
    void write(std::shared_ptr<std::vector<uint8_t>> packet);

    boost::asio::io_context& m_io;
    ImpairTunConfig m_config;
    uint32_t m_clientNet = 0;
    uint32_t m_clientMask = 0;
    std::mutex m_impairMutex;
    ImpairedDirection m_toTarget;
    ImpairedDirection m_toClient;
    std::mt19937 m_random;
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_device;
    std::array<uint8_t, 65536> m_buffer{};
    // Held by the packets waiting out their delay: they write only while it holds.
    std::shared_ptr<std::atomic<bool>> m_live = std::make_shared<std::atomic<bool>>(true);
    bool m_stopped = false;
};

}  // namespace zvtest
