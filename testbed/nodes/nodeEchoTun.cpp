/*
 * Plays many IPv4 hosts behind one TUN device, answering echo requests and UDP datagrams after a
 * delay chosen by destination address. start() prepares the device and launches one thread; there
 * run() reads packets and onPacket() turns each into a finished answer, queued in m_due under its
 * due time. The same loop writes out what is due and sleeps in poll until the next due time, a new
 * packet or a wake-up from stop(). m_mutex guards the queue and the figures that other threads
 * read.
 */
#include "testbed/nodes/nodeEchoTun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zvtest {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUdp = 17;
// "ZVPR", the probe id and the attempt: what a node keeps of a probe when it
// answers with its area delays.
constexpr size_t kProbeHeader = 12;

// Network byte order, with no bounds check: callers test the size first. Bytes 0x1E 0x6C give
// 0x1E6C = 7788.
uint16_t get16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// Steady clock, so a change of the system time can't shift answers already queued.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The shell inherits the calling thread's network namespace, which is why start() must run in the
// device's own.
bool runCommand(const std::string& command, std::string* error) {
    if (std::system(command.c_str()) != 0) {
        if (error) {
            *error = "failed: " + command;
        }
        return false;
    }
    return true;
}

}  // namespace

uint16_t internetChecksum(std::span<const uint8_t> bytes, uint32_t sum) {
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += get16(bytes, i);
    }
    // An odd last byte counts as the high half of a word padded with zero.
    if (i < bytes.size()) {
        sum += uint32_t(bytes[i]) << 8;
    }
    // Folding can carry again, hence the loop: 0x1FFFE becomes 0xFFFF + 1 = 0x10000, then 1, and
    // the result is 0xFFFE.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> makeEchoAnswer(std::span<const uint8_t> request, const std::string& udpExtra,
                                    size_t udpKeep) {
    if (request.size() < 20 || (request[0] >> 4) != 4) {
        return {};
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and more means options.
    const size_t headerLength = size_t(request[0] & 0x0f) * 4;
    const size_t total = get16(request, 2);
    if (headerLength < 20 || total < headerLength || total > request.size()) {
        return {};
    }
    const uint8_t protocol = request[9];
    // Copies only the length the header states, so bytes after the packet's end are left out.
    std::vector<uint8_t> out(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(total));
    // Addresses swap; the options stay.
    std::memcpy(out.data() + 12, request.data() + 16, 4);
    // Reads from request, because this field's new value has already been overwritten in out.
    std::memcpy(out.data() + 16, request.data() + 12, 4);
    out[8] = 64;
    if (protocol == kIcmp) {
        if (total - headerLength < 8 || request[headerLength] != 8) {
            return {};
        }
        out[headerLength] = 0;  // echo reply
        // The checksum field has to be zero while the sum is taken over it.
        put16(out, headerLength + 2, 0);
        put16(out, headerLength + 2, internetChecksum(std::span<const uint8_t>(out).subspan(headerLength)));
    } else if (protocol == kUdp) {
        if (total - headerLength < 8 || get16(request, headerLength + 4) != total - headerLength) {
            return {};
        }
        // With a 20-byte header, 40 bytes of payload and udpKeep 12, out shrinks to 20 + 8 + 12 =
        // 40 bytes before udpExtra is appended. The default udpKeep never cuts.
        const size_t payload = total - headerLength - 8;
        if (udpKeep < payload) {
            out.resize(headerLength + 8 + udpKeep);
        }
        out.insert(out.end(), udpExtra.begin(), udpExtra.end());
        put16(out, headerLength, get16(request, headerLength + 2));
        put16(out, headerLength + 2, get16(request, headerLength));
        put16(out, headerLength + 4, static_cast<uint16_t>(out.size() - headerLength));
        put16(out, headerLength + 6, 0);  // IPv4 allows a UDP datagram without checksum
    } else {
        return {};
    }
    // The length may have changed above and is covered by the header checksum, so it is written
    // first.
    put16(out, 2, static_cast<uint16_t>(out.size()));
    put16(out, 10, 0);
    put16(out, 10, internetChecksum(std::span<const uint8_t>(out).first(headerLength)));
    return out;
}

NodeEchoTun::NodeEchoTun(NodeEchoConfig config) : m_config(std::move(config)) {}

NodeEchoTun::~NodeEchoTun() {
    stop();
}

bool NodeEchoTun::start(std::string* error) {
    m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        if (error) {
            *error = "cannot open /dev/net/tun";
        }
        return false;
    }
    ifreq request{};
    // Without IFF_NO_PI each packet would carry a 4-byte prefix, and the header offsets used here
    // would be wrong.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, m_config.device.c_str(), IFNAMSIZ - 1);
    if (ioctl(m_fd, TUNSETIFF, &request) != 0) {
        if (error) {
            *error = "TUNSETIFF failed for " + m_config.device;
        }
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // run() reads until nothing is left, which needs a read that fails instead of blocking.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    const std::string& dev = m_config.device;
    // The link comes up first, since the kernel refuses a route through a device that is down.
    if (!runCommand("ip link set dev " + dev + " up", error) ||
        !runCommand("ip addr add " + m_config.localAddress + "/32 dev " + dev, error) ||
        !runCommand(
            "ip route add " + m_config.network + "/" + std::to_string(m_config.prefix) + " dev " + dev,
            error)) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void NodeEchoTun::stop() {
    if (m_thread.joinable()) {
        // Set before the wake-up byte, so that the thread finds it true when poll returns.
        m_stopping = true;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    // Closed only after the join, as the thread uses these descriptors. Setting them to -1 makes a
    // second stop() harmless, and this also cleans up after a start() that failed midway.
    for (int& fd : {std::ref(m_fd), std::ref(m_wake[0]), std::ref(m_wake[1])}) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

uint64_t NodeEchoTun::maxInFlight() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peak;
}

void NodeEchoTun::resetInFlightPeak() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answers still waiting count towards the new peak, so it restarts from their number and not
    // from zero.
    m_peak = m_inFlight;
}

std::map<uint32_t, uint64_t> NodeEchoTun::requestsPerAddress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_perAddress;
}

void NodeEchoTun::onPacket(std::span<const uint8_t> packet, uint64_t now) {
    ++requests;
    if (packet.size() < 20) {
        ++malformed;
        return;
    }
    const uint32_t destination = get32(packet, 16);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the lookup, so silent and unknown addresses appear here too.
        ++m_perAddress[destination];
    }
    // Called on the device thread without m_mutex held, so the callback may use the getters that
    // lock it.
    const std::optional<EchoNode> node = m_config.node ? m_config.node(destination) : std::nullopt;
    if (!node || node->silent) {
        return;
    }
    std::string extra;
    size_t keep = SIZE_MAX;
    const size_t headerLength = size_t(packet[0] & 0x0f) * 4;
    if (packet[9] == kUdp) {
        if (packet.size() < headerLength + 8 || get16(packet, headerLength + 2) != m_config.probePort) {
            return;  // only the probe port answers
        }
        extra = node->areaReply;
        if (!extra.empty()) {
            keep = kProbeHeader;
        }
    }
    // Protocols other than ICMP and UDP also come back empty and count as malformed.
    std::vector<uint8_t> answer = makeEchoAnswer(packet, extra, keep);
    if (answer.empty()) {
        ++malformed;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A multimap, since several answers can share a millisecond; those leave in order of arrival.
    m_due.emplace(now + node->delayMs, std::move(answer));
    ++m_inFlight;
    m_peak = std::max(m_peak, m_inFlight);
}

void NodeEchoTun::run() {
    // Holds the largest IPv4 packet, 65535 bytes.
    std::vector<uint8_t> buffer(65536);
    while (!m_stopping) {
        int timeout = -1;
        const uint64_t now = nowMs();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_due.empty() && m_due.begin()->first <= now) {
                const std::vector<uint8_t>& packet = m_due.begin()->second;
                // An answer that can't be written whole is dropped without a retry, and only
                // answered shows the difference.
                if (::write(m_fd, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
                    ++answered;
                }
                m_due.erase(m_due.begin());
                --m_inFlight;
            }
            if (!m_due.empty()) {
                // What remains is later than now, so the subtraction can't wrap: due at 1030 with
                // now 1000 waits 30 ms. With an empty queue the time-out stays -1 and poll waits
                // for a descriptor.
                timeout = static_cast<int>(m_due.begin()->first - now);
            }
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A time-out means an answer has come due, and the next round sends it.
        if (::poll(fds, 2, timeout) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                // Takes the time anew for each packet, so its delay starts when it was read.
                onPacket(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), nowMs());
            }
        }
    }
}

}  // namespace zvtest
