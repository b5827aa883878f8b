/*
 * Runs the packet input on a TUN interface. init turns the settings into an option text, parses it
 * and starts a session, whose client reports back through the onTun methods. Packets from the
 * device go to the bound entry or, without one, to the owner, while write and writePieces send
 * packets to the device. Interface data and errors reach the owner as JSON in a buffer. stop drops
 * the client and the io_context, after which writes have no effect.
 */
#include "daemon/client/tunInput.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <exception>
#include <set>

#include "daemon/client/inputManager.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/tun/ipAddr.h"
#include "daemon/tun/options.h"

namespace zvproxy {

namespace {

// Copies the text, so the source may go away afterwards. No NUL is added: a reader has to go by
// the buffer's size.
BufferPtr textBuffer(const std::string& text) {
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(text.size()));
    std::memcpy(buffer->data(), text.data(), text.size());
    buffer->set_size(text.size());
    return buffer;
}

}  // namespace

std::string buildTunOptionText(const TunOptionParts& parts, const TunDnsDefaults& dns) {
    static const std::set<std::string> kPublicDnsProducts = {"trimbly-android", "trimbly-ios", "trimbly-mac",
                                                             "skelvan-android", "skelvan-ios", "skelvan-mac"};
    // The match is exact, so "Trimbly-ios" gets otherDns. The reference points into dns and makes
    // no copy.
    const std::string& server =
        kPublicDnsProducts.count(parts.productType) ? dns.productLineDns : dns.otherDns;
    char text[1024];
    std::snprintf(text, sizeof(text),
                  "dhcp-option DNS %s,route-gateway %s,topology subnet,ifconfig %s %s,peer-id 12014848,"
                  "route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,"
                  "route 16.0.0.0/4,route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1",
                  server.c_str(), parts.gateway.c_str(), parts.localAddress.c_str(), parts.netmask.c_str());
    std::string out(text);
    if (!parts.deviceName.empty()) {
        char named[1024];
        std::snprintf(named, sizeof(named), "%s,dev %s", out.c_str(), parts.deviceName.c_str());
        out = named;
    }
    return out;
}

std::optional<std::string> tunLocalAddress(const std::string& configured) {
    if (configured.empty()) {
        return std::string("10.10.10.2");
    }
    boost::system::error_code error;
    // This overload reports a bad text through the error code instead of throwing, so "10.8.0"
    // ends as nullopt.
    auto address = boost::asio::ip::make_address_v4(configured, error);
    if (error) {
        return std::nullopt;
    }
    return address.to_string();
}

TunInput::TunInput(InputManager* owner, const std::shared_ptr<boost::asio::io_context>& io)
    : m_owner(owner), m_ioContext(io) {}

TunInput::~TunInput() = default;

// True means only that start_session returned without an exception; the interface data comes
// through onTunConnected. Both failures caught here are reported to the owner before false is
// returned.
bool TunInput::init(bool wfp) {
    const ClientConfigure* settings = ClientConfigure::instance();
    // The client is given this object as the receiver of its events, so it must not call back once
    // this object is gone.
    m_client.reset(new MyTunClient(m_ioContext, *this));
    auto local = tunLocalAddress(settings->tunIp);
    if (!local) {
        // An address that does not parse would otherwise end up as an
        // all-ones interface address; the set-up is refused instead and the
        // session reports it like any other set-up failure.
        PLOG_ERROR("tun ip is not a dotted ipv4 address, refuse to set up the interface");
        onTunError(22, "invalid tun address", true);
        return false;
    }
    m_wfp = wfp;
    PLOG_INFO("is wfp:%d", m_wfp ? 1 : 0);

    TunOptionParts parts;
    parts.productType = settings->productType;
    PLOG_INFO("product type:%s", parts.productType.c_str());
    parts.localAddress = *local;
    parts.gateway = "10.10.10.1";
    parts.netmask = "255.255.255.0";
    parts.deviceName = settings->tunName;
    if (!parts.deviceName.empty()) {
        PLOG_DEBUG("add option dev name:%s", parts.deviceName.c_str());
    }
    const std::string options = buildTunOptionText(parts, *TunDnsDefaults::instance());
    PLOG_DEBUG("start option: local %s, gateway %s, %zu bytes", parts.localAddress.c_str(),
               parts.gateway.c_str(), options.size());

    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    config->tun_prop.session_name = "just for the test";
    config->tun_prop.mtu = 1500;
    config->frame = m_client->frame;
    config->stats = m_client->stats;
    m_client->config = config;
    // Parsing the address, parsing the options and starting the session share one handler: an
    // exception from any of them is reported as error 17. The client stays in place until stop or
    // another init.
    try {
        IP::Addr remote = IP::Addr::parse("192.168.5.1");
        OptionList list = OptionList::parse_text(options);
        m_client->tun_client = config->new_client(*m_ioContext, *m_client);
        m_client->tun_client->start_session(list, remote);
    } catch (const std::exception& e) {
        PLOG_ERROR("start tun failed, message:%s", e.what());
        onTunError(17, e.what(), true);
        return false;
    }
    return true;
}

