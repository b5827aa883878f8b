/*
 * Carries one ICMP flow to the relay as datagrams on a connected UDP socket. Once the asynchronous
 * connect succeeds, onConnect sends the connect header, arms its repeat and starts reading.
 * Outgoing packets get a header naming the destination in send, which takes none before the
 * relay's acknowledgement; incoming ones lose theirs in deliver and go to the session's input. A
 * change of uplink reopens the socket and goes through onConnect again.
 */
#include "daemon/session/tunnelIcmpV2.h"

#include <cstring>
#include <exception>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "icmp session is not exist";
const DatagramTunnel::Names kNames{"icmp", kSessionGone};
}  // namespace

TunnelICMPV2::TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                           BufferPtr token)
    : DatagramTunnel(destination, true) {
    setTunnelType();
    m_tunnelId = tokenId;
    m_token = std::move(token);
    holdOptions({options.data(), options.size()});
    // The MTU record is two bytes, high byte first: 05 78 gives 5 * 256 + 120 = 1400. A record of
    // another length is passed over.
    OptionInfo::forEachRecord(getOptions(), [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == OptionInfo::kMtu && value.size() == 2) {
            m_mtu = static_cast<uint16_t>((value[0] << 8) | value[1]);
        }
    });
    // A record that holds 0 gets the default too.
    if (m_mtu == 0) {
        m_mtu = 1500;
    }
    // send builds each header from m_remote, so the relay is given the loopback address for this
    // destination.
    if (m_remote.getAddressString() == "10.10.10.1") {
        m_remote.setAddress("127.0.0.1");
    }
}

TunnelICMPV2::~TunnelICMPV2() = default;

const DatagramTunnel::Names& TunnelICMPV2::names() const {
    return kNames;
}

void TunnelICMPV2::connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay) {
    FlowSocket& socket = openSocket(io, relay.protocol());
    // Port 0 leaves the choice of port to the kernel. A malformed configured address throws out of
    // connect.
    if (auto local = localBindAddress()) {
        socket.bind(boost::asio::ip::udp::endpoint(*local, 0));
    }
    // Has to come before the connect, which fixes the socket's route; a refusal by the hook
    // throws.
    protectNewSocket(socket.native_handle(), m_remote.isBasicFlow() != 0);
    socket.async_connect(
        relay, [self = self(), generation = m_socketGeneration](const boost::system::error_code& error) {
            self->onConnect(error, generation);
        });
}

void TunnelICMPV2::onConnect(const boost::system::error_code& error, uint32_t generation) {
    if (error) {
        PLOG_DEBUG("icmp session connect to server failed, code:%d, message:%s", error.value(),
                   error.message().c_str());
        closeSession();
        return;
    }
    try {
        // A connect that succeeded on a socket since replaced must not start a second round of
        // headers and reads.
        if (!isCurrentSocket(generation)) {
            return;  // replaced meanwhile
        }
        // live() answers from this flag, so it is set before the header goes out and reading
        // starts.
        m_connected.store(true);
        m_retry.restart();
        sendConnectHeader();
        armConnectRetry();
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        closeSession();
    }
}

uint64_t TunnelICMPV2::syncSend(const uint8_t* data, size_t size) {
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, data, size, error);
    if (error) {
        // Reporting the full size makes a datagram lost to a missing path count as sent, so the
        // flow outlives the gap; other errors throw.
        if (noPathForNow(error)) {
            return size;  // lost on the way, not kept to go late
        }
        throw boost::system::system_error(error);
    }
    pathBack();
    return sent;
}

uint64_t TunnelICMPV2::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    // Packets that come before the acknowledgement are dropped with 0, not queued.
    if (!m_socket || !m_acknowledged.load() || !buffer) {
        PLOG_TRACE("send icmp message failed, udp socket is null");
        return 0;
    }
    try {
        tunnelwire::UdpHeader header;
        setHeaderAddress(m_remote, header);
        header.port = m_remote.getPort();
        // Taken before prepend, which grows the buffer by the header.
        const size_t payload = buffer->size();
        tunnelwire::writeUdpHeader(buffer->prepend(header.size()), header);
        return sendBehindHeader(buffer, header, payload);
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
}

void TunnelICMPV2::deliver(BufferPtr& buffer, const std::shared_ptr<Session>& session) {
    // The relay's close signal (05 03) is a wrong head here, which ends the
    // flow all the same.
    tunnelwire::UdpHeader header;
    if (parseDatagram(buffer, true, header) > 0) {
        session->sendToInput(buffer, nullptr);
    }
}

void TunnelICMPV2::switchBasicFlow(uint8_t) {
    if (!m_socket) {
        return;
    }
    try {
        // Keeps live() false until onConnect has run for the new socket.
        m_connected.store(false);
        const auto relay = reopenSocket(m_remote.isBasicFlow() != 0);
        PLOG_DEBUG("tunnel icmp switch basic flow, remote:%s:%d", relay.address().to_string().c_str(),
                   relay.port());
        // The generation is copied after reopenSocket, so that it is the new socket's.
        m_socket->async_connect(
            relay, [self = self(), generation = m_socketGeneration](const boost::system::error_code& error) {
                self->onConnect(error, generation);
            });
    } catch (const std::exception& e) {
        PLOG_ERROR("icmp switch basic flow failed, message:%s", e.what());
        closeSession();
    }
}

void TunnelICMPV2::close() {
    // The signal needs the socket still open and the flow acknowledged, hence its place before the
    // close and the clearing of the flags. A repeated close sends no second one.
    if (const auto error = sendCloseSignal(m_socket, m_acknowledged.load())) {
        PLOG_DEBUG("close icmp failed, message:%s", error.message().c_str());
    }
    m_retry.stop();
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
    m_acknowledged.store(false);
    m_connected.store(false);
}

int32_t TunnelICMPV2::socketHandle() {
    // close() leaves the closed socket in m_socket, so openOnly is set to answer -1 for it.
    return transportsocket::handleOf(m_socket, true);
}

}  // namespace zvproxy
