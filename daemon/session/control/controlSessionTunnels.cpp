// Flow options and the data tunnels of an authenticated control session.

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/tunnelIcmpV2.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelUdp.h"

namespace zvproxy {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kDnsPort = 53;
constexpr const char* kGateway = "10.10.10.1";
constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

void ControlSession::fillFlowOption(OptionInfo& options, EndPointAdapter& destination,
                                    const EndPointAdapter& source) {
    const ClientConfigure* config = ClientConfigure::instance();
    // Only the lowest bit of confuse turns scrambling on: 3 does, 2 does not.
    composeFlowOption(options, destination, source, config->enableKcp, (config->confuse & 1) != 0);
}

// Fills the options that describe one flow and, on the way, rewrites the destination. The caller
// builds its tunnel from the same destination object afterwards, so this has to run before the
// tunnel is constructed.
void ControlSession::composeFlowOption(OptionInfo& options, EndPointAdapter& destination,
                                       const EndPointAdapter& source, bool kcp, bool scramble) {
    options.addMtu(m_mtu);
    const std::string type = destination.getType();
    // "tunnel" is the tag that goes unnamed; a flow with another tag carries it in its options.
    if (type != "tunnel") {
        options.addOutTag(type);
    }
    // Taken before the port can be rewritten below, so the KCP choice and the rewrite both go by
    // the port the flow asked for.
    const bool dns = destination.getPort() == kDnsPort;
    if (kcp && !dns) {
        options.addKcpFlag(1);
    }
    if (dns) {
        destination.setAddress(kLoopback);
        if (m_dnsMasqPort != 0) {
            destination.setPort(static_cast<uint16_t>(m_dnsMasqPort));
        }
    }
    // The port is read again here, after the DNS rewrite. A UDP flow to port 4000 gets no
    // destination option, and a DNS flow over UDP gets one only while its port is still 53. TCP
    // and ICMP flows get theirs in either case.
    if (!(destination.getTransportProtocol() == kUdp && destination.getPort() != kDnsPort)) {
        options.addDstAddress(destination.getAddressString(), destination.getPort());
    }
    if (destination.getTransportProtocol() == kIcmp && destination.getAddressString() == kGateway) {
        destination.setAddress(kLoopback);
    }
    if (scramble) {
        uint8_t key[8];
        OptionInfo::scrambleKeyBytes(OptionInfo::newScrambleKey(), key);
        options.addScrambleKey(key);
    }
    if (!source.getAddressString().empty()) {
        options.addSrcAddress(source.getAddressString(), source.getPort());
    }
}

std::shared_ptr<OutputTransportBase> ControlSession::createTcpSession(EndPointAdapter destination,
                                                                      EndPointAdapter source) {
    return createTcpTunnel(std::move(destination), std::move(source));
}

std::shared_ptr<OutputTransportBase> ControlSession::createUdpSession(EndPointAdapter destination,
                                                                      EndPointAdapter source) {
    return createUdpTunnel(std::move(destination), std::move(source));
}

std::shared_ptr<OutputTransportBase> ControlSession::createIcmpSession(EndPointAdapter destination,
                                                                       EndPointAdapter source) {
    return createIcmpTunnel(std::move(destination), std::move(source));
}

// Returns an empty pointer until the session is authenticated and has an endpoint, which lets the
// manager try another session. After that point a tunnel is returned even when its connect throws,
// so the manager looks no further for this flow.
std::shared_ptr<OutputTransportBase> ControlSession::createTcpTunnel(EndPointAdapter destination,
                                                                     EndPointAdapter source) {
    if (m_state != kAuthenticated || !m_endpoint) {
        return {};
    }
    OptionInfo options;
    fillFlowOption(options, destination, source);
    auto tunnel = std::make_shared<TunnelTcp>(options, destination, m_sessionTokenId, m_sessionToken);
    try {
        // The data connection goes to the address of the control endpoint, but on the separate TCP
        // data port.
        tunnel->connect(*m_ioContext, boost::asio::ip::tcp::endpoint(m_endpoint->address(), m_tcpDataPort));
    } catch (const std::exception& e) {
        // The flow keeps a tunnel that takes nothing and ends with its Session.
        PLOG_ERROR("create tcp tunnel failed:%s, mode:%d", e.what(), m_mode);
    }
    return tunnel;
}

std::shared_ptr<OutputTransportBase> ControlSession::createUdpTunnel(EndPointAdapter destination,
                                                                     EndPointAdapter source) {
    if (m_state != kAuthenticated || !m_endpoint) {
        return {};
    }
    OptionInfo options;
    fillFlowOption(options, destination, source);
    // Beyond what the TCP tunnel takes, the UDP tunnel also receives the DNS port, since
    // composeFlowOption leaves the destination option out once a DNS flow's port has been
    // rewritten to something other than 53.
    auto tunnel = std::make_shared<TunnelUdp>(options, destination, m_sessionTokenId, m_sessionToken,
                                              static_cast<uint16_t>(m_dnsMasqPort));
    try {
        tunnel->connect(*m_ioContext, boost::asio::ip::udp::endpoint(m_endpoint->address(), m_udpDataPort));
    } catch (const std::exception& e) {
        PLOG_ERROR("create udp tunnel failed:%s, mode:%d", e.what(), m_mode);
        // A tunnel without a socket would only hold the flow's datagrams until
        // the flow expires: the flow ends as soon as it is set up, and the
        // game's next datagram asks again.
        boost::asio::post(*m_ioContext, [tunnel] { tunnel->endFlow(); });
    }
    return tunnel;
}

std::shared_ptr<OutputTransportBase> ControlSession::createIcmpTunnel(EndPointAdapter destination,
                                                                      EndPointAdapter source) {
    if (m_state != kAuthenticated || !m_endpoint) {
        return {};
    }
    OptionInfo options;
    fillFlowOption(options, destination, source);
    auto tunnel = std::make_shared<TunnelICMPV2>(options, destination, m_sessionTokenId, m_sessionToken);
    try {
        // ICMP flows travel over UDP to the node, so they share the UDP data port.
        tunnel->connect(*m_ioContext, boost::asio::ip::udp::endpoint(m_endpoint->address(), m_udpDataPort));
    } catch (const std::exception& e) {
        PLOG_ERROR("create icmp tunnel failed:%s, mode:%d", e.what(), m_mode);
        // The handler is posted because post does not run it inline: on the engine thread the
        // caller gets the tunnel back before endFlow runs. The captured shared pointer keeps the
        // tunnel alive until then.
        boost::asio::post(*m_ioContext, [tunnel] { tunnel->endFlow(); });
    }
    return tunnel;
}

// Pairs a detector with a UDP tunnel of its own in a Session and starts the probe. A
// std::exception on the way is logged and goes no further, so a failed probe does not disturb the
// control session that asked for it.
void ControlSession::startMtuDetection() {
    std::shared_ptr<MtuDetectionMaker> maker = MtuDetectionMaker::installed();
    if (!maker || !m_endpoint) {
        PLOG_DEBUG("mtu detection not available, mode:%d", m_mode);
        return;
    }
    try {
        OptionInfo options;
        options.addLock();
        EndPointAdapter destination(boost::asio::ip::make_address_v4(kLoopback), 0, kUdp, "tunnel", 0, 0);
        // The callback holds the control session weakly: a probe still running does not keep it
        // alive, and a result that arrives after it is gone is dropped.
        std::weak_ptr<ControlSession> weak = weakAs<ControlSession>();
        std::shared_ptr<InputTransportBase> detector = maker->make(m_ioContext, [weak](uint16_t mtu) {
            if (auto self = weak.lock()) {
                self->onMtuResult(mtu);
            }
        });
        auto tunnel = std::make_shared<TunnelUdp>(options, destination, m_sessionTokenId, m_sessionToken,
                                                  static_cast<uint16_t>(m_dnsMasqPort));
        tunnel->connect(*m_ioContext, boost::asio::ip::udp::endpoint(m_endpoint->address(), m_udpDataPort));
        if (!detector) {
            PLOG_ERROR("startMtuDetection failed.");
            return;
        }
        // The previous probe is closed only once the new tunnel has connected and a detector
        // exists, so a failure before this point leaves the earlier probe session in place.
        closeMtuSession();
        m_mtuSession = std::make_shared<Session>(m_ioContext, detector, tunnel);
        // Both ends must know their Session before the upload below, whose empty buffer is what
        // sets the detector going.
        detector->setSession(m_mtuSession);
        tunnel->setSession(m_mtuSession);
        detector->setType("tunnel");
        detector->upload(BufferPtr(), std::make_shared<EndPointAdapter>(destination));
    } catch (const std::exception& e) {
        PLOG_ERROR("startMtuDetection failed. %s", e.what());
    }
}

}  // namespace zvproxy
