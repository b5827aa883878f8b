/*
 * Opens a direct TCP connection for a flow by way of StreamOutput, which then does the reading and
 * writing, and when reading ends on a flow to the HTTP service reports its local port through
 * m_localPortRelease.
 */
#include "daemon/session/localTcp.h"

#include <exception>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {
const StreamOutput::Names kNames{"local tcp",
                                 "local tcp",
                                 "local tcp session connect to server failed, code:%d, message:%s",
                                 "send local tcp msg failed, message:%s",
                                 "local tcp read message failed, error:%u message:%s",
                                 " local",
                                 "local cancel tcp socket failed:%s",
                                 "local tcp"};
}

LocalTcp::LocalTcp(const EndPointAdapter& destination) : StreamOutput(destination, kNames) {}

void LocalTcp::connect(boost::asio::io_context& io, const EndPointAdapter& destination) {
    m_remote = destination;
    // connectTo reads m_remote for its protect call, so m_remote is set first.
    connectTo(io, m_remote.getTcpEndpoint(), m_remote.toHttpService() == 0, false);
}

void LocalTcp::onReadEnd() {
    if (m_remote.toHttpService() == 0 || !m_localPortRelease || !m_socket) {
        return;
    }
    boost::system::error_code portError;
    const auto local = m_socket->local_endpoint(portError);
    if (portError || local.port() == 0) {
        return;
    }
    PLOG_DEBUG("get local tcp port:%u release", static_cast<unsigned>(local.port()));
    // readFailed calls this outside readLoop's try blocks, so an exception let through here would
    // escape into the io_context's run loop.
    try {
        (*m_localPortRelease)(local.port(), true, nullptr);
    } catch (const std::exception& e) {
        PLOG_ERROR("local tcp port release failed:%s", e.what());
    }
}

}  // namespace zvproxy
