#pragma once

// Many relay nodes behind one TUN device. The thread that calls start() must
// be in the network namespace the device belongs to; the device gets a local
// address and a route for the node range, so the kernel's own sockets (the
// app's ICMP datagram sockets and UDP probes) reach it. Each IPv4 echo request
// and each UDP datagram to a node's probe port is answered after that node's
// delay, or never for a silent node. A node probe's answer carries the node's
// delays to its areas after the probe header, as a node does.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

struct EchoNode {
    uint32_t delayMs = 0;  // one-way is half of it; the answer leaves after the whole delay
    bool silent = false;
    // What a node probe's answer carries after the probe header instead of
    // the areas it asked about ("" for a plain echo).
    std::string areaReply;
};

struct NodeEchoConfig {
    std::string device = "nodes0";
    std::string localAddress = "10.76.0.1";  // ours, on the device
    std::string network = "10.77.0.0";       // the node range routed into the device
    int prefix = 16;
    uint16_t probePort = 7788;
    // Address (host byte order) to behaviour; addresses it does not know are silent.
    std::function<std::optional<EchoNode>(uint32_t address)> node;
};

// IPv4 answer packet for one request packet: an ICMP echo reply, or the UDP
// datagram back, its payload cut to udpKeep bytes and udpExtra after it.
// Empty for anything that is not a whole, well-formed IPv4 echo request or
// UDP datagram.
std::vector<uint8_t> makeEchoAnswer(std::span<const uint8_t> request, const std::string& udpExtra,
                                    size_t udpKeep = SIZE_MAX);
uint16_t internetChecksum(std::span<const uint8_t> bytes, uint32_t sum = 0);

class NodeEchoTun {
  public:
    explicit NodeEchoTun(NodeEchoConfig config);
    ~NodeEchoTun();
    NodeEchoTun(const NodeEchoTun&) = delete;
    NodeEchoTun& operator=(const NodeEchoTun&) = delete;

    // Makes the device, its address and route, and starts answering; false
    // with the reason when a step fails.
    bool start(std::string* error = nullptr);
    void stop();

    // Requests seen, and the most that waited out their delay at one time.
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> malformed{0};
    uint64_t maxInFlight() const;
    // How many requests each address got (ICMP and UDP together).
    std::map<uint32_t, uint64_t> requestsPerAddress() const;
    // The largest number of requests in flight since the last reset.
    void resetInFlightPeak();

  private:
    void run();
    void onPacket(std::span<const uint8_t> packet, uint64_t nowMs);

    NodeEchoConfig m_config;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    // Due time (ms) to answer packet, and the request each answer belongs to.
    std::multimap<uint64_t, std::vector<uint8_t>> m_due;
    uint64_t m_inFlight = 0;
    uint64_t m_peak = 0;
    std::map<uint32_t, uint64_t> m_perAddress;
};

}  // namespace zvtest
