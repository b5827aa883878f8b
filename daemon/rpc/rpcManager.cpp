#include "daemon/rpc/rpcManager.h"

#include <rapidjson/document.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/common/sessionSweep.h"
#include "daemon/divert/packetFilter.h"
#include "daemon/rpc/rpcIcmp.h"
#include "daemon/rpc/rpcTcp.h"
#include "daemon/rpc/rpcUdp.h"
#include "daemon/rpc/rpcWire.h"
#include "platform/netlink/socketOwner.h"

namespace zvproxy {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr uint16_t kDnsPort = 53;
// Without a filter for the flow's game or the configured one, a flow is
// refused: nothing is known yet about where it may go.
constexpr const char* kNoFilterOutTag = "block";

uint32_t flowKey(uint16_t port, uint8_t protocol) {
    return static_cast<uint32_t>(port) << 16 | protocol;
}

std::string ownerText(const std::optional<uint32_t>& owner) {
    return owner ? std::to_string(*owner) : std::string("unknown");
}

EndPointAdapter adapterOf(const boost::asio::ip::address& address, uint16_t port, uint8_t protocol,
                          const std::string& type) {
    if (address.is_v6()) {
        return EndPointAdapter(address.to_v6(), port, protocol, type, 0, 0);
    }
    return EndPointAdapter(address.to_v4(), port, protocol, type, 0, 0);
}

}  // namespace

RpcManager::RpcManager(IoPtr io) : m_ioContext(std::move(io)) {
    m_acceptor = std::make_shared<tcp::acceptor>(*m_ioContext);
    m_sweepTimer = std::make_shared<AsioTimer>(*m_ioContext);
    m_acceptTimer = std::make_shared<AsioTimer>(*m_ioContext);
}

RpcManager::~RpcManager() {
    for (auto& [key, input] : m_pendingTcpInputs) {
        if (input) {
            input->close();
        }
    }
    m_pendingTcpInputs.clear();
    m_udpProxies.clear();
    m_sessions.clear();
    boost::system::error_code ignored;
    if (m_acceptor) {
        m_acceptor->close(ignored);
    }
    if (m_udpSocket) {
        m_udpSocket->close(ignored);
    }
}

// ---- DataProcessDelegator

void RpcManager::inputPacket(BufferPtr&) {
    PLOG_ERROR("rpc will not recv from tun");
}

void RpcManager::switchBasicFlow(bool) {
    PLOG_WARN("rpc does not support switch basic flow");
}

void RpcManager::fail(const std::string& message, int error) {
    PLOG_ERROR("init rpc input failed, messgae:%s", message.c_str());
    // A half-open input (the listener without its UDP socket) would take
    // connections it can never serve.
    boost::system::error_code ignored;
    m_acceptor->close(ignored);
    if (m_udpSocket) {
        m_udpSocket->close(ignored);
        m_udpSocket.reset();
    }
    BufferPtr report;
    if (error != 0) {
        // What the app shows: the tunnel error's text.
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        writer.StartObject();
        writer.Key("errno");
        writer.Int(error);
        writer.Key("message");
        writer.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
        writer.EndObject();
        report = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(out.GetSize()));
        report->set_size(out.GetSize());
        std::memcpy(report->data(), out.GetString(), out.GetSize());
    }
    postTunMessage(RPC_INPUT_FAILED, report);
}

std::string RpcManager::portTakenText(const boost::asio::ip::address& address, uint16_t port,
                                      uint8_t protocol) {
    const std::string what = protocol == 6 ? "rpc tcp" : "rpc udp";
    return m_owners->portTakenText(what, protocol, {address, port}) +
           "; the divert input cannot start until it is free";
}

