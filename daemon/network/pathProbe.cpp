/*
 * Measures the path to one target with a connect probe per timer period. startProbing() arms the
 * timer, and probeStep() sends a probe, marks its sample lost and arms the timer again; the answer
 * comes back through onPing(), which replaces the mark with a delay. The samples and their send
 * times are two tables sharing the probe index as key, and entries leave both together.
 * statistics() reads the oldest samples and removes them, so each sample is summarised in one
 * window. After stop() a prober cannot be started again.
 */
#include "daemon/network/pathProbe.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
constexpr uint64_t kProbePeriodTicks = 1024;
}

NetworkPathProbe::NetworkPathProbe(const std::shared_ptr<boost::asio::io_context>& io,
                                   ProtectFunction protect)
    : m_io(io), m_protect(std::move(protect)) {
    m_timer = makeEngineProbeTimer(*m_io);
    // The proxy outlives no prober: the prober drops it in stop() and in its
    // destructor, so the raw this in the callback stays valid.
    m_proxy = std::make_shared<ping::PingProxy>(
        *m_io, [this](int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE type, int handle) {
            return onPing(index, kind, type, handle);
        });
}

NetworkPathProbe::~NetworkPathProbe() {
    // The timer callback holds a raw this, so the timer is stopped before the members go away.
    if (m_timer) {
        m_timer->stop();
    }
    m_proxy.reset();
}

void NetworkPathProbe::start(const std::string& address, uint16_t port) {
    // The plain prober always probes the HTTPS port.
    (void)port;
    startProbing(address, 443, ping::PING_TCP);
}

// Unlike the base class, this prober connects to the port the caller gives.
void WifiNetworkDetection::start(const std::string& address, uint16_t port) {
    startProbing(address, port, ping::PING_TCP);
}

void MobileNetworkDetection::start(const std::string& address, uint16_t port) {
    startProbing(address, port, ping::PING_TCP_CELLULAR);
}

// Nothing is sent here: the first probe leaves one full period later. Once stop() has set
// m_stopped, which is not cleared again, this does nothing.
void NetworkPathProbe::startProbing(const std::string& address, uint16_t port, ping::PINGTYPE type) {
    if (m_stopped || !m_timer || m_timer->stopped()) {
        return;
    }
    m_timer->arm(kProbePeriodTicks, [this, address, port, type]() { probeStep(address, port, type); });
}

void NetworkPathProbe::probeStep(const std::string& address, uint16_t port, ping::PINGTYPE type) {
    if (m_stopped || !m_proxy) {
        return;
    }
    uint32_t index = m_index;
    try {
        m_proxy->start(static_cast<int>(index), address, type, port);
    } catch (const std::exception& error) {
        // A probe that cannot even be made is a lost sample, not the end of
        // the engine.
        PLOG_ERROR("path probe to %s failed: %s", address.c_str(), error.what());
    }
    // The sample starts as lost and only a success changes it, so a failed probe, one that threw
    // above and one still unanswered count alike.
    m_delays[index] = kLost;
    m_sendTimes[index] = std::chrono::steady_clock::now();
    ++m_index;
    // Nobody summarising must not grow the tables for ever.
    while (m_delays.size() > kMaxSamples) {
        // The lowest index goes first: the 601st sample pushes out the oldest. Its send time goes
        // with it, so a late answer finds no entry and cannot bring the sample back.
        m_sendTimes.erase(m_delays.begin()->first);
        m_delays.erase(m_delays.begin());
    }
    if (m_timer && !m_timer->stopped()) {
        m_timer->arm(kProbePeriodTicks, [this, address, port, type]() { probeStep(address, port, type); });
    }
}

// The flag is set first, so that a probeStep() that still runs returns before it touches the
// proxy.
void NetworkPathProbe::stop() {
    m_stopped = true;
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    m_proxy.reset();
    clearResults();
}

void NetworkPathProbe::clearResults() {
    m_delays.clear();
    m_sendTimes.clear();
}

// Without a hook the socket counts as not protected: false goes back to the proxy through
// onPing().
bool NetworkPathProbe::protectSocket(int handle, bool flag) {
    if (!m_protect) {
        PLOG_ERROR("socket protected function is null.");
        return false;
    }
    return m_protect(handle, flag);
}

