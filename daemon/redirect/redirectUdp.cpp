#include "daemon/redirect/redirectUdp.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"

namespace zvproxy {

RedirectUdp::RedirectUdp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                         const boost::asio::ip::udp::endpoint& peer,
                         std::shared_ptr<EndPointAdapter> destination, const DnsRoute& dnsRoute)
    : m_peerEndpoint(peer), m_destination(std::move(destination)), m_socket(std::move(socket)) {
    if (dnsRoute) {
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
    if (m_pendingDatagrams.empty()) {
        const uint64_t n = session->sendToOutput(buffer, endPoint);
        if (n == 0) {
            m_pendingDatagrams.emplace_back(buffer, endPoint);
        }
        return n;
    }
    if (m_pendingDatagrams.size() < kMaxPending) {
        m_pendingDatagrams.emplace_back(buffer, endPoint);
    }
    uint64_t n = 0;
    while (!m_pendingDatagrams.empty()) {
        auto& [front, to] = m_pendingDatagrams.front();
        const size_t size = front->size();
        n = session->sendToOutput(front, to);
        if (n < size) {
            if (n != 0) {
                front->advance(static_cast<size_t>(n));
            }
            break;
        }
        m_pendingDatagrams.pop_front();
    }
    return n;
}

void RedirectUdp::flush() {
    auto session = getSession();
    if (!session) {
        return;
    }
    while (!m_pendingDatagrams.empty()) {
        auto& [front, to] = m_pendingDatagrams.front();
        if (session->sendToOutput(front, to) == 0) {
            return;
        }
        m_pendingDatagrams.pop_front();
    }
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
    if (m_destination && m_destination->getPort() == 53 && m_dnsObserver) {
        m_dnsObserver(buffer->c_data(), static_cast<uint32_t>(buffer->size()));
    }
    if (m_peerCheck && !m_peerCheck()) {
        PLOG_DEBUG("redirect udp reply to %s:%d dropped, the asking socket is gone",
                   m_peerEndpoint.address().to_string().c_str(), static_cast<int>(m_peerEndpoint.port()));
        return 0;
    }
    boost::system::error_code error;
    const size_t sent =
        m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peerEndpoint, 0, error);
    if (error || sent < buffer->size()) {
        PLOG_ERROR("redirect send all msg failed, send size:%d, buffer size:%d",
                   static_cast<int>(error ? 0 : sent), static_cast<int>(buffer->size()));
    }
    return 0;
}

void RedirectUdp::close() {
    m_socket.reset();
    m_pendingDatagrams.clear();
    m_closed.store(true);
}

}  // namespace zvproxy
