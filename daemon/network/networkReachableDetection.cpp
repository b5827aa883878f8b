#include "daemon/network/networkReachableDetection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

NetworkReachableDetection::NetworkReachableDetection(const std::shared_ptr<boost::asio::io_context>& io,
                                                     Callback callback)
    : NetworkReachableDetection(io, std::move(callback), makeEngineProbeTimer(*io), nullptr) {
    m_kernelChanges = true;
}

NetworkReachableDetection::NetworkReachableDetection(const std::shared_ptr<boost::asio::io_context>& io,
                                                     Callback callback, std::shared_ptr<ProbeTimer> timer,
                                                     std::shared_ptr<NetworkChangeSource> changes)
    : m_io(io), m_timer(std::move(timer)), m_callback(std::move(callback)), m_changes(std::move(changes)) {
    // The proxy is dropped by stop() and by the destructor, so the raw this
    // in its callback never outlives the watch.
    m_pingProxy = std::make_shared<ping::PingProxy>(
        *m_io, [this](int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE type, int handle) {
            return onPingResult(index, kind, type, handle);
        });
}

NetworkReachableDetection::~NetworkReachableDetection() {
    stop();
}

void NetworkReachableDetection::start(const std::string& address, uint16_t port, const std::string& extra) {
    if (m_stopped || !m_timer || m_timer->stopped()) {
        return;
    }
    m_address = address;
    m_port = port;
    m_extra = extra;
    m_started = true;
    watchChanges();
    arm();
}

void NetworkReachableDetection::arm() {
    if (!m_timer || m_timer->stopped()) {
        return;
    }
    std::weak_ptr<NetworkReachableDetection> weak = weak_from_this();
    m_timer->arm(kProbeTicks, [weak]() {
        if (auto self = weak.lock()) {
            self->probeStep();
            self->arm();
        }
    });
}

void NetworkReachableDetection::probeStep() {
    std::shared_ptr<ping::PingProxy> proxy = m_pingProxy;
    if (m_stopped || !proxy) {
        return;
    }
    const uint32_t index = m_pingIndex++;
    try {
        proxy->start(static_cast<int>(index), m_address, ping::PING_UDP, m_port);
    } catch (const std::exception& error) {
        // A probe that cannot even be made says the end point cannot be
        // reached now; the watch goes on probing.
        PLOG_ERROR("reachability probe failed:%s", error.what());
        onPingResult(static_cast<int>(index), ping::PING_FAILED, ping::PING_UDP, 0);
    }
}

bool NetworkReachableDetection::onPingResult(int index, ping::PINGCALLBACKTYPE kind, ping::PINGTYPE, int) {
    const auto probe = static_cast<uint32_t>(index);
    const bool stale = m_haveResult && static_cast<int32_t>(probe - m_newestResult) < 0;
    if (!stale && (kind == ping::PING_FAILED || kind == ping::PING_SUCCESS)) {
        m_haveResult = true;
        m_newestResult = probe;
        const bool answering = kind == ping::PING_SUCCESS;
        // Only a change of state is told.
        if (m_unreachable.exchange(answering ? 0 : 1) == (answering ? 1 : 0)) {
            if (m_callback) {
                m_callback(answering);
            } else {
                PLOG_ERROR("reachability watch has no callback, reachable:%d", answering ? 1 : 0);
            }
        }
    }
    if (kind == ping::PING_FAILED || kind == ping::PING_SUCCESS) {
        // Keep the proxy alive across the call: the callback may stop the watch.
        if (std::shared_ptr<ping::PingProxy> proxy = m_pingProxy) {
            proxy->stopUdp(index);
        }
    }
    return true;
}

void NetworkReachableDetection::watchChanges() {
    if (m_changeWait.waiting() || (!m_changes && !m_kernelChanges)) {
        return;
    }
    // Without notifications the watch still probes every interval.
    m_changeWait.start(*m_io, m_changes, "network change notifications unavailable", [this] { onChanges(); });
}

void NetworkReachableDetection::onChanges() {
    if (!m_started || m_stopped) {
        return;
    }
    // One probe for the whole burst (a link going down also takes its
    // addresses and routes), and the next periodic one an interval later.
    ++m_changeProbes;
    PLOG_DEBUG("network changed, probing %s:%d", m_address.c_str(), static_cast<int>(m_port));
    probeStep();
    arm();
}

void NetworkReachableDetection::stop() {
    m_stopped = true;
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    m_pingProxy.reset();
    m_changeWait.stop();
    m_changes.reset();
}

}  // namespace zvproxy
