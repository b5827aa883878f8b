/*
 * Holds one end of a flow and turns it into Asio endpoints or text. The constructor used fixes the
 * network protocol, and address() picks the stored address that matches it; both endpoint getters
 * go through address(), while the text getters use only the IPv4 address. The outTag helpers
 * decide whether a flow goes through a relay node, reading the mode from the shared
 * ClientConfigure. slotEndPoint lets a caller reuse one allocation for successive ends.
 */
#include "daemon/common/endPointAdapter.h"

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
constexpr uint8_t kNetworkIpv4 = 0;
constexpr uint8_t kNetworkIpv6 = 6;
constexpr uint32_t kModeWithoutTunnel = 10;
}  // namespace

// The game id is copied from the shared settings here, so they must be loaded before ends are
// made; a later change does not reach existing ends.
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

// The scope id is stored separately because the 16 address bytes do not contain it; address()
// joins the two again.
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

std::optional<boost::asio::ip::address> EndPointAdapter::address() const {
    if (m_networkProtocol == kNetworkIpv6 && m_hasIpv6) {
        return boost::asio::ip::address_v6(m_ipv6Bytes, m_ipv6Scope);
    }
    if (m_networkProtocol == kNetworkIpv4 && m_hasIpv4) {
        return boost::asio::ip::address_v4(m_ipv4);
    }
    return std::nullopt;
}

boost::asio::ip::udp::endpoint EndPointAdapter::getUdpEndpoint() const {
    if (const auto held = address()) {
        return boost::asio::ip::udp::endpoint(*held, m_port);
    }
    PLOG_ERROR("unrecognise udp ip address type:%u", m_networkProtocol);
    // A default endpoint has the unspecified address and port 0, so the caller gets a valid object
    // but no destination.
    return boost::asio::ip::udp::endpoint();
}

boost::asio::ip::tcp::endpoint EndPointAdapter::getTcpEndpoint() const {
    if (const auto held = address()) {
        return boost::asio::ip::tcp::endpoint(*held, m_port);
    }
    PLOG_ERROR("unrecognise tcp ip address type:%u", m_networkProtocol);
    return boost::asio::ip::tcp::endpoint();
}

std::string EndPointAdapter::toString() const {
    // Without an IPv4 address the result is empty, not a colon and the port.
    if (!m_hasIpv4) {
        return std::string();
    }
    return getAddressString() + ":" + std::to_string(m_port);
}

uint32_t EndPointAdapter::getIpv4HostOrder() const {
    return m_hasIpv4 ? m_ipv4 : 0;
}

std::string EndPointAdapter::getAddressString() const {
    return m_hasIpv4 ? boost::asio::ip::address_v4(m_ipv4).to_string() : std::string();
}

void EndPointAdapter::setAddress(const std::string& dotted) {
    // make_address_v4 throws boost::system::system_error on a malformed text,
    // before anything here has changed.
    m_ipv4 = boost::asio::ip::make_address_v4(dotted).to_uint();
    m_hasIpv4 = true;
}

const std::string& EndPointAdapter::getDnsName() const {
    // The returned reference needs a string that outlives the call, so ends without a name share
    // this one.
    static const std::string none;
    return m_dnsName ? *m_dnsName : none;
}

// Copies of an end share the name string, so a change makes a new string and leaves the copies as
// they were. An equal name allocates nothing.
void EndPointAdapter::setDnsName(const std::string& name) {
    if (name.empty()) {
        m_dnsName.reset();
    } else if (!m_dnsName || *m_dnsName != name) {
        m_dnsName = std::make_shared<const std::string>(name);
    }
}

bool EndPointAdapter::isTunnelType() const {
    return isTunnelOutTag(m_type);
}

bool isDirectOutTag(std::string_view type) {
    return type == "local" || type == "cn2" || type == "cn2_download";
}

// In mode 10 the answer is false for every tag. In mode 7, "cn2" gives false and a tag outside the
// direct list gives true.
bool isTunnelOutTag(std::string_view type) {
    return Singleton<ClientConfigure>::instance()->mode != kModeWithoutTunnel && !isDirectOutTag(type);
}

std::shared_ptr<EndPointAdapter> slotEndPoint(std::shared_ptr<EndPointAdapter>& slot,
                                              const EndPointAdapter& value) {
    // The count includes the slot itself, so 1 means that earlier results were released. A caller
    // still holding the last one makes it 2, and a new object is made so that the held one does
    // not change.
    if (slot && slot.use_count() == 1) {
        *slot = value;
    } else {
        slot = std::make_shared<EndPointAdapter>(value);
    }
    return slot;
}

}  // namespace zvproxy
