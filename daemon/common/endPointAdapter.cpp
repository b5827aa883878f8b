#include "daemon/common/endPointAdapter.h"

#include <boost/asio/ip/address.hpp>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
constexpr uint8_t kNetworkIpv4 = 0;
constexpr uint8_t kNetworkIpv6 = 6;
constexpr uint32_t kModeWithoutTunnel = 10;
}  // namespace

EndPointAdapter::EndPointAdapter(const boost::asio::ip::address_v4& address, uint16_t port,
                                 uint8_t transportProtocol, const std::string& type, uint8_t basicFlow,
                                 uint8_t toHttpService)
    : m_type(type),
      m_ipv4(address.to_uint()),
      m_gameId(Singleton<ClientConfigure>::instance()->gameId),
      m_port(port),
      m_networkProtocol(kNetworkIpv4),
      m_transportProtocol(transportProtocol),
      m_basicFlow(basicFlow),
      m_toHttpService(toHttpService),
      m_hasIpv4(true) {}

EndPointAdapter::EndPointAdapter(const boost::asio::ip::address_v6& address, uint16_t port,
                                 uint8_t transportProtocol, const std::string& type, uint8_t basicFlow,
                                 uint8_t toHttpService)
    : m_type(type),
      m_ipv6Bytes(address.to_bytes()),
      m_ipv6Scope(static_cast<uint32_t>(address.scope_id())),
      m_gameId(Singleton<ClientConfigure>::instance()->gameId),
      m_port(port),
      m_networkProtocol(kNetworkIpv6),
      m_transportProtocol(transportProtocol),
      m_basicFlow(basicFlow),
      m_toHttpService(toHttpService),
      m_hasIpv6(true) {}

std::optional<boost::asio::ip::address_v4> EndPointAdapter::ipv4() const {
    if (!m_hasIpv4) {
        return std::nullopt;
    }
    return boost::asio::ip::address_v4(m_ipv4);
}

std::optional<boost::asio::ip::address_v6> EndPointAdapter::ipv6() const {
    if (!m_hasIpv6) {
        return std::nullopt;
    }
    return boost::asio::ip::address_v6(m_ipv6Bytes, m_ipv6Scope);
}

boost::asio::ip::udp::endpoint EndPointAdapter::getUdpEndpoint() const {
    if (m_networkProtocol == kNetworkIpv6 && m_hasIpv6) {
        return boost::asio::ip::udp::endpoint(*ipv6(), m_port);
    }
    if (m_networkProtocol == kNetworkIpv4 && m_hasIpv4) {
        return boost::asio::ip::udp::endpoint(*ipv4(), m_port);
    }
    PLOG_ERROR("unrecognise udp ip address type:%u", m_networkProtocol);
    return boost::asio::ip::udp::endpoint();
}

boost::asio::ip::tcp::endpoint EndPointAdapter::getTcpEndpoint() const {
    if (m_networkProtocol == kNetworkIpv6 && m_hasIpv6) {
        return boost::asio::ip::tcp::endpoint(*ipv6(), m_port);
    }
    if (m_networkProtocol == kNetworkIpv4 && m_hasIpv4) {
        return boost::asio::ip::tcp::endpoint(*ipv4(), m_port);
    }
    PLOG_ERROR("unrecognise tcp ip address type:%u", m_networkProtocol);
    return boost::asio::ip::tcp::endpoint();
}

std::string EndPointAdapter::toString() const {
    if (!m_hasIpv4) {
        return std::string();
    }
    return ipv4()->to_string() + ":" + std::to_string(m_port);
}

uint32_t EndPointAdapter::getIpv4HostOrder() const {
    return m_hasIpv4 ? m_ipv4 : 0;
}

std::string EndPointAdapter::getAddressString() const {
    return m_hasIpv4 ? ipv4()->to_string() : std::string();
}

void EndPointAdapter::setAddress(const std::string& dotted) {
    // make_address_v4 throws boost::system::system_error on a malformed text,
    // before anything here has changed.
    m_ipv4 = boost::asio::ip::make_address_v4(dotted).to_uint();
    m_hasIpv4 = true;
}

const std::string& EndPointAdapter::getDnsName() const {
    static const std::string none;
    return m_dnsName ? *m_dnsName : none;
}

void EndPointAdapter::setDnsName(const std::string& name) {
    if (name.empty()) {
        m_dnsName.reset();
    } else if (!m_dnsName || *m_dnsName != name) {
        m_dnsName = std::make_shared<const std::string>(name);
    }
}

bool EndPointAdapter::isTunnelType() const {
    if (Singleton<ClientConfigure>::instance()->mode == kModeWithoutTunnel) {
        return false;
    }
    return m_type != "local" && m_type != "cn2" && m_type != "cn2_download";
}

std::shared_ptr<EndPointAdapter> slotEndPoint(std::shared_ptr<EndPointAdapter>& slot,
                                              const EndPointAdapter& value) {
    if (slot && slot.use_count() == 1) {
        *slot = value;
    } else {
        slot = std::make_shared<EndPointAdapter>(value);
    }
    return slot;
}

}  // namespace zvproxy
