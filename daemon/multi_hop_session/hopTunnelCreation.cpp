// The hop control session's tunnels: the output transport of every flow the
// engine routes to it, and the path-MTU probe through the chain.

#include <boost/system/system_error.hpp>
#include <map>

#include "daemon/common/plumoLog.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/hopTunnels.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"
#include "daemon/multi_hop_session/multiLinkTunnels.h"
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

namespace {

constexpr uint8_t kUdp = 17;

// Picks an index below size, which must not be zero; callers rule out an empty list first. The
// cast keeps a negative random number from giving a negative remainder: -1 becomes 4294967295,
// which with four ports yields index 3.
size_t randomIndex(size_t size) {
    return static_cast<uint32_t>(randomInt()) % size;
}

// Finds the system error number for the log line when the exception carries one; other exceptions
// are reported as -1.
int errorCodeOf(const std::exception& e) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
        return system->code().value();
    }
    return -1;
}

}  // namespace

// Returns null when the session is not authenticated, has no port to use or hits an exception, so
// callers must check the result. No exception derived from std::exception leaves this method.
std::shared_ptr<OutputTransportBase> HopControlSession::createTcpTunnel(EndPointAdapter destination,
                                                                        EndPointAdapter source) {
    if (m_state.load() != kAuthenticated || !m_endpoint) {
        return nullptr;
    }
    if (m_tcpDataPorts.empty()) {
        PLOG_ERROR("tcp_accept: no tcp data port, node:%s", serverAddress().c_str());
        return nullptr;
    }
    try {
        PbOptionInfo option;
        // fillFlowOption takes the destination by non-const reference and may change it, so it
        // runs before the tunnel is built from that destination.
        fillFlowOption(option, destination, source);
        const uint16_t port = m_tcpDataPorts[randomIndex(m_tcpDataPorts.size())];
        auto tunnel = std::make_shared<HopTunnelTcp>(option, destination);
        // The data connection goes to the same address as the control connection; only the port
        // differs.
        tunnel->connect(*m_ioContext, boost::asio::ip::tcp::endpoint(m_endpoint->address(), port));
        return tunnel;
    } catch (const std::exception& e) {
        PLOG_ERROR("tcp_accept: code(%d) - %s", errorCodeOf(e), e.what());
        return nullptr;
    }
}

std::shared_ptr<OutputTransportBase> HopControlSession::createUdpTunnel(EndPointAdapter destination,
                                                                        EndPointAdapter source) {
    if (m_state.load() != kAuthenticated || !m_endpoint) {
        return nullptr;
    }
    // Once children exist, the flow goes over several links. A failure here returns null and does
    // not fall back to the single-link tunnel below.
    if (!m_children.empty()) {
        try {
            auto tunnel = std::make_shared<MultiLinkTunnelUdp>(destination, m_mtu);
            tunnel->start(*m_ioContext, multiLinkLinks(destination, source, false));
            // The number moves on only after multiLinkLinks has stamped it on the links, so all
            // links of one flow share it: with 7 here, each link carries 7 and the next flow gets
            // 8. If start throws, the number is not used up.
            ++m_flowSeq;
            return tunnel;
        } catch (const std::exception& e) {
            PLOG_ERROR("udp bind: code(%d) - %s", errorCodeOf(e), e.what());
            return nullptr;
        }
    }
    const uint16_t port = getUdpDataPort();
    // Port 0 stands for no usable port, here as in multiLinkLinks.
    if (port == 0) {
        PLOG_ERROR("udp bind: no udp data port, node:%s", serverAddress().c_str());
        return nullptr;
    }
    try {
        PbOptionInfo option;
        fillFlowOption(option, destination, source);
        auto tunnel = std::make_shared<HopTunnelUdp>(option, destination);
        tunnel->connect(*m_ioContext, boost::asio::ip::udp::endpoint(m_endpoint->address(), port));
        return tunnel;
    } catch (const std::exception& e) {
        PLOG_ERROR("udp bind: code(%d) - %s", errorCodeOf(e), e.what());
        return nullptr;
    }
}

