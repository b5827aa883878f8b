#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/probeTimer.h"
#include "daemon/common/session.h"

namespace zvproxy {

// Finds the largest UDP payload that gets through one control session's relay
// path. Paired as the input of a Session whose output is a UDP relay tunnel;
// the node echoes each probe with a datagram of the same length. The search
// halves between the largest size seen back and the upper bound, retrying on
// a timer while probes are lost, and reports through the callback once its
// probes are used up (or a full-size probe came back).
//
// Only echoes whose length is one this detector sent count, and the result
// never goes down once reported: a late echo of an earlier, smaller probe
// proves nothing new about the path.
class MtuDetection : public InputTransportBase, public std::enable_shared_from_this<MtuDetection> {
  public:
    using ResultCallback = std::function<void(uint16_t)>;

    static constexpr uint16_t kUpperBound = 1400;
    static constexpr uint16_t kLowerBound = 500;
    static constexpr uint8_t kProbes = 8;
    static constexpr uint64_t kRetryTicks = 204;
    static constexpr uint16_t kKcpOverhead = 30;

    // Retries on an engine timer of io.
    MtuDetection(const Session::IoPtr& io, ResultCallback onResult);
    // Retries on the given timer (tests drive it by hand).
    MtuDetection(std::shared_ptr<ProbeTimer> timer, ResultCallback onResult);
    ~MtuDetection() override;

    // An echo from the node.
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr buffer) override;
    // Sends a probe: the given buffer, or one of the current size when empty.
    // The first call names the probe flow's end point, kept for later probes.
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override;
    std::string describe() override { return std::string(); }
    // The tunnel connected or finished a send: restart the retry countdown.
    void flush() override;

    // Runs one retry now (what the timer's expiry does).
    void onRetry();

    uint16_t current() const { return m_mtuCurrent; }
    uint16_t lowest() const { return m_mtuMin; }
    uint16_t highest() const { return m_mtuMax; }
    uint16_t best() const { return static_cast<uint16_t>(m_mtuBest); }
    uint8_t retriesLeft() const { return m_retryTimes; }

  private:
    void onProbeReply(size_t length);
    void sendProbe(BufferPtr buffer);
    void reportResult();
    void armRetry();
    static BufferPtr probeBuffer(uint16_t size);

    ResultCallback m_callback;
    std::shared_ptr<ProbeTimer> m_timer;
    std::shared_ptr<EndPointAdapter> m_flow;
    std::set<uint16_t> m_sentSizes;
    uint16_t m_mtuCurrent = kUpperBound;
    uint16_t m_mtuMin = kLowerBound;
    uint16_t m_mtuMax = kUpperBound;
    uint32_t m_mtuBest = kLowerBound;
    uint32_t m_reported = 0;
    uint8_t m_retryTimes = kProbes;
    bool m_firstRetry = true;
};

// Lets the control sessions make detectors (they ask the installed maker of
// daemon/session/control/controlSettings.h). Call once at engine set-up.
void installMtuDetection();

}  // namespace zvproxy
