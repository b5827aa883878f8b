// Flow acceptance: every new TCP, UDP and ICMP flow of the game becomes a
// Session of a stack-side transport and an output.

#include <boost/asio/ip/address_v4.hpp>
#include <cstring>
#include <exception>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/icmp/delayCamouflageRuler.h"
#include "daemon/icmp/icmpDelay.h"
#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/lwip/lwipIcmp.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/lwip/lwipTcp.h"
#include "daemon/lwip/lwipUdp.h"
#include "daemon/lwip/lwipUdpSession.h"

namespace zvproxy {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;
constexpr uint16_t kDnsPort = 53;

uint32_t hostOrder(const ip_addr_t& address) {
    return lwip_ntohl(ip_addr_get_ip4(&address));
}

bool parseDotted(const std::string& text, boost::asio::ip::address_v4& out) {
    boost::system::error_code error;
    out = boost::asio::ip::make_address_v4(text, error);
    return !error;
}

// The game's whole datagram, for the DNS classifier.
std::vector<uint8_t> chainBytes(const pbuf* p) {
    // tot_len covers the whole chain, not just its first link, so a datagram split over several
    // pbufs ends up contiguous. A null chain gives an empty vector.
    std::vector<uint8_t> bytes(p != nullptr ? p->tot_len : 0);
    if (!bytes.empty()) {
        pbuf_copy_partial(p, bytes.data(), static_cast<uint16_t>(bytes.size()), 0);
    }
    return bytes;
}

// Undoes a message flow whose Session could not be made: the output closes
// and the control block leaves the stack, through the input once it has one.
template <typename Input, typename Pcb>
void dropUnboundFlow(OutputTransportBase& output, const std::shared_ptr<Input>& input, Pcb* flow,
                     void (*remove)(Pcb*)) {
    // The output goes first because it exists in either case. A null input means its constructor
    // did not finish, so the block still belongs to the caller and is removed directly; doing both
    // would release it twice.
    output.close();
    if (input) {
        input->close();
    } else {
        remove(flow);
    }
}

}  // namespace

// Turns an lwIP address into the endpoint form that routing and the outputs work with. m_basicFlow
// is read anew at each call and passed on as 1 or 0.
std::shared_ptr<EndPointAdapter> LwipManager::endPoint(const ip_addr_t& address, uint16_t port,
                                                       uint8_t protocol, const std::string& type) const {
    return std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(hostOrder(address)), port, protocol,
                                             type, m_basicFlow.load() ? 1 : 0, 0);
}

// Files the Session under a fresh id. The table's reference is what keeps the Session once the
// accept code's local pointers are gone. Only UDP flows ask for dnsOutputs.
uint64_t LwipManager::addSession(const std::shared_ptr<Session>& session, bool dnsOutputs) {
    const uint64_t id = ++m_nextSessionId;
    // Ids come from a growing counter, so emplace inserts a new entry here, and the reference to
    // it serves the expiry set up below.
    FiledSession& filed = m_sessions.emplace(id, FiledSession{session, 0}).first->second;
    if (session) {
        // The manager holds the Session, so the Session gets only a weak pointer back; a strong
        // one would make a cycle that keeps both alive. The id tells which entry is meant.
        session->setOwner(weak_from_this(), id, dnsOutputs);
    }
    scheduleExpiry(id, filed);
    return id;
}

// Links both transports with one new Session, but does not file it: the caller passes the result
// to addSession. TCP and ICMP use this, while UDP has a Session class that brings its own input.
std::shared_ptr<Session> LwipManager::bindSession(const std::shared_ptr<InputTransportBase>& input,
                                                  const std::shared_ptr<OutputTransportBase>& output,
                                                  const std::string& outTag) {
    auto session = std::make_shared<Session>(m_io, input, output);
    output->setSession(session);
    input->setSession(session);
    // On the TCP side this tag is read again at each send, where it decides whether the download
    // rate limit applies.
    input->setType(outTag);
    return session;
}