std::shared_ptr<OutputTransportBase> HopControlSession::createIcmpTunnel(EndPointAdapter destination,
                                                                         EndPointAdapter source) {
    if (m_state.load() != kAuthenticated || !m_endpoint) {
        return nullptr;
    }
    if (!m_children.empty()) {
        try {
            auto tunnel = std::make_shared<MultiLinkTunnelICMP>(destination, m_mtu);
            tunnel->start(*m_ioContext, multiLinkLinks(destination, source, true));
            ++m_flowSeq;
            return tunnel;
        } catch (const std::exception& e) {
            PLOG_ERROR("icmp bind: code(%d) - %s", errorCodeOf(e), e.what());
            return nullptr;
        }
    }
    // ICMP flows use the ports the node's configuration offers, not the
    // path's own.
    std::vector<uint16_t> offered;
    // Without a ConnectAck the list stays empty and the flow is refused below, which also keeps
    // randomIndex from dividing by zero.
    if (m_connectAck) {
        for (uint32_t port : m_connectAck->config_info().udp_data_ports()) {
            // The message holds 32-bit ports, so the range is checked before narrowing; 70000
            // would otherwise turn into port 4464.
            if (port != 0 && port <= 0xFFFF) {
                offered.push_back(static_cast<uint16_t>(port));
            }
        }
    }
    if (offered.empty()) {
        PLOG_ERROR("icmp bind: no udp data port, node:%s", serverAddress().c_str());
        return nullptr;
    }
    try {
        PbOptionInfo option;
        fillFlowOption(option, destination, source);
        // Set after fillFlowOption so that nothing filled in there can override the ICMP mark.
        option.setIcmp(true);
        const uint16_t port = offered[randomIndex(offered.size())];
        auto tunnel = std::make_shared<HopTunnelICMP>(option, destination);
        tunnel->connect(*m_ioContext, boost::asio::ip::udp::endpoint(m_endpoint->address(), port));
        return tunnel;
    } catch (const std::exception& e) {
        PLOG_ERROR("icmp bind: code(%d) - %s", errorCodeOf(e), e.what());
        return nullptr;
    }
}

// Walks the path table and pairs each usable entry node with an option. Callers must have checked
// m_endpoint, which is dereferenced for the own node. Entries without an authenticated child or a
// port are skipped, so the result can be shorter than the table, or empty.
std::vector<std::pair<boost::asio::ip::udp::endpoint, PbOptionInfo>> HopControlSession::multiLinkLinks(
    const EndPointAdapter& destination, const EndPointAdapter& source, bool icmp) {
    // Keyed by endpoint, so two entries that end up at the same address and port give one link,
    // the first one found. The result comes out in endpoint order, not table order.
    std::map<boost::asio::ip::udp::endpoint, PbOptionInfo> links;
    const std::string own = serverAddress();
    for (const HopPathEntry& entry : m_hopPaths) {
        const std::string& ip = entry.entry.ip();
        // Each link fills its option from its own copy of the destination:
        // one node's DNS masquerade port is no port of another node.
        EndPointAdapter target = destination;
        PbOptionInfo option;
        uint16_t port = 0;
        boost::asio::ip::address address;
        if (ip == own) {
            port = getUdpDataPort();
            fillFlowOption(option, target, source);
            address = m_endpoint->address();
        } else {
            HopControlSession* serving = nullptr;
            for (const auto& child : m_children) {
                // A child still connecting or reconnecting is passed over; its node can join later
                // flows once it is authenticated.
                if (child->serverAddress() == ip && child->getState() == kAuthenticated) {
                    serving = child.get();
                    break;
                }
            }
            if (serving == nullptr) {
                continue;
            }
            port = serving->getUdpDataPort();
            // The child fills the option, as the link runs to its node and must carry that
            // session's own login data.
            serving->fillFlowOption(option, target, source);
            address = serving->getServerEndpoint()->address();
        }
        if (port == 0) {
            continue;
        }
        if (icmp) {
            option.setIcmp(true);
        }
        // The flow number and MTU come from this session even on a child's link, and are set after
        // the fill so they replace what the child put there.
        option.setLinkFlowId(m_flowSeq);
        option.setMtu(m_mtu);
        links.emplace(boost::asio::ip::udp::endpoint(address, port), option);
    }
    return {links.begin(), links.end()};
}

void HopControlSession::startMultiLink() {
    startLinkChildren(ClientConfigure::instance()->hopPaths, "start main multiLink:%s",
                      "main link hop info:%s");
}