void RpcManager::init() {
    const ClientConfigure* settings = ClientConfigure::instance();
    uint8_t binding = 0;
    boost::asio::ip::address bindAddress;
    uint16_t bindPort = settings->rpcPort;
    try {
        m_owners = std::make_unique<SocketOwnerLookup>();
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(settings->rpcAddress, error);
        if (error) {
            fail("rpc address " + settings->rpcAddress + " does not parse");
            return;
        }
        // Whatever reaches these sockets may bind flows into the relay: they
        // face this host only.
        if (!isLoopbackAddress(address)) {
            fail("rpc address " + settings->rpcAddress + " is not a loopback address");
            return;
        }
        bindAddress = address;
        tcp::endpoint endpoint(address, settings->rpcPort);
        m_acceptor->open(endpoint.protocol());
        // Only to bind over connections of an earlier run still in TIME_WAIT:
        // nobody can bind beside a listening socket, with it or without.
        m_acceptor->set_option(tcp::acceptor::reuse_address(true));
        binding = 6;
        m_acceptor->bind(endpoint);
        m_acceptor->listen(128);
        binding = 0;
        startAccept();
        // Port 0 (tests): the UDP socket takes the port the listener got.
        const uint16_t port = m_acceptor->local_endpoint().port();
        bindPort = port;
        // No address reuse on UDP: with it another user's socket could bind
        // beside ours and take the peers' datagrams.
        m_udpSocket = std::make_shared<udp::socket>(*m_ioContext);
        m_udpSocket->open(endpoint.protocol() == tcp::v4() ? udp::v4() : udp::v6());
        binding = 17;
        m_udpSocket->bind(udp::endpoint(address, port));
        binding = 0;
        m_udpLocal = m_udpSocket->local_endpoint();
        m_udpSocket->non_blocking(true);
        watchPeerClosures();
        startUdpRead();
        startSweepTimer();
    } catch (const boost::system::system_error& e) {
        if (binding != 0 && e.code() == boost::asio::error::address_in_use) {
            fail(portTakenText(bindAddress, bindPort, binding), EADDRINUSE);
        } else {
            fail(e.code().message());
        }
        return;
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    PLOG_INFO("rpc input listen:%s:%d", settings->rpcAddress.c_str(),
              static_cast<int>(m_acceptor->local_endpoint().port()));
    BufferPtr none;
    postTunMessage(RPC_INPUT_READY, none);
}

void RpcManager::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    for (auto& [id, session] : m_sessions) {
        if (session) {
            session->destroy();
        }
    }
    for (auto& [endpoint, peer] : m_udpProxies) {
        if (peer.proxy) {
            peer.proxy->release();
        }
    }
    m_target.reset();
    for (auto* timer : {&m_sweepTimer, &m_acceptTimer}) {
        if (*timer) {
            (*timer)->setHalted(true);
            (*timer)->cancel();
            timer->reset();
        }
    }
    boost::system::error_code ignored;
    if (m_udpSocket) {
        m_udpSocket->close(ignored);
        m_udpSocket.reset();
    }
    if (m_closeWait) {
        m_closeWait->close(ignored);
        m_closeWait.reset();
    }
    m_closeWatch.reset();
    // Nothing accepted after the stop could be served.
    if (m_acceptor) {
        m_acceptor->close(ignored);
    }
    m_localPortMap.clear();
    m_gameFilters.clear();
}

uint32_t RpcManager::gameIdOfDivert(const std::string& text) {
    const size_t skip = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    rapidjson::Document document;
    document.Parse(text.data() + skip, text.size() - skip);
    if (document.HasParseError() || !document.IsObject()) {
        return 0;
    }
    auto divert = document.FindMember("divert");
    if (divert == document.MemberEnd() || !divert->value.IsObject()) {
        return 0;
    }
    auto game = divert->value.FindMember("game_id");
    if (game == divert->value.MemberEnd() || !game->value.IsUint()) {
        return 0;
    }
    return game->value.GetUint();
}

bool RpcManager::setDivertConfig(const std::string& text) {
    const uint32_t gameId = ClientConfigure::instance()->gameId;
    auto& filter = m_gameFilters[gameId];
    if (!filter) {
        filter = std::make_shared<PacketFilter>(m_ioContext);
    }
    if (!filter->loadDivertConfig(text)) {
        PLOG_ERROR("load divert config of game %d failed", static_cast<int>(gameId));
    }
    return true;
}

bool RpcManager::addGameDivert(const std::string& text) {
    const uint32_t gameId = gameIdOfDivert(text);
    auto& filter = m_gameFilters[gameId];
    if (filter) {
        PLOG_INFO("game is exsit, consolidated split table");
        filter->updateDomainRules(text);
        return true;
    }
    filter = std::make_shared<PacketFilter>(m_ioContext);
    if (!filter->loadDivertConfig(text)) {
        PLOG_ERROR("load divert config of game %d failed", static_cast<int>(gameId));
    }
    return true;
}

bool RpcManager::deleteGameDivert(const std::string& text) {
    const uint32_t gameId = gameIdOfDivert(text);
    auto it = m_gameFilters.find(gameId);
    if (it == m_gameFilters.end()) {
        PLOG_INFO("filter %d is not exsit", static_cast<int>(gameId));
        return false;
    }
    m_gameFilters.erase(it);
    PLOG_INFO("delete filter id:%d", static_cast<int>(gameId));
    return true;
}

bool RpcManager::applyDivertOptions(const std::string& text) {
    for (auto& [gameId, filter] : m_gameFilters) {
        if (filter) {
            filter->applyOperations(text);
        }
    }
    return true;
}

void RpcManager::closeRemotePorts(const std::string& text) {
    for (auto& [id, session] : m_sessions) {
        if (session && session->getType() == text) {
            session->close();
        }
    }
}

