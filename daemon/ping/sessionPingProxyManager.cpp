/*
 * Keeps two ping lines toward a relay node, one direct and one through the tunnel, and turns their
 * replies into delay and loss reports. On each tick the manager settles the last pings, replaces
 * lines that lost theirs, uploads the ledger's documents and sends one new ping per line, both
 * with the same record key. Pings leave through SessionPingProxy::upload, which queues what the
 * output does not take; replies return through SessionPingProxy::send to the ledger, which matches
 * them by key. Ticks begin with start and end with stopPingLines.
 */
#include "daemon/ping/sessionPingProxyManager.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/singleton.h"
#include "daemon/parse/processingHandlerManager.h"
#include "daemon/session/control/controlBase.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/localUdp.h"
#include "daemon/session/tunnelUdp.h"

namespace zvproxy {

namespace ping {

// Works inward despite its name: a reply from the output goes to the manager's callback, tagged
// with this line's type, and an empty one is dropped.
uint64_t SessionPingProxy::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (buffer && buffer->size() != 0 && m_callback) {
        m_callback(buffer, m_lineType);
    }
    return 0;
}

// A nonzero result means the output took the datagram at once. The result is 0 when it was dropped
// or queued, even if flush then sent it; queuing behind older datagrams keeps the order.
uint64_t SessionPingProxy::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (isClosed()) {
        PLOG_ERROR("ignore ping proxy receive udp message,udp client is closed");
        return 0;
    }
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        PLOG_ERROR("ping proxy up load udp message failed, share session is released");
        return 0;
    }
    if (m_queue.empty()) {
        const uint64_t sent = session->sendToOutput(buffer, endPoint);
        if (sent == 0) {
            m_queue.emplace_back(std::move(buffer), std::move(endPoint));
        }
        return sent;
    }
    m_queue.emplace_back(std::move(buffer), std::move(endPoint));
    flush();
    return 0;
}

void SessionPingProxy::flush() {
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        return;
    }
    // A datagram leaves the queue only after the output took it; the first refusal ends the loop
    // and the rest waits for the next flush.
    while (!m_queue.empty()) {
        if (session->sendToOutput(m_queue.front().first, m_queue.front().second) == 0) {
            break;
        }
        m_queue.pop_front();
    }
}

}  // namespace ping

SessionPingProxyManager::SessionPingProxyManager(Session::IoPtr io, Upload upload,
                                                 PingLedger::SteadyNanos now)
    : m_io(std::move(io)),
      m_upload(std::move(upload)),
      m_nodeAddress(ClientConfigure::instance()->serverAddress),
      m_ledger(std::move(now)) {}

// Without an owner the upload callback stays empty, and onTimer then builds no reports. The owner
// is held as a plain pointer, so it must outlive the ticks of this object.
SessionPingProxyManager::SessionPingProxyManager(clientSessionDelegator* owner, Session::IoPtr io)
    : SessionPingProxyManager(std::move(io), owner == nullptr
                                                 ? Upload()
                                                 : Upload([owner](uint32_t code, const std::string& event,
                                                                  const std::string& text) {
                                                       owner->uploadMessage(code, event, text);
                                                   })) {}

SessionPingProxyManager::~SessionPingProxyManager() {
    stopPingLines();
}

void SessionPingProxyManager::start(const std::string& nodeAddress, uint16_t udpDataPort, uint32_t tunnelId,
                                    BufferPtr tunnelToken) {
    // These are stored before lines are made because makeOutput reads them. Lines that already
    // exist are kept, so new values reach only lines made later.
    m_nodeAddress = nodeAddress;
    m_udpDataPort = udpDataPort;
    m_tunnelId = tunnelId;
    m_tunnelToken = std::move(tunnelToken);
    if (m_lines.empty()) {
        createPingLine("127.0.0.1", kTunnelTargetPort, "tunnel");
        createPingLine(m_nodeAddress, m_directPort.current(), "local");
    }
    if (m_timer) {
        m_timer->stop();
    }
    m_timer = m_timerOverride ? m_timerOverride : makeEngineProbeTimer(*m_io);
    arm();
}

