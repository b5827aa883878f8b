#pragma once

#include <memory>
#include <string>

#include "daemon/common/session.h"
#include "daemon/lwip/lwipUdp.h"

namespace zvproxy {

// Holds the stack side of a UDP flow ahead of its Session (below), so that it
// is made before the Session and goes after it.
struct LwipUdpSessionInput {
    LwipUdpSessionInput(const std::string& type, LwipUdp::SharedDnsRouter dnsRouter)
        : m_udp(nullptr, type, std::move(dnsRouter)) {}
    LwipUdp m_udp;
};

// A UDP flow of the stack: its Session and its stack side in one allocation,
// as one is made for every flow. The Session owns its stack side as it owns
// any input, only not through a count of its own: the stack side lives as
// long as the Session does, and a reference to it is a reference to both.
// Made with std::make_shared, then bound.
class LwipUdpSession : private LwipUdpSessionInput, public Session {
  public:
    LwipUdpSession(IoPtr io, const std::string& type, LwipUdp::SharedDnsRouter dnsRouter,
                   std::shared_ptr<OutputTransportBase> output);

    // Files the session with its output and its stack side, which takes the
    // flow's control block. Until then nothing of the flow is the session's:
    // a failure on the way to here leaves the block to the caller.
    void bind(udp_pcb* pcb, const std::shared_ptr<OutputTransportBase>& output);
    LwipUdp& input() { return m_udp; }
    // The stack side, holding the whole flow.
    std::shared_ptr<LwipUdp> sharedInput() { return {shared_from_this(), &m_udp}; }
};

}  // namespace zvproxy