// The session is stopped while the client still exists, and only then are the references dropped.
// A second call finds no client and does nothing.
void TunInput::stop() {
    if (m_client && m_client->tun_client) {
        m_client->tun_client->stop_session();
    }
    if (m_client) {
        // The client is reference counted and may survive the reset below, so it is told to let go
        // of the entry explicitly.
        m_client->setPacketEntry(nullptr);
    }
    m_entry.reset();
    m_client.reset();
    // init dereferences this pointer, so a stopped input cannot be started again.
    m_ioContext.reset();
}

// Without a client or a packet the call does nothing and the caller is not told; writePieces
// returns false when there is no client.
void TunInput::write(BufferPtr packet) {
    if (m_client && m_client->tun_client && packet) {
        m_client->tun_client->send_packet(*packet);
    }
}

bool TunInput::writePieces(const PacketPieces& packet) {
    return m_client && m_client->tun_client && m_client->tun_client->send_pieces(packet);
}

void TunInput::bindPacketEntry(const std::shared_ptr<PacketEntry>& entry) {
    m_entry = entry;
    if (m_client) {
        // In wfp mode the client gets no entry, so its packets still pass the route check in
        // onTunPacket. An entry bound before init is stored here but not handed to the client, and
        // packets then reach it through onTunPacket.
        m_client->setPacketEntry(m_wfp ? nullptr : entry);
    }
}

std::shared_ptr<PacketWriter> TunInput::packetWriter() const {
    return m_client && m_client->tun_client ? m_client->tun_client->packet_writer() : nullptr;
}

void TunInput::onTunPacket(BufferPtr& packet) {
    if (m_wfp && packet) {
        // A packet routed "local" is written back to the device and goes no further, even if the
        // client is already gone. Other packets carry on to the entry or the owner.
        if (m_owner->routeForPacket(packet->c_data(), static_cast<uint32_t>(packet->size())) == "local") {
            if (m_client && m_client->tun_client) {
                m_client->tun_client->send_packet(*packet);
            }
            return;
        }
    }
    if (m_entry) {
        m_entry->inputPacket(packet);
        return;
    }
    m_owner->postPacket(packet);
}

void TunInput::onTunConnected(TunClient& client) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    auto put = [&](const char* name, const std::string& value) {
        writer.Key(name);
        // The length is passed along, so a value is not cut at an embedded NUL. Every value goes
        // out as a JSON string, tunIndex included.
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    writer.StartObject();
    put("vip4", client.tunnel_ip4());
    put("vgw4", client.gateway_ip4());
    put("vip6", client.tunnel_ip6());
    put("vgw6", client.gateway_ip6());
    put("tunName", client.device_name());
    put("tunIndex", client.device_index());
    put("tunGuid", client.device_guid());
    writer.EndObject();
    BufferPtr info = textBuffer(std::string(out.GetString(), out.GetSize()));
    m_owner->parseTunInfo(info);
}

// With report false the error is dropped without a log line. Otherwise the owner gets, for a bad
// address, {"errno":22,"message":"invalid tun address"}.
void TunInput::onTunError(uint32_t code, const std::string& text, bool report) {
    if (!report) {
        return;
    }
    PLOG_INFO("tun set up error code %d, message:%s", static_cast<int>(code), text.c_str());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("errno");
    writer.Int(static_cast<int>(code));
    writer.Key("message");
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    writer.EndObject();
    BufferPtr error = textBuffer(std::string(out.GetString(), out.GetSize()));
    m_owner->reportTunError(error);
}

}  // namespace zvproxy