void SessionPingProxyManager::arm() {
    if (!m_timer) {
        return;
    }
    std::weak_ptr<SessionPingProxyManager> weak = weak_from_this();
    std::shared_ptr<ProbeTimer> timer = m_timer;
    m_timer->arm(kTickTicks, [weak, timer]() {
        auto self = weak.lock();
        // A callback left over from a stopped and replaced timer no longer matches m_timer and
        // ends here instead of starting a second chain of ticks.
        if (!self || self->m_timer != timer) {
            return;
        }
        self->onTimer();
        // If the upload callback stopped the manager during onTimer, m_timer is now null and arm
        // does nothing.
        self->arm();
    });
}

void SessionPingProxyManager::stopPingLines() {
    // m_timer also serves as the running flag: a second call, or one before start, finds it null
    // and returns at once.
    if (!m_timer) {
        return;
    }
    m_timer->stop();
    m_timer.reset();
    for (auto& [handle, session] : m_lines) {
        if (session) {
            session->close();
        }
    }
    m_lines.clear();
}

void SessionPingProxyManager::stop() {
    stopPingLines();
    m_nodeAddress.clear();
    m_ledger.resetCounts();
}

std::shared_ptr<OutputTransportBase> SessionPingProxyManager::makeOutput(const std::string& lineType,
                                                                         const EndPointAdapter& target) {
    if (m_lineMaker) {
        return m_lineMaker(lineType, target);
    }
    const ClientConfigure& settings = *ClientConfigure::instance();
    if (lineType == "tunnel") {
        OptionInfo options;
        if (settings.enableKcp) {
            options.addKcpFlag(1);
        }
        options.addOutTag(lineType);
        // Two addresses are in play: the socket connects to the node at its data port, while
        // target is the destination given to the tunnel. A bad node address makes make_address
        // throw, which createPingLine catches.
        auto tunnel = std::make_shared<TunnelUdp>(options, target, m_tunnelId, m_tunnelToken, 0);
        tunnel->connect(*m_io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(m_nodeAddress),
                                                              m_udpDataPort));
        return tunnel;
    }
    auto direct = std::make_shared<LocalUdp>(target);
    const std::string dns = settings.localDnsServers.empty() ? ControlSettings::instance()->publicDnsResolver
                                                             : settings.localDnsServers.front();
    direct->connect(*m_io, target, dns);
    return direct;
}

// Failure is logged, not thrown: the line is just missing from m_lines, and ensurePingLines tries
// again on the next tick.
void SessionPingProxyManager::createPingLine(const std::string& address, uint16_t port,
                                             const std::string& lineType) {
    try {
        boost::system::error_code parsed;
        const auto v4 = boost::asio::ip::make_address_v4(address, parsed);
        if (parsed) {
            PLOG_ERROR("create %s ping detection failed.", lineType.c_str());
            return;
        }
        EndPointAdapter target(v4, port, 17, lineType, m_networkType, 0);
        // The manager owns the lines and a line owns this callback, so a strong pointer here would
        // form a cycle and keep the manager alive.
        std::weak_ptr<SessionPingProxyManager> weak = weak_from_this();
        auto proxy =
            std::make_shared<ping::SessionPingProxy>(lineType, [weak](BufferPtr payload, std::string type) {
                if (auto self = weak.lock()) {
                    self->onPingMessage(payload, type);
                }
            });
        std::shared_ptr<OutputTransportBase> output = makeOutput(lineType, target);
        if (!output) {
            PLOG_ERROR("create %s ping detection failed.", lineType.c_str());
            return;
        }
        PLOG_DEBUG("type:%s create success, endpoint:%s", lineType.c_str(), output->describe().c_str());
        auto session = std::make_shared<Session>(m_io, proxy, output);
        output->setSession(session);
        proxy->setSession(session);
        proxy->setType(lineType);
        int32_t handle = output->socketHandle();
        // A negative handle, or one already in the table, gets a made-up key counting down from
        // -1000 (then -1001), which cannot meet a real handle or overwrite another line.
        if (handle < 0 || m_lines.count(handle) != 0) {
            handle = m_nextFakeHandle--;
        }
        m_lines[handle] = session;
    } catch (const boost::system::system_error& e) {
        PLOG_DEBUG("ping line create failed, type:%s, code(%d) - %s", lineType.c_str(), e.code().value(),
                   e.what());
    } catch (const std::exception& e) {
        PLOG_DEBUG("ping line create failed, type:%s, code(%d) - %s", lineType.c_str(), -1, e.what());
    }
}