// Classifies one DNS message. onUdpRecv uses it for a flow's first datagram and passes an endpoint
// whose DNS name it reads afterwards; the router made in createUdpSession calls it with the
// message alone.
std::string LwipManager::dnsOutTag(uint8_t* message, uint32_t length,
                                   const std::shared_ptr<EndPointAdapter>& endPoint) {
    try {
        return m_filter.filterDnsPacket(message, length, kDnsPort, endPoint);
    } catch (const std::exception& e) {
        PLOG_ERROR("dns filter failed:%s", e.what());
        // A filter that throws still yields a usable tag, so the query is routed rather than lost.
        return ClientConfigure::instance()->mode == 10 ? "local" : "tunnel";
    }
}

// ---- TCP

err_t LwipManager::tcpAcceptHook(void* arg, tcp_pcb* pcb, err_t) {
    // The stack passes back its registered argument, which has to be the manager. Any result but
    // ERR_OK makes lwIP abort the new connection itself, so the refusing paths below return an
    // error and leave the block alone.
    auto* self = static_cast<LwipManager*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("tcp accept message is null");
        return ERR_ARG;
    }
    // lwIP also calls the accept hook without a block, when it could not allocate one.
    if (pcb == nullptr) {
        return ERR_VAL;
    }
    return self->onTcpAccept(pcb);
}

// Picks destination and tag for a new connection. The stack ends the game's connection locally, so
// the block's local address is the server the game dialled and its remote address is the game.
err_t LwipManager::onTcpAccept(tcp_pcb* pcb) {
    try {
        auto destination = endPoint(pcb->local_ip, pcb->local_port, kTcp, "tunnel");
        auto source = endPoint(pcb->remote_ip, pcb->remote_port, kTcp, "tunnel");
        const std::string original = destination->getAddressString();
        // An empty answer means the address has no replacement. With one, only the address changes
        // and the port stays: a flow to A:443 with B cached goes to B:443.
        const std::string replacement = m_filter.getDnsCacheIp(original);
        std::string cdnHost;
        boost::asio::ip::address_v4 replaced;
        if (!replacement.empty()) {
            if (parseDotted(replacement, replaced)) {
                // A non-empty host has two effects later: the flow is forced to the local route,
                // and LwipTcp rewrites the HTTP host in what the game uploads.
                cdnHost = m_filter.getDnatAddress(replacement);
                destination = std::make_shared<EndPointAdapter>(replaced, destination->getPort(), kTcp,
                                                                "tunnel", m_basicFlow.load() ? 1 : 0, 0);
                PLOG_DEBUG("modify dnat session:%s to %s", original.c_str(), replacement.c_str());
            } else {
                PLOG_ERROR("dns cache address %s of %s is not an ipv4 address, ignored", replacement.c_str(),
                           original.c_str());
            }
        }
        if (destination->getPort() == kRefusedTcpPort) {
            return ERR_MEM;
        }
        // Tested on the replaced destination, not on the address the game dialled.
        if (!m_filter.isHttpIntercept(destination)) {
            uint32_t gameId = 0;
            std::string outTag = routeForFlow(source, destination, gameId, false);
            if (outTag == "block") {
                // Reset: a connection left open without a handler would
                // swallow what the game sends for as long as it lives.
                PLOG_DEBUG("block tcp session:%s:%u", destination->getAddressString().c_str(),
                           static_cast<unsigned>(destination->getPort()));
                return ERR_MEM;
            }
            // Comes after the block test, so a blocked flow stays refused. Tag and endpoint type
            // are both set because postDataMessage sees only the endpoint, while the input is
            // given the tag.
            if (!replacement.empty() && !cdnHost.empty()) {
                outTag = "local";
                destination->setType("local");
            }
            return createRemoteSession(pcb, destination, source, outTag, nullptr, cdnHost);
        }
        // Keeps the address the game dialled, taken from the block, since destination is about to
        // become the HTTP service. The port mapping in createRemoteSession needs it.
        auto http = std::make_shared<boost::asio::ip::tcp::endpoint>(
            boost::asio::ip::address_v4(hostOrder(pcb->local_ip)), pcb->local_port);
        PLOG_DEBUG("http remote endpoint: %s:%u", http->address().to_string().c_str(),
                   static_cast<unsigned>(http->port()));
        const ClientConfigure* settings = ClientConfigure::instance();
        PLOG_DEBUG("modify dnat session:%s:%d to %s:%d  http service", original.c_str(),
                   static_cast<int>(pcb->local_port), settings->superProxyServiceAddress.c_str(),
                   static_cast<int>(settings->superProxyServicePort));
        boost::asio::ip::address_v4 service;
        if (!parseDotted(settings->superProxyServiceAddress, service)) {
            PLOG_ERROR("http service address %s is not an ipv4 address, connection refused",
                       settings->superProxyServiceAddress.c_str());
            return ERR_MEM;
        }
        destination =
            std::make_shared<EndPointAdapter>(service, settings->superProxyServicePort, kTcp, "tunnel", 0, 0);
        // createRemoteSession tests this mark before it installs the local port callback.
        destination->setToHttpService(1);
        PLOG_DEBUG("(to http service) create tcp session, session type:http service(local)");
        destination->setType("local");
        return createRemoteSession(pcb, destination, source, "local", http, std::string());
    } catch (const std::exception& e) {
        // An exception must not unwind through the stack's C code, so it ends here as a refusal.
        PLOG_ERROR("tcp accept failed:%s", e.what());
        return ERR_MEM;
    }
}

