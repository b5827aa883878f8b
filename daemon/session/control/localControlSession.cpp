/*
 * Serves flows that leave directly from this machine, giving each TCP or UDP flow its own local
 * output on the shared io_context. ICMP has no local output.
 */
#include "daemon/session/control/localControlSession.h"

#include <boost/system/system_error.hpp>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/localTcp.h"
#include "daemon/session/localUdp.h"

namespace zvproxy {

void LocalControlSession::updateConfig() {
    const ClientConfigure* config = ClientConfigure::instance();
    // These are copies, so later changes to the configuration show up only after another call.
    m_localAddress = config->localAddress;
    m_localDnsServers = config->localDnsServers;
}

void LocalControlSession::restartIoContext() {
    if (m_io) {
        // A stopped io_context has to be restarted before it can run again, and not while a run
        // call is still active.
        m_io->restart();
    }
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createTcpSession(EndPointAdapter destination,
                                                                           EndPointAdapter) {
    auto output = std::make_shared<LocalTcp>(destination);
    try {
        // Only system_error is caught. The output is returned even then, so the manager takes the
        // flow as served.
        output->connect(*m_io, destination);
    } catch (const boost::system::system_error& e) {
        PLOG_ERROR("create local tcp session failed, message:%s, code:%d", e.what(), e.code().value());
    }
    return output;
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createUdpSession(EndPointAdapter destination,
                                                                           EndPointAdapter) {
    // An empty list is read again for each UDP flow, which picks up servers configured later; a
    // filled one is kept as it is.
    if (m_localDnsServers.empty()) {
        updateConfig();
    }
    // The system's own resolvers first; the public one only when the
    // settings hold none.
    const std::string dnsServer = m_localDnsServers.empty() ? ControlSettings::instance()->publicDnsResolver
                                                            : m_localDnsServers.front();
    auto output = std::make_shared<LocalUdp>(destination);
    try {
        output->connect(*m_io, destination, dnsServer);
    } catch (const boost::system::system_error& e) {
        PLOG_ERROR("create local udp session failed, message:%s, code:%d", e.what(), e.code().value());
    }
    return output;
}

std::shared_ptr<OutputTransportBase> LocalControlSession::createIcmpSession(EndPointAdapter,
                                                                            EndPointAdapter) {
    PLOG_ERROR("do not support local icmp.");
    // The empty result makes the manager go on to its other sessions.
    return {};
}

}  // namespace zvproxy