uint64_t RpcManager::cn2DownloadTotal() {
    uint32_t total = m_cn2DownloadBytes;
    for (auto& [id, session] : m_sessions) {
        if (session && session->getType() == "cn2_download") {
            total += session->getRecvBytes();
        }
    }
    return total;
}

std::shared_ptr<tcp::endpoint> RpcManager::getLocalPortMapping(uint32_t localPort) {
    auto it = m_localPortMap.find(localPort);
    return it == m_localPortMap.end() ? nullptr : it->second;
}

void RpcManager::updateLocalPortMapping(uint16_t localPort, bool remove,
                                        std::shared_ptr<tcp::endpoint> endPoint) {
    if (remove) {
        PLOG_DEBUG("delete local port:%u to remoteEndPoint", static_cast<unsigned>(localPort));
        m_localPortMap.erase(localPort);
        return;
    }
    PLOG_DEBUG("localPort:%u remoteEndPoint:%s:%u", static_cast<unsigned>(localPort),
               endPoint ? endPoint->address().to_string().c_str() : "",
               endPoint ? static_cast<unsigned>(endPoint->port()) : 0u);
    m_localPortMap[localPort] = std::move(endPoint);
}

bool RpcManager::hasFilter(uint32_t gameId) const {
    return static_cast<bool>(filterFor(gameId));
}

// ---- route lookups

std::shared_ptr<PacketFilter> RpcManager::filterFor(uint32_t gameId) const {
    auto it = m_gameFilters.find(gameId);
    return it == m_gameFilters.end() ? nullptr : it->second;
}

std::shared_ptr<PacketFilter> RpcManager::lookupFilter(uint32_t& gameId) const {
    if (auto filter = filterFor(gameId)) {
        return filter;
    }
    gameId = ClientConfigure::instance()->gameId;
    return filterFor(gameId);
}

std::string RpcManager::routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                                     const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId,
                                     bool flag) {
    auto filter = lookupFilter(gameId);
    if (!filter) {
        PLOG_ERROR("game %d filter is nullptr, block ip", static_cast<int>(gameId));
        return kNoFilterOutTag;
    }
    return filter->routeForFlow(source, destination, flag);
}

std::string RpcManager::routeForGameDns(const uint8_t* data, uint32_t length, uint16_t port,
                                        uint32_t& gameId) {
    auto filter = lookupFilter(gameId);
    if (!filter) {
        PLOG_ERROR("game %d filter is nullptr, block dns", static_cast<int>(gameId));
        return kNoFilterOutTag;
    }
    // The filter may rewrite the datagram in place (pinned answers); it gets
    // the caller's bytes, which are the datagram on its way.
    return filter->filterDnsPacket(const_cast<uint8_t*>(data), length, port, nullptr);
}

void RpcManager::learnDnsAnswer(const uint8_t* data, uint32_t length) {
    for (auto& [gameId, filter] : m_gameFilters) {
        if (filter) {
            try {
                filter->filterDnsPacket(const_cast<uint8_t*>(data), length, kDnsPort, nullptr);
            } catch (const std::exception& e) {
                PLOG_DEBUG("learn dns answer failed:%s", e.what());
            }
        }
    }
}

// ---- TCP flows

void RpcManager::startAccept() {
    if (m_stopped || !m_acceptor || !m_acceptor->is_open()) {
        return;
    }
    auto socket = std::make_shared<tcp::socket>(*m_ioContext);
    std::weak_ptr<RpcManager> weak = weak_from_this();
    m_acceptor->async_accept(*socket, [weak, socket](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onAccept(socket, error);
        }
    });
}

void RpcManager::retryAccept() {
    if (!m_acceptTimer || m_stopped) {
        return;
    }
    std::weak_ptr<RpcManager> weak = weak_from_this();
    m_acceptTimer->async_wait_times(kAcceptRetryTicks, [weak] {
        if (auto self = weak.lock()) {
            self->startAccept();
        }
    });
}

