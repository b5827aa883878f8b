/*
 * Builds a UDP flow whose Session points at its own stack side through an uncounted pointer, then
 * ties both ends to that Session.
 */
#include "daemon/lwip/lwipUdpSession.h"

namespace zvproxy {

LwipUdpSession::LwipUdpSession(IoPtr io, const std::string& type, LwipUdp::SharedDnsRouter dnsRouter,
                               std::shared_ptr<OutputTransportBase> output)
    : LwipUdpSessionInput(type, std::move(dnsRouter)),
      Session(std::move(io), std::shared_ptr<InputTransportBase>(std::shared_ptr<void>(), &m_udp),
              std::move(output)) {}

void LwipUdpSession::bind(udp_pcb* pcb, const std::shared_ptr<OutputTransportBase>& output) {
    // Needs an owning shared_ptr, so this cannot run in the constructor.
    const std::shared_ptr<Session> self = shared_from_this();
    output->setSession(self);
    m_udp.setSession(self);
    m_udp.attach(pcb);
}

}  // namespace zvproxy