void HopControlSession::startLinkChildren(const std::vector<HopPathEntry>& table, const char* startLine,
                                          const char* hopLine) {
    // The children log in with the connect id kept in this message, so none can be started before
    // it has been composed.
    if (!m_connect) {
        PLOG_ERROR("connect info is nullptr, start multi link session failed.");
        return;
    }
    if (!m_children.empty()) {
        return;  // made at the first login only
    }
    const std::string own = serverAddress();
    // This session owns its children, so a shared pointer in their MTU callback would form a cycle
    // and keep both alive for good.
    std::weak_ptr<HopControlSession> weak = weakAs<HopControlSession>();
    for (const HopPathEntry& entry : table) {
        if (entry.entry.ip() == own) {
            continue;
        }
        std::vector<uint16_t> ports;
        // Only the first node of the path supplies the child's ports; a path without nodes passes
        // on an empty list.
        if (entry.hops.nodes_size() > 0) {
            for (uint32_t port : entry.hops.nodes(0).tcp_ports()) {
                ports.push_back(static_cast<uint16_t>(port & 0xFFFF));
            }
        }
        auto child =
            std::make_shared<MultiLinkControlSession>(m_delegator, m_ioContext, m_gameId, m_mode, m_area);
        child->setHopPaths(table);
        child->setMtuCallback([weak](uint16_t mtu) {
            if (auto owner = weak.lock()) {
                owner->onMtuResult(mtu);
            }
        });
        child->startLink(entry.entry.ip(), ports, m_connect->connect_info().connect_id());
        m_children.insert(child);
        // startLine and hopLine serve as format strings, so each must contain exactly one %s.
        PLOG_DEBUG(startLine, entry.entry.ip().c_str());
        for (const auto& node : entry.hops.nodes()) {
            PLOG_DEBUG(hopLine, node.ip().c_str());
        }
    }
}

// Builds a probe from a detector and a locked UDP tunnel joined by one Session; the result comes
// back through onMtuResult. Each early return leaves m_mtu and any running probe untouched.
void HopControlSession::startMtuDetection() {
    std::shared_ptr<MtuDetectionMaker> maker = MtuDetectionMaker::installed();
    if (!maker || !m_endpoint || !m_connectAck) {
        PLOG_DEBUG("mtu detection not available, mode:%d", m_mode);
        return;
    }
    const auto& offered = m_connectAck->config_info().udp_data_ports();
    if (offered.empty()) {
        // Nothing to probe through: the configured MTU stays.
        PLOG_DEBUG("mtu detection skipped, no udp data port, mode:%d", m_mode);
        return;
    }
    try {
        const uint32_t port = offered[static_cast<int>(randomIndex(static_cast<size_t>(offered.size())))];
        EndPointAdapter local(boost::asio::ip::make_address_v4("127.0.0.1"), 0, kUdp, "tunnel", 0, 0);
        EndPointAdapter remote(boost::asio::ip::address_v4::any(), 0, kUdp, "tunnel", 0, 0);
        PbOptionInfo option;
        // Locked before the fill, so an MTU or KCP value that fillFlowOption tries to set is
        // ignored and the probe's option keeps both unset.
        option.setLock();
        fillFlowOption(option, local, remote);
        std::weak_ptr<HopControlSession> weak = weakAs<HopControlSession>();
        // The detector is handed to the Session kept in m_mtuSession, so its callback holds this
        // session weakly; a late result after the session is gone is simply dropped.
        std::shared_ptr<InputTransportBase> detector = maker->make(m_ioContext, [weak](uint16_t mtu) {
            if (auto self = weak.lock()) {
                self->onMtuResult(mtu);
            }
        });
        // The port is tested here because it is narrowed to 16 bits for the endpoint below.
        if (!detector || port == 0 || port > 0xFFFF) {
            PLOG_ERROR("startMtuDetection failed.");
            return;
        }
        auto tunnel = std::make_shared<HopTunnelUdp>(option, local);
        tunnel->connect(*m_ioContext,
                        boost::asio::ip::udp::endpoint(m_endpoint->address(), static_cast<uint16_t>(port)));
        // A repeated login may find an earlier probe still in place. It is closed only after the
        // new tunnel's connect has returned without throwing, so a failed attempt leaves the old
        // one running.
        if (m_mtuSession) {
            m_mtuSession->close();
        }
        m_mtuSession = std::make_shared<Session>(m_ioContext, detector, tunnel);
        // Both ends must know the Session before the upload below sets the detector going.
        detector->setSession(m_mtuSession);
        tunnel->setSession(m_mtuSession);
        detector->setType("tunnel");
        detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(local));
    } catch (const std::exception& e) {
        PLOG_ERROR("startMtuDetection failed. %s", e.what());
    }
}

}  // namespace zvproxy