void RpcManager::onAccept(std::shared_ptr<tcp::socket> socket, const boost::system::error_code& error) {
    if (error) {
        if (error == boost::asio::error::operation_aborted || m_stopped || !m_acceptor->is_open()) {
            return;
        }
        // Out of descriptors and the like: existing flows go on, and
        // accepting resumes after a pause instead of spinning.
        PLOG_ERROR("rpc accept error, error:%u message:%s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        retryAccept();
        return;
    }
    startAccept();
    boost::system::error_code endpointError;
    const tcp::endpoint peer = socket->remote_endpoint(endpointError);
    const tcp::endpoint ours = socket->local_endpoint(endpointError);
    if (endpointError) {
        PLOG_DEBUG("rpc tcp connection gone before it was served:%s", endpointError.message().c_str());
        return;
    }
    const auto socketOfPeer = m_owners->find(6, {peer.address(), peer.port()}, {ours.address(), ours.port()});
    const auto owner = socketOfPeer ? std::optional<uint32_t>(socketOfPeer->uid) : std::nullopt;
    if (!owner || !localPeerAuthorised(*owner)) {
        PLOG_WARN("rpc tcp connection from %s:%d refused, owner uid:%s", peer.address().to_string().c_str(),
                  static_cast<int>(peer.port()), ownerText(owner).c_str());
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    const uint32_t key = flowKey(peer.port(), 6);
    auto pending = m_pendingTcpInputs.find(key);
    if (pending != m_pendingTcpInputs.end() && pending->second) {
        auto prepared = std::dynamic_pointer_cast<RpcTcp>(pending->second);
        if (!prepared) {
            PLOG_ERROR("input is not rpc tcp.");
            return;
        }
        if (prepared->isPrepared() && prepared->announcer() && *prepared->announcer() != *owner) {
            // An announcement binds only a connection of its own owner.
            PLOG_WARN("rpc tcp connection from %s:%d refused, owner uid:%u is not the announcer's",
                      peer.address().to_string().c_str(), static_cast<int>(peer.port()), *owner);
            boost::system::error_code ignored;
            socket->close(ignored);
            return;
        }
        if (!prepared->attachSocket(socket)) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        return;
    }
    if (m_pendingTcpInputs.size() >= kMaxPendingTcpInputs) {
        PLOG_WARN("rpc pending tcp inputs reached %u, connection from %s:%d refused",
                  static_cast<unsigned>(kMaxPendingTcpInputs), peer.address().to_string().c_str(),
                  static_cast<int>(peer.port()));
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    std::weak_ptr<RpcManager> weak = weak_from_this();
    std::shared_ptr<RpcTcp> transport;
    try {
        transport = std::make_shared<RpcTcp>(*m_ioContext, socket,
                                             [weak](std::shared_ptr<tcp::endpoint> destination,
                                                    uint16_t peerPort, uint32_t gameId, uint8_t type) {
                                                 auto self = weak.lock();
                                                 return self && self->onRpcTcpBind(std::move(destination),
                                                                                   peerPort, gameId, type);
                                             });
    } catch (const std::exception& e) {
        PLOG_DEBUG("rpc tcp connection gone before it was served:%s", e.what());
        return;
    }
    makePendingTcp(transport);
    m_pendingTcpInputs[key] = transport;
    PLOG_DEBUG("recv new tcp data connect remote address:%s:%d, key:%u, socketType:%u",
               peer.address().to_string().c_str(), static_cast<int>(peer.port()), key, 6u);
    transport->start();
}

std::shared_ptr<RpcTcp> RpcManager::makePendingTcp(std::shared_ptr<RpcTcp> tcp) {
    std::weak_ptr<RpcManager> weak = weak_from_this();
    tcp->setGoneCallback([weak](const RpcTcp* gone) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto it = self->m_pendingTcpInputs.find(gone->key());
        if (it != self->m_pendingTcpInputs.end() && it->second.get() == gone) {
            self->m_pendingTcpInputs.erase(it);
        }
    });
    return tcp;
}

bool RpcManager::onRpcTcpBind(std::shared_ptr<tcp::endpoint> destination, uint16_t peerPort, uint32_t gameId,
                              uint8_t socketType) {
    const uint32_t key = flowKey(peerPort, 6);
    auto pending = m_pendingTcpInputs.find(key);
    if (pending == m_pendingTcpInputs.end()) {
        PLOG_ERROR("do not find intput transport, key:%u, port:%u", key, static_cast<unsigned>(peerPort));
        return false;
    }
    // Kept alive past the erase below.
    std::shared_ptr<InputTransportBase> input = pending->second;
    tcp::endpoint target = *destination;
    bool result = false;
    bool intercepted = false;
    if (auto filter = filterFor(gameId)) {
        const std::string cached = filter->getDnsCacheIp(target.address().to_string());
        if (!cached.empty()) {
            boost::system::error_code error;
            const auto address = boost::asio::ip::make_address_v4(cached, error);
            if (!error) {
                PLOG_DEBUG("modify dnat session:%s:%d to %s:%d", target.address().to_string().c_str(),
                           static_cast<int>(target.port()), cached.c_str(), static_cast<int>(target.port()));
                target = tcp::endpoint(address, target.port());
            }
        }
        auto adapter =
            std::make_shared<EndPointAdapter>(adapterOf(target.address(), target.port(), 6, "tunnel"));
        intercepted = filter->isHttpIntercept(adapter);
    }
    if (!intercepted) {
        auto source =
            std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, 6, "tunnel", 0, 0);
        auto adapter =
            std::make_shared<EndPointAdapter>(adapterOf(target.address(), target.port(), 6, "tunnel"));
        const std::string outTag = routeForFlow(source, adapter, gameId, socketType != 0);
        if (outTag != "block") {
            PLOG_DEBUG("create tcp session, session type:%s, game id:%d", outTag.c_str(),
                       static_cast<int>(gameId));
            result = createTcpSession(outTag, target, input, gameId);
        }
    }
    m_pendingTcpInputs.erase(key);
    return result;
}

bool RpcManager::createTcpSession(const std::string& outTag, const tcp::endpoint& destination,
                                  const std::shared_ptr<InputTransportBase>& input, uint32_t gameId) {
    if (!destination.address().is_v4()) {
        PLOG_ERROR("[tcp]: transporter get or seesion get failed ! game_id:%d", static_cast<int>(gameId));
        return false;
    }
    const EndPointAdapter flow(destination.address().to_v4(), destination.port(), 6, outTag, 0, 0);
    const EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, 6, outTag, 0, 0);
    PLOG_DEBUG("create tcp session:%s:%d, type:%s", destination.address().to_string().c_str(),
               static_cast<int>(destination.port()), outTag.c_str());
    auto output = postDataMessage(flow, source, gameId);
    if (!output || !input) {
        PLOG_ERROR("[tcp]: transporter get or seesion get failed ! game_id:%d", static_cast<int>(gameId));
        return false;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    input->setType(outTag);
    output->setSession(session);
    input->setSession(session);
    m_sessions.emplace(++m_nextSessionId, session);
    return true;
}

// ---- UDP and ICMP flows

RpcFlowFactory::Flow RpcManager::createUdpFlow(const BufferPtr& datagram, const udp::endpoint& destination,
                                               const udp::endpoint& peer, uint32_t gameId,
                                               uint8_t socketType) {
    std::string outTag;
    if (destination.port() == kDnsPort) {
        outTag = routeForGameDns(datagram->data(), static_cast<uint32_t>(datagram->size()), kDnsPort, gameId);
    } else {
        auto source =
            std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, 17, "tunnel", 0, 0);
        auto adapter = std::make_shared<EndPointAdapter>(
            adapterOf(destination.address(), destination.port(), 17, "tunnel"));
        outTag = routeForFlow(source, adapter, gameId, socketType != 0);
    }
    if (outTag == "block") {
        return {};
    }
    PLOG_DEBUG("create udp session, session type:%s, game id:%d", outTag.c_str(), static_cast<int>(gameId));
    return createUdpSession(outTag, destination, peer, gameId);
}

