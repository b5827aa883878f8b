#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/probeTimer.h"
#include "daemon/common/session.h"
#include "daemon/ping/pingLedger.h"
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

class clientSessionDelegator;

namespace ping {

// The local side of one ping line: hands the manager's ping datagrams to the
// Session (its output is a direct socket or a relay tunnel, exactly the path
// of game datagrams) and every reply back to the manager.
class SessionPingProxy : public InputTransportBase {
  public:
    using PingMessageCallback = std::function<void(BufferPtr, std::string)>;

    SessionPingProxy(std::string lineType, PingMessageCallback callback)
        : m_lineType(std::move(lineType)), m_callback(std::move(callback)) {}

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override { m_closed.store(true); }
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;
    size_t queued() const { return m_queue.size(); }

  private:
    std::string m_lineType;
    PingMessageCallback m_callback;
    std::list<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> m_queue;
};

}  // namespace ping

// Delay and loss of one control session's relay node on the "local" (direct)
// and the "tunnel" line, reported every 3 s as "DELAY_DETECTION_CURRENT" and
// every 120 s as "DELAY_DETECTION_AVERAGE" through the upload callback.
class SessionPingProxyManager : public PingLines,
                                public std::enable_shared_from_this<SessionPingProxyManager> {
  public:
    // (code, event name, document): clientSessionDelegator::uploadMessage.
    using Upload = std::function<void(uint32_t, const std::string&, const std::string&)>;
    // Makes and connects the output of a line (may throw system_error); the
    // default opens a TunnelUdp to the node's data port or a LocalUdp.
    using LineMaker = std::function<std::shared_ptr<OutputTransportBase>(const std::string& lineType,
                                                                         const EndPointAdapter& target)>;

    static constexpr uint64_t kTickTicks = 3 << 10;
    static constexpr uint16_t kTunnelTargetPort = 9995;

    // now: the steady clock in ns; by default it runs ProbeClock::speedUp() times
    // as fast as the real one, like the tick timer.
    SessionPingProxyManager(Session::IoPtr io, Upload upload, PingLedger::SteadyNanos now = probeNanos);
    static int64_t probeNanos() { return PingLedger::steadyNanos() * ProbeClock::speedUp(); }
    SessionPingProxyManager(clientSessionDelegator* owner, Session::IoPtr io);
    ~SessionPingProxyManager() override;

    void start(const std::string& nodeAddress, uint16_t udpDataPort, uint32_t tunnelId,
               BufferPtr tunnelToken) override;
    void stopPingLines() override;
    void stop() override;
    void setNetworkType(uint8_t type) override { m_networkType = type; }
    // Hands the tunnel line's delay variance and loss to the KCP duplication
    // rule ("dup" processing handler). The tick does not call it: the owner
    // decides when.
    void refreshDupRule();

    // Tests: replace how lines are made, and the timer of the tick.
    void setLineMaker(LineMaker maker) { m_lineMaker = std::move(maker); }
    void setTimer(std::shared_ptr<ProbeTimer> timer) { m_timerOverride = std::move(timer); }
    void onTimer();

    uint16_t directPort() const { return m_directPort.current(); }
    size_t lines() const { return m_lines.size(); }
    const PingLedger& ledger() const { return m_ledger; }

  private:
    void arm();
    void createPingLine(const std::string& address, uint16_t port, const std::string& lineType);
    void ensurePingLines();
    void checkLostLines();
    void onPingMessage(const BufferPtr& payload, const std::string& lineType);
    std::shared_ptr<OutputTransportBase> makeOutput(const std::string& lineType,
                                                    const EndPointAdapter& target);

    Session::IoPtr m_io;
    Upload m_upload;
    std::shared_ptr<ProbeTimer> m_timer;
    std::shared_ptr<ProbeTimer> m_timerOverride;
    std::unordered_map<int32_t, std::shared_ptr<Session>> m_lines;
    int32_t m_nextFakeHandle = -1000;
    BufferPtr m_tunnelToken;
    uint32_t m_tunnelId = 0;
    std::string m_nodeAddress;
    uint16_t m_udpDataPort = 0;
    DirectPingPort m_directPort;
    PingLedger m_ledger;
    uint8_t m_networkType = 0;
    LineMaker m_lineMaker;
};

// Lets the control sessions run ping lines (they ask the installed maker of
// daemon/session/control/controlSettings.h). Call once at engine set-up.
void installPingLines();

}  // namespace zvproxy