// Only the socket-created event returns a meaningful verdict, that of the protect hook; the other
// events return true. A failure writes nothing to the tables, as the sample already holds the loss
// mark.
bool NetworkPathProbe::onPing(int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE type, int handle) {
    auto key = static_cast<uint32_t>(index);
    if (kind == ping::PING_SOCKET_CREATED) {
        return protectSocket(handle, false);
    }
    if (kind == ping::PING_SUCCESS) {
        auto sent = m_sendTimes.find(key);
        uint32_t delay = kLost;
        if (sent != m_sendTimes.end()) {
            auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - sent->second)
                              .count();
            if (micros >= 0) {
                // Dividing microseconds by 2000 gives half the round trip in whole milliseconds:
                // 50000 becomes 25, and anything under 2000 becomes 0.
                delay = static_cast<uint32_t>(micros / 2000);
            }
            m_delays[key] = delay;
        }
        // An answer for a sample already summarised or cleared is not
        // recorded: it would count as a fresh loss in the next window.
        if (type == ping::PING_TCP) {
            PLOG_DEBUG("ping success index:%d, DELAY:%u", index, delay);
        }
    }
    if ((kind == ping::PING_SUCCESS || kind == ping::PING_FAILED) &&
        (type == ping::PING_TCP || type == ping::PING_TCP_CELLULAR) && m_proxy) {
        // Keep the proxy alive across the call: this may be its last probe.
        auto proxy = m_proxy;
        proxy->stopTcp(index);
    }
    return true;
}

// The window is count + 1 samples from the oldest on, so 0 takes one sample and a negative count
// takes none. With no samples the average and loss are 0.
NetworkStatistics NetworkPathProbe::statistics(int count) {
    NetworkStatistics result;
    size_t window = count < 0 ? 0 : static_cast<size_t>(count) + 1;
    int32_t sum = 0;
    uint32_t losses = 0;
    size_t taken = 0;
    for (auto it = m_delays.begin(); it != m_delays.end() && taken < window; ++it, ++taken) {
        uint32_t value = it->second;
        if (value == kLost) {
            // A lost sample weighs 299 ms in the average: samples of 20, lost and 40 give (20 +
            // 299 + 40) / 3 = 119, with a loss share of one third.
            sum += 299;
            ++losses;
            result.max = 0;
            result.min = 1000;
        } else {
            sum += static_cast<int32_t>(value);
            ++result.answered;
            result.max = std::max(result.max, value);
            result.min = std::min(result.min, value);
        }
    }
    int32_t n = taken == 0 ? 1 : static_cast<int32_t>(taken);
    result.avg = sum / n;
    result.lost = taken == 0 ? 0.0F : static_cast<float>(losses) / static_cast<float>(taken);

    int64_t acc = 0;
    int64_t k = 0;
    for (const auto& [index, value] : m_delays) {
        // The top bit is set in kLost, so loss marks stay out of the deviation.
        if ((value & 0x80000000U) != 0) {
            continue;
        }
        double diff = std::fabs(static_cast<double>(value) - static_cast<double>(result.avg));
        acc = static_cast<int64_t>(static_cast<double>(acc) + diff * diff);
        if (++k > 60) {
            break;
        }
    }
    result.mdev = static_cast<int32_t>(std::sqrt(static_cast<double>(acc / (k == 0 ? 1 : k))));

    // Exactly the samples counted above are removed, which moves the next window on to newer ones.
    for (size_t i = 0; i < taken && !m_delays.empty(); ++i) {
        m_sendTimes.erase(m_delays.begin()->first);
        m_delays.erase(m_delays.begin());
    }
    return result;
}

bool isWirelessInterface(const std::string& name, const std::string& sysNet) {
    // The name must be a single path component: an absolute one would replace sysNet when joined,
    // and an empty one would test sysNet itself.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    // The overloads with an error code do not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ignored;
    std::filesystem::path base = std::filesystem::path(sysNet) / name;
    return std::filesystem::exists(base / "wireless", ignored) ||
           std::filesystem::exists(base / "phy80211", ignored);
}

}  // namespace zvproxy