RpcFlowFactory::Flow RpcManager::createUdpSession(const std::string& outTag, const udp::endpoint& destination,
                                                  const udp::endpoint& peer, uint32_t gameId) {
    const EndPointAdapter flow = adapterOf(destination.address(), destination.port(), 17, outTag);
    const EndPointAdapter source = adapterOf(peer.address(), peer.port(), 17, outTag);
    PLOG_DEBUG("create udp session:%s:%d, type:%s", destination.address().to_string().c_str(),
               static_cast<int>(destination.port()), outTag.c_str());
    auto output = postDataMessage(flow, source, gameId);
    std::weak_ptr<RpcManager> weak = weak_from_this();
    auto input = std::make_shared<RpcUdp>(destination, [weak](const uint8_t* data, uint32_t length) {
        if (auto self = weak.lock()) {
            self->learnDnsAnswer(data, length);
        }
    });
    return {output, input};
}

RpcFlowFactory::Flow RpcManager::createIcmpFlow(const BufferPtr&, const udp::endpoint& destination,
                                                const udp::endpoint& peer, uint32_t gameId,
                                                uint8_t socketType) {
    PLOG_DEBUG("create icmp session, game id:%d, remote:%s", static_cast<int>(gameId),
               destination.address().to_string().c_str());
    auto source = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, 1, "tunnel", 0, 0);
    auto adapter =
        std::make_shared<EndPointAdapter>(adapterOf(destination.address(), destination.port(), 1, "tunnel"));
    std::string outTag = routeForFlow(source, adapter, gameId, socketType != 0);
    // A refused destination stays refused for pings as well.
    if (outTag == "block") {
        return {};
    }
    if (outTag == "local") {
        outTag = "tunnel";
    }
    return createIcmpSession(outTag, destination, peer, gameId);
}

RpcFlowFactory::Flow RpcManager::createIcmpSession(const std::string& outTag, udp::endpoint destination,
                                                   const udp::endpoint& peer, uint32_t gameId) {
    if (destination.address().to_string() == "10.10.10.1") {
        destination = udp::endpoint(boost::asio::ip::address_v4::loopback(), destination.port());
    }
    const EndPointAdapter flow = adapterOf(destination.address(), destination.port(), 1, outTag);
    const EndPointAdapter source = adapterOf(peer.address(), peer.port(), 1, outTag);
    PLOG_DEBUG("create icmp session:%s:%d, type:%s", destination.address().to_string().c_str(),
               static_cast<int>(destination.port()), outTag.c_str());
    auto output = postDataMessage(flow, source, gameId);
    auto input = std::make_shared<RpcIcmp>(destination);
    input->setType(outTag);
    return {output, input};
}