// Makes the output first, then the input that takes over the block's callbacks, then the Session.
// A refusal before the input exists leaves the block untouched for the stack to abort.
err_t LwipManager::createRemoteSession(tcp_pcb* pcb, const std::shared_ptr<EndPointAdapter>& destination,
                                       const std::shared_ptr<EndPointAdapter>& source,
                                       const std::string& outTag,
                                       std::shared_ptr<boost::asio::ip::tcp::endpoint> httpEndPoint,
                                       const std::string& cdnHost) {
    const auto tcpEnd = destination->getTcpEndpoint();
    PLOG_DEBUG("create remote session:%s:%d, type:%s endPointType:%s", tcpEnd.address().to_string().c_str(),
               static_cast<int>(tcpEnd.port()), outTag.c_str(), destination->getType().c_str());
    std::shared_ptr<OutputTransportBase> output =
        postDataMessage(*destination, *source, ClientConfigure::instance()->gameId);
    if (!output) {
        PLOG_DEBUG("create udp transporter failed.");
        return ERR_MEM;
    }
    std::shared_ptr<LwipTcp> input;
    try {
        // From here the block's callbacks point at this object.
        input = std::make_shared<LwipTcp>(m_io, pcb, outTag, cdnHost);
        addSession(bindSession(input, output, outTag));
    } catch (const std::exception& e) {
        PLOG_ERROR("[tcp]: transporter get or seesion get failed !");
        if (input) {
            // The stack aborts the connection on the refusal below.
            input->releasePcb();
        }
        output->close();
        return ERR_MEM;
    }
    if (destination->toHttpService() != 0 && httpEndPoint) {
        std::weak_ptr<LwipManager> weak = weak_from_this();
        // The weak pointer keeps the output from holding the manager alive. The mapping uses the
        // captured endpoint, the one the game dialled, and not the endpoint passed to the
        // callback.
        output->setLocalPortRelease([weak, httpEndPoint](uint16_t port, bool remove,
                                                         std::shared_ptr<boost::asio::ip::tcp::endpoint>) {
            if (auto self = weak.lock()) {
                self->updateLocalPortMapping(port, remove, httpEndPoint);
            }
        });
    }
    return ERR_OK;
}

// ---- UDP

void LwipManager::udpRecvHook(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    // The hook owns the pbuf and frees it on each path, also after an exception. onUdpRecv and
    // what it calls must therefore neither free it nor keep it beyond the call.
    auto* self = static_cast<LwipManager*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("udp accept message is null");
        pbuf_free(p);
        return;
    }
    try {
        self->onUdpRecv(pcb, p, addr, port);
    } catch (const std::exception& e) {
        PLOG_ERROR("udp accept failed:%s", e.what());
    }
    pbuf_free(p);
}