void SessionPingProxyManager::ensurePingLines() {
    bool haveLocal = false;
    bool haveTunnel = false;
    for (const auto& [handle, session] : m_lines) {
        const std::string type = session ? session->getType() : std::string();
        haveLocal = haveLocal || type == "local";
        haveTunnel = haveTunnel || type == "tunnel";
    }
    if (!haveTunnel) {
        createPingLine("127.0.0.1", kTunnelTargetPort, "tunnel");
    }
    if (!haveLocal) {
        createPingLine(m_nodeAddress, m_directPort.current(), "local");
    }
}

void SessionPingProxyManager::checkLostLines() {
    const bool localLost = m_ledger.lineLost(PingLineType::Local);
    const bool tunnelLost = m_ledger.lineLost(PingLineType::Tunnel);
    // Erasing inside the loop below would invalidate its iterator, so the handles are gathered
    // first.
    std::vector<int32_t> condemned;
    for (const auto& [handle, session] : m_lines) {
        const std::string type = session ? session->getType() : std::string();
        if ((type == "local" && localLost) || (type == "tunnel" && tunnelLost)) {
            if (!session->isClosed()) {
                session->close();
            }
            condemned.push_back(handle);
        }
    }
    for (int32_t handle : condemned) {
        m_lines[handle]->printStat();
        m_lines.erase(handle);
    }
    // Whichever line went, the direct port moves on: a lost tunnel line
    // says the node's path is in trouble, and the next direct line tries
    // another of its echo ports.
    if (!condemned.empty()) {
        m_directPort.exchange();
    }
}

void SessionPingProxyManager::onTimer() {
    // Order matters: pings of the last tick count as lost before the lines are judged, lost lines
    // are replaced before new pings go out, and reports are built before newRecord adds a record
    // that has no answers yet.
    m_ledger.markWaitingLost();
    checkLostLines();
    ensurePingLines();
    if (m_upload) {
        for (const std::string& document : m_ledger.reports(m_nodeAddress)) {
            m_upload(0, "ADDITIONAL_NODE_UPLOAD", document);
        }
    } else {
        // With no reports to build, expiring here keeps the table from growing without end.
        m_ledger.expire();
    }
    const uint64_t key = m_ledger.newRecord();
    const std::string text = std::to_string(key);
    // Copy: a line may close (and leave the table) while it sends.
    auto lines = m_lines;
    for (const auto& [handle, session] : lines) {
        if (!session) {
            continue;
        }
        // Marked before sending, so that a reply that comes during the send finds its ping
        // recorded.
        m_ledger.markSent(key, session->getType() == "local" ? PingLineType::Local : PingLineType::Tunnel);
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(text.size()));
        buffer->set_size(text.size());
        std::memcpy(buffer->data(), text.data(), text.size());
        session->uploadDatagram(buffer, nullptr);
    }
}

void SessionPingProxyManager::refreshDupRule() {
    // dupRuleJson is more than a read: with 10 or more records it adds a value to the variance
    // history, so how often this is called shapes the mean.
    const std::string text = m_ledger.dupRuleJson();
    PLOG_DEBUG("refresh kcp str:%s", text.c_str());
    Singleton<ProcessingHandlerManager>::instance()->applyOperations(text);
}

void SessionPingProxyManager::onPingMessage(const BufferPtr& payload, const std::string& lineType) {
    if (!payload) {
        return;
    }
    // The line is taken from the proxy that received the reply, as the payload holds the same key
    // on both lines.
    m_ledger.onReply(payload->cspan(), lineType == "local" ? PingLineType::Local : PingLineType::Tunnel);
}

namespace {

class EnginePingLinesMaker : public PingLinesMaker {
  public:
    // A null io is refused here because start dereferences it for the timer and the sockets.
    std::shared_ptr<PingLines> make(clientSessionDelegator* owner, Session::IoPtr io) override {
        if (!io) {
            return nullptr;
        }
        return std::make_shared<SessionPingProxyManager>(owner, std::move(io));
    }
};

}  // namespace

void installPingLines() {
    PingLinesMaker::install(std::make_shared<EnginePingLinesMaker>());
}

}  // namespace zvproxy