// ---- the rpc UDP socket

void RpcManager::startUdpRead() {
    if (!m_udpSocket || m_stopped) {
        return;
    }
    BufferPtr buffer = newFrameBuffer(BufferManager::getFrame());
    auto sender = std::make_shared<udp::endpoint>();
    std::weak_ptr<RpcManager> weak = weak_from_this();
    m_udpSocket->async_receive_from(
        boost::asio::buffer(buffer->data(), buffer->max_size()), *sender,
        [weak, buffer, sender](const boost::system::error_code& error, size_t bytes) {
            if (auto self = weak.lock()) {
                self->onRpcUdpRead(buffer, sender, error, bytes);
            }
        });
}

std::optional<SocketIdentity> RpcManager::udpPeerSocket(const udp::endpoint& sender) {
    if (!m_owners || !m_udpSocket) {
        return std::nullopt;
    }
    return m_owners->find(17, {sender.address(), sender.port()}, {m_udpLocal.address(), m_udpLocal.port()});
}

bool RpcManager::udpPeerAuthorised(const udp::endpoint& sender, const std::optional<SocketIdentity>& socket) {
    if (socket && localPeerAuthorised(socket->uid) && isLoopbackAddress(sender.address())) {
        m_refusedLogged.erase(sender);
        return true;
    }
    if (m_refusedLogged.size() >= kMaxUdpProxies) {
        m_refusedLogged.clear();
    }
    if (m_refusedLogged.insert(sender).second) {
        PLOG_WARN("rpc udp datagrams from %s:%d refused, owner uid:%s", sender.address().to_string().c_str(),
                  static_cast<int>(sender.port()),
                  ownerText(socket ? std::optional<uint32_t>(socket->uid) : std::nullopt).c_str());
    }
    return false;
}

void RpcManager::onRpcUdpRead(BufferPtr buffer, std::shared_ptr<udp::endpoint> sender,
                              const boost::system::error_code& error, size_t bytes) {
    if (error) {
        PLOG_DEBUG("rpc input udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) {
            return;
        }
        startUdpRead();
        return;
    }
    try {
        buffer->set_size(bytes);
        notePeerClosures();
        endGonePeers();
        // Every datagram is checked against the kernel's table: the socket
        // that sent it must be the one that made its flow (same cookie), and
        // its owner one that may be served.
        const auto socket = udpPeerSocket(*sender);
        auto known = m_udpProxies.find(*sender);
        if (known != m_udpProxies.end() && (!socket || !(*socket == known->second.socket))) {
            PLOG_DEBUG("rpc udp peer %s:%d is another socket now, its flows end",
                       sender->address().to_string().c_str(), static_cast<int>(sender->port()));
            endUdpPeer(known);
            known = m_udpProxies.end();
        }
        if (!udpPeerAuthorised(*sender, socket)) {
            if (known != m_udpProxies.end()) {
                endUdpPeer(known);
            }
        } else if (known != m_udpProxies.end() && known->second.proxy) {
            known->second.proxy->handleMessage(buffer);
        } else {
            const RpcPeerKind kind = classifyFirstDatagram(buffer->cspan());
            if (kind == RpcPeerKind::kUnreadable) {
                PLOG_DEBUG("rpc udp datagram of %u bytes carries no action, dropped",
                           static_cast<unsigned>(bytes));
            } else if (kind == RpcPeerKind::kBindConnect) {
                onTcpBindConnectRequest(buffer, *sender, socket->uid);
            } else if (m_udpProxies.size() >= kMaxUdpProxies) {
                if (!m_proxyCapLogged) {
                    PLOG_WARN("rpc udp proxies reached %u, new peers are dropped",
                              static_cast<unsigned>(kMaxUdpProxies));
                    m_proxyCapLogged = true;
                }
            } else if (kind == RpcPeerKind::kIcmp) {
                auto proxy = std::make_shared<RpcIcmpProxy>(m_ioContext, m_udpSocket, *sender, *this);
                addUdpProxy(*sender, *socket, proxy);
                proxy->handleMessage(buffer);
            } else {
                auto proxy = std::make_shared<RpcUdpProxy>(*this, m_ioContext, m_udpSocket, *sender);
                addUdpProxy(*sender, *socket, proxy);
                proxy->handleMessage(buffer);
            }
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("rpc udp datagram from %s:%d dropped:%s", sender->address().to_string().c_str(),
                   static_cast<int>(sender->port()), e.what());
    }
    startUdpRead();
}

void RpcManager::addUdpProxy(const udp::endpoint& sender, const SocketIdentity& socket,
                             std::shared_ptr<RpcProxyBase> proxy) {
    const uint32_t key = flowKey(sender.port(), 17);
    PLOG_DEBUG("recv new udp data connect remote address:%s, key:%u, socketType:%u",
               sender.address().to_string().c_str(), key, 17u);
    auto& peer = m_udpProxies[sender];
    if (peer.socket.cookie != 0) {
        m_udpPeerCookies.erase(peer.socket.cookie);
    }
    peer = UdpPeer{std::move(proxy), socket, false};
    if (socket.cookie != 0) {
        m_udpPeerCookies[socket.cookie] = sender;
    }
}

RpcManager::UdpPeers::iterator RpcManager::endUdpPeer(UdpPeers::iterator peer) {
    if (peer->second.proxy) {
        peer->second.proxy->release();
    }
    if (peer->second.socket.cookie != 0) {
        m_udpPeerCookies.erase(peer->second.socket.cookie);
    }
    return m_udpProxies.erase(peer);
}

// ---- the peers' sockets

void RpcManager::watchPeerClosures() {
    m_closeWatch = std::make_unique<SocketCloseWatch>();
    if (!m_closeWatch->ok()) {
        // Without the kernel's notices the sweep looks every peer up again.
        PLOG_WARN("rpc input gets no socket close notices, peers are checked once a second");
        return;
    }
    const int fd = ::dup(m_closeWatch->fd());
    if (fd < 0) {
        return;
    }
    m_closeWait = std::make_shared<boost::asio::posix::stream_descriptor>(*m_ioContext, fd);
    startClosureWait();
}

void RpcManager::startClosureWait() {
    if (!m_closeWait || m_stopped) {
        return;
    }
    std::weak_ptr<RpcManager> weak = weak_from_this();
    m_closeWait->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [weak](const boost::system::error_code& error) {
                                auto self = weak.lock();
                                if (!self || error) {
                                    return;
                                }
                                self->notePeerClosures();
                                self->endGonePeers();
                                self->startClosureWait();
                            });
}