// The listener's remote fields hold the datagram's destination, while addr and port are the
// game's. The new block is bound to the former and connected to the latter, so its own local side
// is the server.
void LwipManager::onUdpRecv(udp_pcb* listener, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    bool natOpen = false;
    udp_pcb* flow = newUdpFlowPcb(listener, addr, port, natOpen);
    if (flow == nullptr) {
        PLOG_ERROR("allocate new udp client failed");
        return;
    }
    std::string outTag = "tunnel";
    auto dnsEndPoint =
        std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(), 0, kUdp, std::string(), 0, 0);
    if (listener->remote_port == kDnsPort) {
        // A contiguous copy for the filter, which takes a writable pointer. Whatever it changes
        // there does not reach the datagram uploaded later.
        std::vector<uint8_t> message = chainBytes(p);
        outTag = dnsOutTag(message.data(), static_cast<uint32_t>(message.size()), dnsEndPoint);
        PLOG_DEBUG("dns request, type:%s, dns:%s", outTag.c_str(), dnsEndPoint->getDnsName().c_str());
    } else {
        auto first = endPoint(flow->local_ip, flow->local_port, kUdp, "tunnel");
        auto second = endPoint(listener->remote_ip, listener->remote_port, kUdp, "tunnel");
        uint32_t gameId = 0;
        outTag = routeForFlow(first, second, gameId, false);
    }
    if (outTag == "block") {
        // Dropped without a reply. With the block gone, the flow's next datagram reaches the
        // listener again and is routed afresh.
        udp_remove(flow);
        return;
    }
    PLOG_DEBUG("create udp session, session type:%s, dns:%s", outTag.c_str(),
               dnsEndPoint->getDnsName().c_str());
    createUdpSession(flow, listener, p, outTag, dnsEndPoint->getDnsName());
}

// Returns a block that answers from the address the game sent to and takes further datagrams of
// this flow only. On null, nothing is left behind in the stack.
udp_pcb* LwipManager::newUdpFlowPcb(udp_pcb* listener, const ip_addr_t* addr, uint16_t port, bool& natOpen) {
    udp_pcb* flow = udp_new();
    if (flow == nullptr) {
        return nullptr;
    }
    const ClientConfigure* settings = ClientConfigure::instance();
    const uint16_t destinationPort = listener->remote_port;
    natOpen = false;
    // Without configured ports the setting covers every flow; with them, a match on either side is
    // enough. If only source port 5000 is listed, 5000 to 7000 is open and 5001 to 7000 is not.
    if (settings->natOpen) {
        if (!settings->natOpenConfigured) {
            natOpen = true;
        } else {
            natOpen = settings->natOpenSrcPorts.count(port) != 0 ||
                      settings->natOpenDstPorts.count(destinationPort) != 0;
        }
    }
    if (natOpen) {
        PLOG_DEBUG("src port:%d, dst port:%d, natopen", static_cast<int>(port),
                   static_cast<int>(destinationPort));
    }
    udp_bind_netif_flags(flow, &m_netif, natOpen ? 1 : 0);
    // Several game ports may talk to one server, and each such flow binds the same local address
    // and port. Without this option on the blocks, the second bind would fail as already in use.
    flow->so_options |= SOF_REUSEADDR;
    const ip_addr_t destination = listener->remote_ip;
    if (udp_bind(flow, &destination, destinationPort) != ERR_OK || udp_connect(flow, addr, port) != ERR_OK) {
        PLOG_ERROR("lwip: udp bind or connect error");
        udp_remove(flow);
        return nullptr;
    }
    return flow;
}

