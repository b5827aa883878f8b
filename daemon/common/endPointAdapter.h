#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zvproxy {

// One end of a flow: address and port plus what the engine needs to know about
// the flow there. Passed around as a shared pointer to a copy. The address is
// held by value: a flow keeps several of these, and the engine makes one for
// most datagrams, so none of them allocates for its address.
class EndPointAdapter {
  public:
    EndPointAdapter(const boost::asio::ip::address_v4& address, uint16_t port, uint8_t transportProtocol,
                    const std::string& type, uint8_t basicFlow, uint8_t toHttpService);
    EndPointAdapter(const boost::asio::ip::address_v6& address, uint16_t port, uint8_t transportProtocol,
                    const std::string& type, uint8_t basicFlow, uint8_t toHttpService);
    EndPointAdapter(const EndPointAdapter&) = default;
    EndPointAdapter& operator=(const EndPointAdapter&) = default;

    boost::asio::ip::udp::endpoint getUdpEndpoint() const;
    boost::asio::ip::tcp::endpoint getTcpEndpoint() const;

    uint8_t getNetworkProtocol() const { return m_networkProtocol; }
    uint8_t getTransportProtocol() const { return m_transportProtocol; }

    std::string toString() const;
    uint32_t getIpv4HostOrder() const;
    std::string getAddressString() const;
    // Throws boost::system::system_error for a malformed text.
    void setAddress(const std::string& dotted);

    uint16_t getPort() const { return m_port; }
    void setPort(uint16_t port) { m_port = port; }
    uint8_t isBasicFlow() const { return m_basicFlow; }
    void setBasicFlow(uint8_t flag) { m_basicFlow = flag; }
    std::string getType() const { return m_type; }
    void setType(std::string_view type) { m_type.assign(type); }
    bool isTunnelType() const;

    uint32_t getGameId() const { return m_gameId; }
    uint8_t toHttpService() const { return m_toHttpService; }
    void setToHttpService(uint8_t flag) { m_toHttpService = flag; }
    uint32_t getProcessId() const { return m_processId; }
    const std::string& getDnsName() const;
    void setDnsName(const std::string& name);

  private:
    // The address of the end's network protocol; none when the end holds no such address.
    std::optional<boost::asio::ip::address> address() const;

    // Largest first, the addresses as bare bytes: every flow's output holds one of these.
    std::string m_type;
    // Few ends have one: a shared copy costs the many that do not only a pointer, and a copy of the end
    // none of its own.
    std::shared_ptr<const std::string> m_dnsName;
    boost::asio::ip::address_v6::bytes_type m_ipv6Bytes{};
    uint32_t m_ipv6Scope = 0;
    uint32_t m_ipv4 = 0;  // host order
    uint32_t m_gameId = 0;
    uint32_t m_processId = 0;
    uint16_t m_port = 0;
    uint8_t m_networkProtocol = 0;
    uint8_t m_transportProtocol = 0;
    uint8_t m_basicFlow = 0;
    uint8_t m_toHttpService = 0;
    bool m_hasIpv4 = false;
    bool m_hasIpv6 = false;
};

// An outTag whose flows go straight out from this machine, not through a relay node ("local", "cn2",
// "cn2_download").
bool isDirectOutTag(std::string_view type);
// Whether a flow of this outTag goes through a relay node: not a direct one, and the engine not in its
// mode without a tunnel.
bool isTunnelOutTag(std::string_view type);

// A shared copy of value, made in `slot` again when the slot holds the only reference to the copy there
// (no one else is looking at it), else made anew and left in the slot. For a path that names an end for
// every datagram and is done with it before the next. The slot belongs to one thread.
std::shared_ptr<EndPointAdapter> slotEndPoint(std::shared_ptr<EndPointAdapter>& slot,
                                              const EndPointAdapter& value);

}  // namespace zvproxy