void RpcManager::notePeerClosures() {
    if (!m_closeWatch || !m_closeWatch->ok()) {
        return;
    }
    std::vector<uint64_t> closed;
    const bool complete = m_closeWatch->drain(closed);
    for (uint64_t cookie : closed) {
        auto named = m_udpPeerCookies.find(cookie);
        if (named == m_udpPeerCookies.end()) {
            continue;
        }
        auto peer = m_udpProxies.find(named->second);
        if (peer != m_udpProxies.end()) {
            peer->second.gone = true;
            m_peersToEnd = true;
        }
    }
    if (!complete) {
        // Notices were lost: ask the table about every peer.
        PLOG_WARN("rpc input lost socket close notices, checking %u peers",
                  static_cast<unsigned>(m_udpProxies.size()));
        for (auto& [endpoint, peer] : m_udpProxies) {
            const auto socket = udpPeerSocket(endpoint);
            if (!socket || !(*socket == peer.socket)) {
                peer.gone = true;
                m_peersToEnd = true;
            }
        }
    }
}

void RpcManager::endGonePeers() {
    m_peerEndPosted = false;
    if (!m_peersToEnd) {
        return;
    }
    m_peersToEnd = false;
    for (auto it = m_udpProxies.begin(); it != m_udpProxies.end();) {
        if (it->second.gone) {
            PLOG_DEBUG("rpc udp peer %s:%d closed its socket, its flows end",
                       it->first.address().to_string().c_str(), static_cast<int>(it->first.port()));
            it = endUdpPeer(it);
        } else {
            ++it;
        }
    }
}

bool RpcManager::peerSocketGone(const udp::endpoint& peer) {
    notePeerClosures();
    auto found = m_udpProxies.find(peer);
    const bool gone = found == m_udpProxies.end() || found->second.gone;
    if (m_peersToEnd && !m_peerEndPosted) {
        // Ended from the event loop: the caller is inside one of the flows.
        m_peerEndPosted = true;
        std::weak_ptr<RpcManager> weak = weak_from_this();
        boost::asio::post(*m_ioContext, [weak] {
            if (auto self = weak.lock()) {
                self->endGonePeers();
            }
        });
    }
    return gone;
}