// False means the flow's block has left the stack. True means the Session is filed, even if the
// first datagram could not be uploaded.
bool LwipManager::createUdpSession(udp_pcb* flow, udp_pcb* listener, pbuf* p, const std::string& outTag,
                                   const std::string& dnsName) {
    std::shared_ptr<EndPointAdapter> destination;
    std::shared_ptr<EndPointAdapter> source;
    // newUdpFlowPcb bound the block to the destination, so its local port is the port the game
    // sent to.
    if (flow->local_port == kDnsPort) {
        destination = endPoint(flow->local_ip, kDnsPort, kUdp, outTag);
        source = endPoint(flow->remote_ip, flow->remote_port, kUdp, outTag);
    } else {
        destination = endPoint(listener->remote_ip, listener->remote_port, kUdp, outTag);
        source = endPoint(listener->remote_ip, listener->remote_port, kUdp, outTag);
    }
    destination->setDnsName(dnsName);
    const auto udpEnd = destination->getUdpEndpoint();
    PLOG_DEBUG("create udp session:%s:%d, type:%s", udpEnd.address().to_string().c_str(),
               static_cast<int>(udpEnd.port()), outTag.c_str());
    std::shared_ptr<OutputTransportBase> output =
        postDataMessage(*destination, *source, ClientConfigure::instance()->gameId);
    if (!output) {
        PLOG_DEBUG("create udp transporter failed.");
        // Left in the stack without a handler, the block would swallow the
        // flow's later datagrams instead of letting them ask again.
        udp_remove(flow);
        return false;
    }
    std::shared_ptr<LwipUdpSession> session;
    try {
        std::weak_ptr<LwipManager> weak = weak_from_this();
        // Made once, at the first UDP flow, and shared by the later ones. It holds the manager
        // weakly and answers "tunnel" when the manager is gone.
        if (!m_udpDnsRouter) {
            m_udpDnsRouter =
                std::make_shared<const LwipUdp::DnsRouter>([weak](uint8_t* message, uint32_t length) {
                    auto self = weak.lock();
                    return self ? self->dnsOutTag(message, length) : std::string("tunnel");
                });
        }
        session = std::make_shared<LwipUdpSession>(m_io, outTag, m_udpDnsRouter, output);
        session->bind(flow, output);
        // The flow's DNS datagrams of other types get outputs from this plane.
        addSession(session, true);
    } catch (const std::exception& e) {
        PLOG_ERROR("[udp]: transporter get or seesion get failed !");
        // Once made, the session is bound: its stack side holds the block.
        dropUnboundFlow(*output, session ? session->sharedInput() : nullptr, flow, &udp_remove);
        return false;
    }
    LwipUdp& input = session->input();
    // Taken from the pbuf before udpRecvHook frees it.
    BufferPtr first = pbufToBuffer(p);
    if (!first) {
        PLOG_ERROR("lwip udp contruct first buffer failed");
        // Only this datagram is lost: the Session is filed and the flow stays open for the next
        // ones.
        return true;
    }
    input.upload(first, std::make_shared<EndPointAdapter>(*destination));
    return true;
}

std::shared_ptr<OutputTransportBase> LwipManager::makeDnsOutput(std::shared_ptr<EndPointAdapter> target) {
    if (!target) {
        return nullptr;
    }
    EndPointAdapter source(boost::asio::ip::address_v4(), 0, kUdp, "tunnel", 0, 0);
    return postDataMessage(*target, source, ClientConfigure::instance()->gameId);
}

// ---- ICMP

uint8_t LwipManager::rawRecvHook(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr) {
    // To lwIP any nonzero result means the callback has consumed the packet, so both 1 and 2
    // require that the pbuf has been freed exactly once.
    auto* self = static_cast<LwipManager*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("udp accept message is null");
        pbuf_free(p);
        return 1;
    }
    try {
        return self->onIcmpRecv(pcb, p, addr);
    } catch (const std::exception& e) {
        PLOG_ERROR("icmp accept failed:%s", e.what());
        pbuf_free(p);
        return 2;
    }
}

// Unlike onUdpRecv, this owns the pbuf and frees it at its end, after the first upload. When
// newIcmpPcb returns null it has freed the pbuf already, so that path must not do it again.
uint8_t LwipManager::onIcmpRecv(raw_pcb* listener, pbuf* p, const ip_addr_t* addr) {
    raw_pcb* flow = newIcmpPcb(listener, p, addr);
    if (flow == nullptr) {
        return 2;
    }
    auto first = endPoint(flow->local_ip, 0, kIcmp, "tunnel");
    auto second = endPoint(listener->remote_ip, 0, kIcmp, "tunnel");
    uint32_t gameId = 0;
    std::string outTag = routeForFlow(first, second, gameId, false);
    if (outTag == "local") {
        // ICMP is never sent directly.
        outTag = "tunnel";
    }
    bool created = false;
    if (outTag == "block") {
        raw_remove(flow);
    } else {
        created = createIcmpSession(flow, p, outTag);
    }
    pbuf_free(p);
    return created ? 1 : 2;
}

