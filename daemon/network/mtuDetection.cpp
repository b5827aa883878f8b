/*
 * Searches for the largest datagram that comes back over a relay path. upload and the timer send
 * probes through sendProbe; an echo enters by send and reaches onProbeReply, which raises the
 * lower bound and probes higher at once, while a timer expiry takes silence as loss and probes
 * lower. Both draw on one budget of probes, and reportResult stays quiet until it is spent. The
 * object must be owned by a shared_ptr, as the timer callback holds it weakly.
 */
#include "daemon/network/mtuDetection.h"

#include <cstring>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

MtuDetection::MtuDetection(const Session::IoPtr& io, ResultCallback onResult)
    : MtuDetection(makeEngineProbeTimer(*io), std::move(onResult)) {}

MtuDetection::MtuDetection(std::shared_ptr<ProbeTimer> timer, ResultCallback onResult)
    : m_callback(std::move(onResult)), m_timer(std::move(timer)) {}

MtuDetection::~MtuDetection() {
    if (m_timer) {
        m_timer->stop();
    }
}

BufferPtr MtuDetection::probeBuffer(uint16_t size) {
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), size);
    buffer->set_size(size);  // raises BufferException (code 10) without room
    std::memset(buffer->data(), 0, size);
    return buffer;
}

uint64_t MtuDetection::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    onProbeReply(buffer ? buffer->size() : 0);
    return buffer ? buffer->size() : 0;
}

uint64_t MtuDetection::upload(BufferPtr) {
    return 0;
}

uint64_t MtuDetection::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (endPoint && !m_flow) {
        m_flow = std::move(endPoint);
    }
    sendProbe(std::move(buffer));
    return 0;
}

void MtuDetection::sendProbe(BufferPtr buffer) {
    if (!buffer) {
        buffer = probeBuffer(m_mtuCurrent);
    }
    std::shared_ptr<Session> session = getSession();
    // Only a probe handed to a session uses up a try. The last one reports right after it is sent,
    // before its echo; if that echo raises the best size, onProbeReply comes back here and a
    // second, higher result goes out.
    if (session && m_retryTimes != 0) {
        m_sentSizes.insert(static_cast<uint16_t>(buffer->size()));
        session->sendToOutput(buffer, m_flow);
        --m_retryTimes;
    }
    reportResult();
}

void MtuDetection::reportResult() {
    if (m_retryTimes != 0) {
        return;
    }
    if (m_reported != 0 && m_mtuBest <= m_reported) {
        // Nothing better than what the owner already has.
        if (m_timer) {
            m_timer->stop();
        }
        return;
    }
    m_reported = m_mtuBest;
    uint16_t value = static_cast<uint16_t>(m_mtuBest);
    // m_reported keeps the size without this deduction, so later comparisons stay in probe sizes.
    // A best of 1400 is reported as 1370 with KCP; with no echo at all the starting 500 becomes
    // 470.
    if (ClientConfigure::instance()->enableKcp) {
        value = static_cast<uint16_t>(value - kKcpOverhead);
    }
    if (m_callback) {
        m_callback(value);
    } else {
        PLOG_ERROR("MtuDetection has no result callback, mtu:%d", static_cast<int>(value));
    }
    if (m_timer) {
        m_timer->stop();
    }
}

void MtuDetection::onProbeReply(size_t length) {
    if (length == 0) {
        return;
    }
    // The range check comes first so that the cast cannot wrap: 66486 would otherwise pass for
    // 950.
    if (length > kUpperBound || m_sentSizes.count(static_cast<uint16_t>(length)) == 0) {
        PLOG_DEBUG("MtuDetection, ignored reply of %d bytes", static_cast<int>(length));
        return;
    }
    const auto size = static_cast<uint16_t>(length);
    if (size == kUpperBound) {
        m_retryTimes = 0;
        m_mtuBest = size;
        reportResult();
        return;
    }
    if (size <= m_mtuMin) {
        // An echo of a probe smaller than one already seen back: it neither
        // raises the lower bound nor says anything about the upper one.
        return;
    }
    m_mtuMin = size;
    if (size > m_mtuBest) {
        m_mtuBest = size;
    }
    // Halves towards the upper bound, which never moves: an echo of 950 gives (950 + 1400) / 2 =
    // 1175 as the next probe.
    m_mtuCurrent = static_cast<uint16_t>((size + m_mtuMax) / 2);
    sendProbe(BufferPtr());
}

void MtuDetection::flush() {
    armRetry();
}

void MtuDetection::armRetry() {
    if (!m_timer || m_timer->stopped()) {
        return;
    }
    std::weak_ptr<MtuDetection> weak = weak_from_this();
    m_timer->arm(kRetryTicks, [weak]() {
        if (auto self = weak.lock()) {
            self->onRetry();
            self->armRetry();
        }
    });
}

void MtuDetection::onRetry() {
    if (m_retryTimes == 0) {
        return;
    }
    // The first expiry repeats the current size, so a single loss does not shrink it. Later ones
    // step down towards the lower bound: 1400 with 500 gives 950, and after an echo of 950 a lost
    // 1175 gives 1062.
    if (m_firstRetry) {
        m_firstRetry = false;
    } else {
        m_mtuCurrent = static_cast<uint16_t>((m_mtuCurrent + m_mtuMin) / 2);
    }
    sendProbe(BufferPtr());
    PLOG_DEBUG("MtuDetection, retry times:%d, m_mtuCurrent:%d, m_mtuBest:%d", static_cast<int>(m_retryTimes),
               static_cast<int>(m_mtuCurrent), static_cast<int>(m_mtuBest));
}

void MtuDetection::close() {
    m_closed.store(true);
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
}

namespace {

class EngineMtuDetectionMaker : public MtuDetectionMaker {
  public:
    std::shared_ptr<InputTransportBase> make(Session::IoPtr io, ResultCallback onResult) override {
        if (!io) {
            return nullptr;
        }
        return std::make_shared<MtuDetection>(io, std::move(onResult));
    }
};

}  // namespace

void installMtuDetection() {
    MtuDetectionMaker::install(std::make_shared<EngineMtuDetectionMaker>());
}

}  // namespace zvproxy