void RpcManager::onTcpBindConnectRequest(BufferPtr datagram, const udp::endpoint& sender, uint32_t owner) {
    const auto request = RpcBindConnect::parse(datagram->cspan());
    if (!request) {
        PLOG_ERROR("receive tcp bind connect request buffer length illegal");
        return;
    }
    const uint32_t key = flowKey(request->localPort, 6);
    const std::string local = ipv4Text(request->localAddress);
    const std::string remote = ipv4Text(request->remoteAddress);
    auto pending = m_pendingTcpInputs.find(key);
    if (pending == m_pendingTcpInputs.end() || !pending->second) {
        if (m_pendingTcpInputs.size() >= kMaxPendingTcpInputs) {
            PLOG_WARN("rpc pending tcp inputs reached %u, bind connect of port %u ignored",
                      static_cast<unsigned>(kMaxPendingTcpInputs), static_cast<unsigned>(request->localPort));
            return;
        }
        std::weak_ptr<RpcManager> weak = weak_from_this();
        auto prepared = std::make_shared<RpcTcp>(
            *m_ioContext,
            tcp::endpoint(boost::asio::ip::address_v4(request->remoteAddress), request->remotePort),
            [weak](std::shared_ptr<tcp::endpoint> destination, uint16_t peerPort, uint32_t gameId,
                   uint8_t type) {
                auto self = weak.lock();
                return self && self->onRpcTcpBind(std::move(destination), peerPort, gameId, type);
            },
            request->gameId, request->socketType);
        prepared->setAnnouncer(owner);
        makePendingTcp(prepared);
        m_pendingTcpInputs[key] = prepared;
        PLOG_DEBUG("recv new tcp data connect remote address:%s:%d, key:%u, socketType:%u", local.c_str(),
                   static_cast<int>(request->localPort), key, 6u);
    }
    PLOG_DEBUG("tcp bind message local address:%s:%d, remote address:%s send length:%u, game_id:%d",
               local.c_str(), static_cast<int>(request->localPort), remote.c_str(),
               static_cast<unsigned>(datagram->size()), static_cast<int>(request->gameId));
    makeBindConnectAnswer(datagram->span());
    size_t sent = 0;
    if (isLoopbackAddress(sender.address()) && m_udpSocket) {
        boost::system::error_code error;
        sent =
            m_udpSocket->send_to(boost::asio::buffer(datagram->c_data(), datagram->size()), sender, 0, error);
        if (error) {
            sent = 0;
        }
    }
    if (sent < datagram->size()) {
        PLOG_ERROR(
            "tcp bind message local address:%s, remote address:%s send tcp bind respone failed result:%u "
            ",length:%u",
            local.c_str(), remote.c_str(), static_cast<unsigned>(sent),
            static_cast<unsigned>(datagram->size()));
    }
}

// ---- the sweep

void RpcManager::startSweepTimer() {
    if (!m_sweepTimer) {
        return;
    }
    std::weak_ptr<RpcManager> weak = weak_from_this();
    m_sweepTimer->async_wait_times(kSweepTicks, [weak] {
        if (auto self = weak.lock()) {
            self->sweepExpired();
            self->startSweepTimer();
        }
    });
}

void RpcManager::sweepExpired() {
    sessionClock.fetch_add(1);
    releaseSessions();
    sweepProxies();
}

void RpcManager::releaseSessions() {
    sweepSessions(m_sessions, m_sweepCursor, m_sweepBatch, sessionClock.load(),
                  [this](uint64_t id, const std::shared_ptr<Session>& session) {
                      PLOG_DEBUG("release rpc tcp session id:%u", static_cast<unsigned>(id));
                      if (session) {
                          session->printStat();
                          if (session->getType() == "cn2_download") {
                              m_cn2DownloadBytes += session->getRecvBytes();
                          }
                      }
                  });
}

void RpcManager::sweepProxies() {
    const bool noticed = m_closeWatch && m_closeWatch->ok();
    for (auto it = m_udpProxies.begin(); it != m_udpProxies.end();) {
        auto& peer = it->second;
        if (!noticed && !peer.gone) {
            const auto socket = udpPeerSocket(it->first);
            peer.gone = !socket || !(*socket == peer.socket);
        }
        if (!peer.proxy || peer.gone || peer.proxy->checkExpired()) {
            it = endUdpPeer(it);
        } else {
            ++it;
        }
    }
    if (m_udpProxies.size() < kMaxUdpProxies) {
        m_proxyCapLogged = false;
    }
}

std::optional<tcp::endpoint> RpcManager::tcpEndpoint() const {
    boost::system::error_code error;
    if (!m_acceptor || !m_acceptor->is_open()) {
        return std::nullopt;
    }
    auto endpoint = m_acceptor->local_endpoint(error);
    return error ? std::nullopt : std::optional<tcp::endpoint>(endpoint);
}

std::optional<udp::endpoint> RpcManager::udpEndpoint() const {
    boost::system::error_code error;
    if (!m_udpSocket) {
        return std::nullopt;
    }
    auto endpoint = m_udpSocket->local_endpoint(error);
    return error ? std::nullopt : std::optional<udp::endpoint>(endpoint);
}

}  // namespace zvproxy
