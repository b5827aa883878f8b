#include "daemon/network/networkReachableDetection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
// The kernel's local table follows the addresses, whose own notices count already.
constexpr uint32_t kLocalTable = 255;
}  // namespace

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
    if (m_changeWait) {
        return;
    }
    if (!m_changes && m_kernelChanges) {
        auto netlink = std::make_shared<NetlinkChangeSource>();
        std::string error;
        if (!netlink->open(&error)) {
            // Without notifications the watch still probes every interval.
            PLOG_ERROR("network change notifications unavailable:%s", error.c_str());
            return;
        }
        m_changes = netlink;
    }
    if (!m_changes || m_changes->descriptor() < 0) {
        return;
    }
    // Our own copy of the descriptor: the wait object closes what it holds.
    const int fd = ::fcntl(m_changes->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        PLOG_ERROR("network change notifications unavailable:dup failed");
        return;
    }
    m_changeWait = std::make_unique<boost::asio::posix::stream_descriptor>(*m_io, fd);
    waitForChanges();
}

void NetworkReachableDetection::waitForChanges() {
    if (!m_changeWait) {
        return;
    }
    std::weak_ptr<NetworkReachableDetection> weak = weak_from_this();
    m_changeWait->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [weak](const boost::system::error_code& error) {
                                 auto self = weak.lock();
                                 if (!self || error || self->m_stopped) {
                                     return;
                                 }
                                 self->onChanges();
                                 self->waitForChanges();
                             });
}

bool NetworkReachableDetection::relevant(const NetworkChange& change) {
    switch (change.kind) {
        case NetworkChange::Kind::Overrun:
        case NetworkChange::Kind::Link:
            return true;
        case NetworkChange::Kind::Address:
            return change.family == AF_INET;
        case NetworkChange::Kind::Route:
            return change.family == AF_INET && change.table != kLocalTable;
    }
    return false;
}

void NetworkReachableDetection::onChanges() {
    if (!m_changes) {
        return;
    }
    bool probe = false;
    for (const NetworkChange& change : m_changes->readChanges()) {
        probe = probe || relevant(change);
    }
    if (!probe || !m_started || m_stopped) {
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
    if (m_changeWait) {
        boost::system::error_code ignored;
        m_changeWait->cancel(ignored);
        m_changeWait->close(ignored);
        m_changeWait.reset();
    }
    m_changes.reset();
}

}  // namespace zvproxy