raw_pcb* LwipManager::newIcmpPcb(raw_pcb* listener, pbuf* p, const ip_addr_t* addr) {
    raw_pcb* flow = raw_new(IP_PROTO_ICMP);
    if (flow == nullptr) {
        PLOG_ERROR("[icmp]: OOM");
        pbuf_free(p);
        return nullptr;
    }
    // Takes bytes 4 and 5 of the payload as they stand, without a byte order change. The test is
    // on len, not tot_len, because the copy reads only the first link; a shorter one leaves 0.
    uint16_t ident = 0;
    if (p->len >= 6) {
        std::memcpy(&ident, static_cast<const uint8_t*>(p->payload) + 4, 2);
    }
    raw_bind_netif_ident(flow, &m_netif, 0, ident);
    const ip_addr_t destination = listener->remote_ip;
    if (raw_bind(flow, &destination) != ERR_OK || raw_connect(flow, addr) != ERR_OK) {
        PLOG_ERROR("[icmp]: raw bind or connect error");
        raw_remove(flow);
        pbuf_free(p);
        return nullptr;
    }
    return flow;
}

// Chooses between a delayed and an ordinary output, then binds the Session. The caller keeps the
// pbuf, and false means the block has been removed.
bool LwipManager::createIcmpSession(raw_pcb* flow, pbuf* p, const std::string& outTag) {
    // Host order, to compare with the gateway's to_uint() below.
    const uint32_t target = hostOrder(flow->local_ip);
    std::shared_ptr<EndPointAdapter> destination;
    std::shared_ptr<EndPointAdapter> source;
    boost::asio::ip::address_v4 gateway;
    parseDotted(kGatewayAddress, gateway);
    if (target != gateway.to_uint()) {
        destination = endPoint(flow->local_ip, 0, kIcmp, outTag);
        source = endPoint(flow->local_ip, 0, kIcmp, outTag);
    } else {
        // An echo to the virtual gateway is answered by the node itself.
        const auto address = outTag == "local" ? gateway : boost::asio::ip::address_v4::loopback();
        destination =
            std::make_shared<EndPointAdapter>(address, 0, kIcmp, outTag, m_basicFlow.load() ? 1 : 0, 0);
        source = endPoint(flow->remote_ip, 0, kIcmp, outTag);
    }
    PLOG_DEBUG("create icmp session:%s:%d, type:%s", destination->getAddressString().c_str(), 0,
               outTag.c_str());
    std::shared_ptr<OutputTransportBase> output;
    int delay = 0;
    // Taken from the endpoint rather than from target: for a gateway echo the ruler is asked about
    // the substituted address, while IcmpDelay still gets the address the game pinged.
    const uint32_t destinationHost = destination->getIpv4HostOrder();
    // A missing ruler, no entry for the host or a delay of 0 all lead to the ordinary output.
    // Otherwise IcmpDelay is the output and postDataMessage is not called.
    if (m_delayRuler && m_delayRuler->getDelay(destinationHost, delay) && delay > 0) {
        output = std::make_shared<IcmpDelay>(m_io, IcmpFlowAddresses{hostOrder(flow->remote_ip), target},
                                             m_delayRuler, destinationHost);
    } else {
        output = postDataMessage(*destination, *source, ClientConfigure::instance()->gameId);
    }
    if (!output) {
        PLOG_DEBUG("create icmp transporter failed.");
        raw_remove(flow);
        return false;
    }
    std::shared_ptr<LwipIcmp> input;
    try {
        // Once this succeeds, the block is given up through the input; if it throws, input is
        // still null and dropUnboundFlow removes the block directly.
        input = std::make_shared<LwipIcmp>(flow, outTag);
        addSession(bindSession(input, output, outTag));
    } catch (const std::exception& e) {
        PLOG_ERROR("[icmp]: transporter get or seesion get failed !");
        dropUnboundFlow(*output, input, flow, &raw_remove);
        return false;
    }
    BufferPtr first = pbufToBuffer(p);
    if (!first) {
        PLOG_ERROR("lwip icmp contruct first buffer failed");
        // As with UDP, the flow outlives a failed first upload, so the hook reports 1.
        return true;
    }
    input->upload(first);
    return true;
}

}  // namespace zvproxy
