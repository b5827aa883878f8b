/*
 * Relays one local query to its session and writes the answers back to the program that asked.
 * Queries pass through a bounded queue that flush offers again; answers leave through the
 * listener's socket, which is shared with the manager and with other transports. setSession must
 * come before upload, which otherwise drops the datagram.
 */
#include "daemon/redirect/redirectUdp.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"

namespace zvproxy {

RedirectUdp::RedirectUdp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                         const boost::asio::ip::udp::endpoint& peer,
                         std::shared_ptr<EndPointAdapter> destination, const DnsRoute& dnsRoute)
    : m_peerEndpoint(peer), m_destination(std::move(destination)), m_socket(std::move(socket)) {
    if (dnsRoute) {
        // Reuses the routing function to look at answers; the tag it returns has no use there and
        // is discarded.
        m_dnsObserver = [dnsRoute](const uint8_t* data, uint32_t length) { (void)dnsRoute(data, length); };
    }
}

RedirectUdp::~RedirectUdp() {
    close();
}

uint64_t RedirectUdp::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!endPoint) {
        endPoint = m_destination;
    }
    auto session = getSession();
    if (!session) {
        PLOG_ERROR("redirect up load udp message failed, share session is released");
        return 0;
    }
    return m_pendingDatagrams.offer(ToSession{*this, session.get()}, std::move(buffer), std::move(endPoint),
                                    kMaxPending, [](size_t) {});
}

void RedirectUdp::flush() {
    m_pendingDatagrams.flush(ToSession{*this});
}

uint64_t RedirectUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (m_closed.load() || !m_socket) {
        PLOG_ERROR("send message redirect udp failed, redirect udp is closed");
        return 0;
    }
    if (!buffer) {
        PLOG_ERROR("redirect udp buffer is nullptr");
        return 0;
    }
    // Runs before the peer check, so an answer is observed even if the asking socket has gone and
    // nothing is delivered.
    if (m_destination && m_destination->getPort() == 53 && m_dnsObserver) {
        m_dnsObserver(buffer->c_data(), static_cast<uint32_t>(buffer->size()));
    }
    if (m_peerCheck && !m_peerCheck()) {
        PLOG_DEBUG("redirect udp reply to %s:%d dropped, the asking socket is gone",
                   m_peerEndpoint.address().to_string().c_str(), static_cast<int>(m_peerEndpoint.port()));
        return 0;
    }
    boost::system::error_code error;
    // Sending from the listener's socket makes the reply come from the address and port the
    // program queried. A failed send is logged, not retried.
    const size_t sent =
        m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peerEndpoint, 0, error);
    if (error || sent < buffer->size()) {
        PLOG_ERROR("redirect send all msg failed, send size:%d, buffer size:%d",
                   static_cast<int>(error ? 0 : sent), static_cast<int>(buffer->size()));
    }
    return 0;
}

void RedirectUdp::close() {
    // Gives up this reference only; the socket stays open for the manager, which goes on receiving
    // on it.
    m_socket.reset();
    m_pendingDatagrams.clear();
    m_closed.store(true);
}

}  // namespace zvproxy
