/*
 * Runs the control connection of a multi-hop tunnel: it connects to the entry node, logs in, and
 * keeps the ids, ports and heartbeat settings that come back. Link bytes pass through the frame
 * reader and the cipher in onRead, which hands each frame to the handler of its type. A first
 * login needs two answers, a ConnectAck with the tunnel data and then a Push that reports success.
 * m_state ties the steps together: link-up, message building and both answer handlers choose their
 * path by it, and onRead ignores bytes once it is kStopped.
 */
#include "daemon/multi_hop_session/hopControlSession.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/hopChannelMessages.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {

// Used when usePorts leaves m_ports empty; 2080 then becomes the first endpoint port.
constexpr uint16_t kDefaultPorts[] = {2080, 8888, 3080};

// The cast comes before the remainder, so a negative random number still gives an index below
// size. The size must not be 0; getUdpDataPort rules that out before calling.
size_t randomIndex(size_t size) {
    return static_cast<uint32_t>(randomInt()) % size;
}

}  // namespace

// The area is copied from the settings here, and the login and event texts below use this copy, so
// a later change of the setting does not reach them.
HopControlSession::HopControlSession(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId,
                                     uint32_t mode)
    : ControlLink(delegator, std::move(io), gameId, mode, 5,
                  {.fallbackInterval = 5, .pauseTimeoutCode = 202012}),
      m_area(ClientConfigure::instance()->gameArea),
      m_flowSeq(static_cast<uint32_t>(randomInt())) {}

HopControlSession::~HopControlSession() = default;

// An endpoint that cannot be set ends the start before there is a connection or a timer. The other
// overload keeps the same order.
void HopControlSession::start(const std::string& host, uint16_t port) {
    if (!setServerEndpoint(host, port)) {
        return;
    }
    connectServer();
    startTimer();
}

void HopControlSession::start(const std::string& host, const std::vector<uint16_t>& ports) {
    // The port list has to be settled before the endpoint is set, because its first port becomes
    // the endpoint's port.
    usePorts(ports);
    if (m_ports.empty()) {
        m_ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
    }
    if (!setServerEndpoint(host, m_ports.front())) {
        return;
    }
    connectServer();
    startTimer();
}

// The kConnecting note dereferences m_endpoint, so it may only be raised once an endpoint is set.
void HopControlSession::logNote(Note note, const std::string& detail) {
    switch (note) {
        case Note::kConnecting:
            PLOG_DEBUG("connect to server:%s:%d, mode:%d, gameid:%d",
                       m_endpoint->address().to_string().c_str(), m_endpoint->port(), m_mode, m_gameId);
            break;
        case Note::kNoEndpoint:
            break;
        case Note::kConnectError:
            PLOG_INFO("connect to server failed, messgge:%s", detail.c_str());
            break;
        case Note::kKeepAliveTimeout:
            PLOG_ERROR("keep alive timeout");
            break;
        case Note::kReconnectTimeout:
            PLOG_ERROR("reconnect to server timeout");
            break;
        case Note::kPauseTimeout:
            // A pause that outlasts the time-out reports the connected
            // time-out under its own code, so the user sees the text of a
            // lost connection rather than of one never made.
            PLOG_ERROR("pause timeout");
            break;
    }
}

// A new connection is a new byte stream: half a frame left from the old one must not be joined to
// it, and a Connect sent on the old socket no longer has an answer to wait for.
void HopControlSession::onNewConnection() {
    m_reconnectSent = false;
    m_reader.reset();
}

// Sends the Connect that suits the state in which the link came up. The message is built before
// the state moves on, because buildConnectMessage reads m_state to choose the request status. In a
// state not listed here, link-up sends nothing.
void HopControlSession::onLinkUp() {
    switch (m_state.load()) {
        case kConnecting:
            sendControlMessage(buildConnectMessage());
            m_state = kLoggingIn;
            m_loginTicks = 0;
            break;
        case kReconnecting:
            // The state stays kReconnecting until the answer arrives, since onConnectAck and
            // onPush recognise a reconnect by it. If nothing was written, the flag stays false and
            // awaitsReconnectAnswer does not wait for a reply that cannot come.
            m_reconnectSent = sendControlMessage(buildConnectMessage()) > 0;
            m_loginTicks = 0;
            break;
        case kReloginPending:
            // Outside kReconnecting a kept message goes out as a client request, so this asks for
            // a login, though it still carries the connection id of the last successful
            // acknowledgement.
            sendControlMessage(buildConnectMessage());
            m_state = kReloginSent;
            break;
        default:
            break;
    }
}

void HopControlSession::onLinkBytes(const SocketPtr&, const BufferPtr& buffer) {
    onRead({buffer->c_data(), buffer->size()});
}

void HopControlSession::onRead(std::span<const uint8_t> chunk) {
    if (m_state.load() == kStopped) {
        return;
    }
    m_reader.append(chunk);
    // A chunk can hold several frames or only part of one, hence the loop. The state is read again
    // before each frame because a handler may stop the session: after a forced-offline push, the
    // frames behind it must not be acted on.
    while (m_state.load() != kStopped) {
        HopFrameReader::Result next = m_reader.next();
        if (next.status == HopFrameReader::Status::kNeedMore) {
            return;
        }
        if (next.status == HopFrameReader::Status::kError) {
            PLOG_ERROR("%s", next.error.c_str());
            // The reader has already dropped its bytes, so there is nothing left to loop over;
            // reading resumes with the next chunk on the same connection.
            return;
        }
        const HopControlFrame& frame = next.frame;
        auto plain = openHopFrame(hopChannelKeys(), frame);
        if (!plain) {
            // The frame's bounds are known, so only this frame is lost.
            PLOG_ERROR("decrypt data failed.");
            continue;
        }
        switch (frame.type) {
            case HopControlFrame::kConnectAck:
                onConnectAck(*plain);
                break;
            case HopControlFrame::kHeartbeatAck:
                // The answer's content is not looked at; its arrival is what clears the count of
                // missed heartbeats.
                m_missCount = 0;
                break;
            case HopControlFrame::kPush:
                onPush(*plain);
                break;
            case HopControlFrame::kPushAck:
                onPushAck(*plain);
                break;
            case HopControlFrame::kStopNotice:
            case HopControlFrame::kHeartbeat:
                break;
            default:
                PLOG_DEBUG("skip control frame type:%d, len:%d", frame.type,
                           static_cast<int>(frame.payload.size()));
                break;
        }
    }
}

size_t HopControlSession::sendControlMessage(const std::vector<uint8_t>& frame) {
    // An empty frame (one that could not be built) writes nothing.
    return sendOnLink(frame.data(), frame.size());
}

// A heartbeat has no payload, so nothing is encrypted and encode yields just the header: BC B0 04
// 03 00 00.
void HopControlSession::sendHeartbeat() {
    HopControlFrame heartbeat;
    heartbeat.type = HopControlFrame::kHeartbeat;
    sendControlMessage(heartbeat.encode());
}

bool HopControlSession::loginGivenUp() {
    // The chain may take a few ticks to authenticate every hop; only a login
    // that outlasts the time-out starts over on the next port.
    if (++m_loginTicks > m_heartBeatMaxTimes) {
        PLOG_ERROR("login timeout, mode:%d, gameid:%d", m_mode, m_gameId);
        m_loginTicks = 0;
        return true;
    }
    return false;
}

bool HopControlSession::awaitsReconnectAnswer() {
    // A reconnect whose Connect went out on a live socket waits for the
    // chain's answer like a first login; a failed or dead connection is tried
    // again at once.
    if (m_reconnectSent && ++m_loginTicks <= m_heartBeatMaxTimes) {
        return true;
    }
    if (m_reconnectSent) {
        PLOG_ERROR("reconnect login timeout, mode:%d, gameid:%d", m_mode, m_gameId);
    }
    return false;
}

// Common end of stop and stopChannel; a stop notice has to be sent before it, as the socket closes
// here. Dropping m_connect matters for a later start: buildConnectMessage composes user data and
// node list only when no message exists, so a kept one would repeat the old login.
void HopControlSession::releaseMembers(bool shutdownSocket) {
    closeSocket(shutdownSocket);
    setTarget(nullptr);
    closeMtuSession();
    m_connect.reset();
    m_connectAck.reset();
    m_reader.reset();
    m_loggedIn = false;
    m_connected = false;
    m_state = kStopped;
}

// The notice goes first, while the socket is still open. The children are stopped before this
// session's timer and socket are released. An exception is logged and does not reach the caller,
// but it skips the steps after it.
void HopControlSession::stop() {
    try {
        HopControlFrame notice;
        notice.type = HopControlFrame::kStopNotice;
        sendControlMessage(notice.encode());
        for (const auto& child : m_children) {
            child->stop();
        }
        m_children.clear();
        haltTimer(true);
        m_ports.clear();
        releaseMembers(true);
        PLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
}

// Ends this session's own channel only: the multi-link children are neither stopped nor cleared,
// and both the timer and the socket are released with false where stop passes true.
void HopControlSession::stopChannel() {
    try {
        HopControlFrame notice;
        notice.type = HopControlFrame::kStopNotice;
        sendControlMessage(notice.encode());
        haltTimer(false);
        m_ports.clear();
        releaseMembers(false);
        PLOG_DEBUG("control channel stop, mode:%d, gameid:%d", m_mode, m_gameId);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
}

void HopControlSession::onNetworkMoved(uint8_t networkType) {
    // The multi-link children's connections left by the old uplink too; no
    // manager holds them, so the path change reaches them through here.
    for (const auto& child : m_children) {
        child->networkChanged(networkType);
    }
}

// Sends nothing itself; the Connect goes out when onLinkUp next runs and finds this state.
void HopControlSession::scheduleRelogin() {
    m_state = kReloginPending;
}

// Completes a login once the success push has arrived, publishing the port and token to the global
// settings. The port is stored before the delegator is called because it is passed along. Without
// an endpoint the port becomes 0, and without config in the acknowledgement the token becomes
// empty, so no old value survives.
void HopControlSession::onAuthSuccess() {
    ClientConfigure& settings = *ClientConfigure::instance();
    settings.connectedServerPort = m_endpoint ? m_endpoint->port() : 0;
    settings.authToken = m_connectAck && m_connectAck->has_config_info()
                             ? m_connectAck->config_info().auth_token()
                             : std::string();
    // Must be read before m_state is overwritten below. Only a first login comes from kLoggingIn;
    // a later success on the same session then neither reports a new connection nor starts MTU
    // detection and the multi-link children a second time.
    const bool firstLogin = m_state.load() == kLoggingIn;
    if (firstLogin && m_delegator != nullptr) {
        m_delegator->sessionConnected(m_mode, m_gameId, settings.connectedServerPort);
    }
    m_missCount = 0;
    // The acknowledgement may bring another heartbeat interval, so it is taken over before the
    // timer is started again.
    applyHeartbeatConfig();
    startTimer();
    m_state = kAuthenticated;
    if (firstLogin) {
        startMtuDetection();
        startMultiLink();
    }
    PLOG_DEBUG("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

// Ends the login by state alone: onRead ignores later bytes, while the socket and timer are left
// for stop or stopChannel to release. The server's message goes to the log; the delegator gets the
// code and a fixed text.
void HopControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    m_state = kStopped;
    if (m_delegator != nullptr) {
        m_delegator->uploadError(static_cast<int32_t>(code), "AUTH_FAILED", -1, "");
    }
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d, message:%s", m_mode, m_gameId, message.c_str());
}

void HopControlSession::onForceOffline() {
    m_state = kStopped;
    // Written with a blank, unlike the single-node session and a multi-link child: the bridge maps both
    // spellings to the same status, but the app's forced-logout alert matches only the underscore.
    if (m_delegator != nullptr) {
        m_delegator->uploadError(static_cast<int32_t>(kForceOfflineCode), "FORCE OFFLINE", -1, "");
    }
    PLOG_ERROR("user force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

// kReloginPending is set after connectServer so that it replaces whatever state that call leaves.
// When the link comes up, onLinkUp then sends a client request instead of another reconnect
// request.
void HopControlSession::onReconnectFailed() {
    m_state = kStopped;
    connectServer();
    m_state = kReloginPending;
    PLOG_ERROR("user reconnect fauled, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HopControlSession::onReconnectSuccess() {
    applyHeartbeatConfig();
    m_state = kAuthenticated;
    m_missCount = 0;
    // Modes above 9 come back without a report to the delegator.
    if (m_mode <= 9 && m_delegator != nullptr) {
        m_delegator->uploadError(0, "CONNECTED", -1, "");
    }
    PLOG_DEBUG("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HopControlSession::tunError(BufferPtr buffer) {
    static constexpr TunnelErrorCode kCodes[] = {{19, 201023}, {18, 201004}};
    reportTunnelError(buffer, kCodes);
}

// Builds the event as JSON text. Modes 11 and 14 override the caller's type.
std::string HopControlSession::uploadEvent(uint32_t code, const std::string& eventName, std::string type) {
    if (m_mode == 11 || m_mode == 14) {
        type = "cn2Download";
    }
    const std::string address = serverAddress();
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    writer.StartObject();
    writer.Key("type");
    writer.String(type.c_str());
    writer.Key("eventName");
    writer.String(eventName.c_str());
    writer.Key("errorCode");
    writer.Uint(code);
    writer.Key("address");
    writer.String(address.c_str());
    writer.Key("area");
    writer.String(m_area.c_str());
    // The key is present whenever hop paths are known, but its array stays empty if none of them
    // starts at the connected server.
    if (!m_hopPaths.empty()) {
        writer.Key("path");
        writer.StartArray();
        for (const HopPathEntry& entry : m_hopPaths) {
            if (entry.entry.ip() == address) {
                for (const auto& node : entry.hops.nodes()) {
                    writer.String(node.ip().c_str());
                }
            }
        }
        writer.EndArray();
    }
    writer.EndObject();
    return out.GetString();
}

// ---- Connect handshake messages ----

std::vector<uint8_t> HopControlSession::buildConnectMessage() {
    // The message is kept between logins. A repeat sets only status and version anew, so user data
    // and node list stay as first composed, and the connection id and config that onConnectAck
    // wrote into it travel back to the chain.
    if (m_connect) {
        m_connect->set_status(m_state.load() == kReconnecting ? ControlChannelProtocol::CONN_RECONNECT_REQUEST
                                                              : ControlChannelProtocol::CONN_CLIENT_REQUEST);
        m_connect->set_version("1");
    } else {
        m_connect = std::make_shared<ControlChannelProtocol::Connect>();
        m_connect->set_status(ControlChannelProtocol::CONN_CLIENT_REQUEST);
        m_connect->set_version("1");
        composeUserInfo();
        composeClientInfo();
        composeConnectInfo();
        composeNodeList();
    }
    const std::string plain = m_connect->SerializeAsString();
    auto frame = sealHopFrame(hopChannelKeys(), HopControlFrame::kConnect,
                              {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
    // sendControlMessage writes nothing for an empty vector, which onLinkUp sees as a Connect that
    // was not sent.
    if (!frame) {
        PLOG_ERROR("encrypt connect message failed.");
        return {};
    }
    return frame->encode();
}

void HopControlSession::composeUserInfo() {
    if (!m_connect) {
        PLOG_ERROR("compose user info failed.");
        return;
    }
    const ClientConfigure& settings = *ClientConfigure::instance();
    auto* user = m_connect->mutable_user_info();
    user->set_username(settings.username);
    user->set_password(settings.password);
    // Numeric settings such as the client type and game id travel as decimal text.
    user->set_dev_type(std::to_string(settings.clientType));
    user->set_dev_sn(settings.sn);
    user->set_product_line(settings.productType);
    user->set_client_version(settings.productVersion);
    user->set_shunt_identifier(m_area);
    user->set_server_id(settings.serverId);
    user->set_game_id(std::to_string(settings.gameId));
    user->set_game_identifier(settings.selectZoneFlag);
    composeAuthToken();
    composeShuntIdentifier();
}

void HopControlSession::composeClientInfo() {
    if (!m_connect) {
        PLOG_ERROR("compose client info failed.");
        return;
    }
    auto* client = m_connect->mutable_client_info();
    client->set_client_type(ControlChannelProtocol::CLIENT_TYPE_CLIENT);
    client->set_client_option(0);
}

void HopControlSession::composeConnectInfo() {
    if (!m_connect) {
        PLOG_ERROR("compose connect info failed.");
        return;
    }
    auto* info = m_connect->mutable_connect_info();
    // Empty until a successful acknowledgement supplies the id through onConnectAck.
    info->set_connect_id("");
    info->set_connect_flag(false);
    info->set_connect_param(1800);
}

// Finds the first path whose entry node is the connected server, or null. The pointer leads into
// m_hopPaths and is valid only while that container is unchanged.
const HopPathEntry* HopControlSession::pathOfEntry() const {
    const std::string address = serverAddress();
    for (const HopPathEntry& entry : m_hopPaths) {
        if (entry.entry.ip() == address) {
            return &entry;
        }
    }
    return nullptr;
}

void HopControlSession::composeNodeList() {
    if (!m_connect) {
        PLOG_ERROR("compose node list failed.");
        return;
    }
    const HopPathEntry* entry = pathOfEntry();
    // Without a matching path the Connect goes out with no node list, and m_outIndex keeps its
    // value.
    if (entry == nullptr) {
        return;
    }
    *m_connect->mutable_node_list() = entry->hops;
    // The number of hops on the path, 3 for three nodes; onPush passes it to classifyPush along
    // with the push.
    m_outIndex = static_cast<uint32_t>(entry->hops.nodes_size());
    PLOG_DEBUG("compose NodeList:%s, area:%s, m_outIndex:%d", serverAddress().c_str(), m_area.c_str(),
               m_outIndex);
    std::string hops;
    for (const auto& node : entry->hops.nodes()) {
        hops += node.ip() + " ";
    }
    PLOG_DEBUG("hopInfo:%s", hops.c_str());
}

void HopControlSession::onConnectAck(std::span<const uint8_t> payload) {
    auto ack = std::make_shared<ControlChannelProtocol::ConnectAck>();
    if (!ack->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        // The last good acknowledgement stays: the tunnels still need its
        // connection id, ports and DNS port.
        PLOG_ERROR("parse connect ack message failed.");
        return;
    }
    m_connectAck = ack;
    if (ack->status() == ControlChannelProtocol::CONN_FAILED) {
        if (ack->has_error_message()) {
            onAuthFailed(kAuthRefusedCode, ack->error_message().error_msg());
        } else {
            PLOG_ERROR("connect ack message do not have error message.");
        }
        return;
    }
    if (ack->status() != ControlChannelProtocol::CONN_SUCCESS) {
        return;
    }
    if (m_connect) {
        // Stored in the kept Connect so that the next reconnect presents the id and config the
        // chain issued.
        m_connect->mutable_connect_info()->set_connect_id(ack->connect_id());
        *m_connect->mutable_config_info() = ack->config_info();
    }
    const uint32_t state = m_state.load();
    // For a reconnect or relogin the acknowledgement is enough. A first login stays in kLoggingIn
    // until the success push, because onAuthSuccess recognises it by that state.
    if (state == kReconnecting || state == kReloginSent) {
        m_state = kAuthenticated;
        PLOG_DEBUG("reconnect success, area:%s", m_area.c_str());
    }
    loadDataPorts();
}

void HopControlSession::applyHeartbeatConfig() {
    if (!m_connectAck || !m_connectAck->has_config_info()) {
        return;
    }
    const auto& config = m_connectAck->config_info();
    // The two values are taken as a pair: an interval of 10 with a maximum of 0 changes neither.
    // The maximum also sets how long loginGivenUp and awaitsReconnectAnswer wait.
    if (config.heartbeat_interval() != 0 && config.heartbeat_max_times() != 0) {
        m_heartBeatInterval = config.heartbeat_interval();
        m_heartBeatMaxTimes = config.heartbeat_max_times();
        PLOG_DEBUG("m_heartBeatInterval:%d, m_heartBeatMaxTimes:%d", m_heartBeatInterval,
                   m_heartBeatMaxTimes);
    }
}

// Prefers ports that the connected node lists and the server also offers; only if there are none
// does it take the whole offer. With node ports 4000 and 4001 and an offer of 4001 and 5000 the
// result is 4001; with node port 4000 and an offer of 5000 it is 5000.
void HopControlSession::loadDataPorts() {
    if (!m_connectAck) {
        return;
    }
    const auto& config = m_connectAck->config_info();
    const std::string address = serverAddress();
    // Each accepted acknowledgement states the ports anew: the lists are
    // replaced, never appended to. Port 0 is no port.
    auto load = [&](const google::protobuf::RepeatedField<uint32_t>& offered, bool udp, const char* matched,
                    const char* fallback) {
        std::vector<uint16_t> ports;
        for (const HopPathEntry& entry : m_hopPaths) {
            if (entry.entry.ip() != address) {
                continue;
            }
            for (const auto& node : entry.hops.nodes()) {
                // A path lists several nodes, but the ports wanted here are those of the connected
                // server alone.
                if (node.ip() != address) {
                    continue;
                }
                for (uint32_t port : udp ? node.udp_ports() : node.tcp_ports()) {
                    for (uint32_t offer : offered) {
                        // Ports arrive as 32-bit numbers, so the range is tested before the cast,
                        // which would turn 65616 into 80. A port listed twice is added twice, and
                        // the random pick then favours it.
                        if (offer == port && port != 0 && port <= 0xFFFF) {
                            ports.push_back(static_cast<uint16_t>(port));
                            PLOG_DEBUG(matched, port, address.c_str());
                        }
                    }
                }
            }
        }
        if (ports.empty()) {
            for (uint32_t offer : offered) {
                if (offer != 0 && offer <= 0xFFFF) {
                    ports.push_back(static_cast<uint16_t>(offer));
                    PLOG_DEBUG(fallback, offer, address.c_str());
                }
            }
        }
        return ports;
    };
    m_udpDataPorts = load(config.udp_data_ports(), true, "get udp data port:%d, node:%s",
                          "use default udp data port:%d, node:%s");
    m_tcpDataPorts = load(config.tcp_data_ports(), false, "get tcp data port:%d, node:%s",
                          "use default tcp data port:%d, node:%s");
}

void HopControlSession::onPush(std::span<const uint8_t> payload) {
    auto push = parsePush(payload);
    if (!push) {
        PLOG_ERROR("parse push message failed.");
        return;
    }
    PLOG_DEBUG("push type:%d, state:%d", static_cast<int>(push->type()), m_state.load());
    // Read once, so that classifyPush gets a single answer to whether a reconnect or relogin is
    // still waiting.
    const uint32_t state = m_state.load();
    const PushAction action =
        classifyPush(*push, m_outIndex, state == kReconnecting || state == kReloginSent);
    // Log output only: it names the node that sent the push, if the node list of the kept Connect
    // contains its id.
    auto logNode = [&] {
        if (!m_connect) {
            return;
        }
        for (const auto& node : m_connect->node_list().nodes()) {
            if (node.node_id() == push->src_node_id()) {
                PLOG_DEBUG("node ip:%s, id:%d, area:%s, auth sucess", node.ip().c_str(), push->src_node_id(),
                           m_area.c_str());
            }
        }
    };
    switch (action) {
        case PushAction::kAuthSuccess:
            PLOG_DEBUG(" push->src_node_id():%d, m_outIndex:%d, remote:%s, this:%p, mode:%d, area:%s",
                       push->src_node_id(), m_outIndex, serverAddress().c_str(), static_cast<void*>(this),
                       m_mode, m_area.c_str());
            logNode();
            onAuthSuccess();
            // Set after onAuthSuccess returns, so whatever runs inside it, the delegator call
            // included, still sees the earlier value.
            m_loggedIn = true;
            break;
        case PushAction::kReconnected:
            // Only the state changes here: no delegator report, heartbeat settings or timer start,
            // unlike onAuthSuccess.
            m_state = kAuthenticated;
            PLOG_DEBUG("reconnect success, id:%d.", push->src_node_id());
            break;
        case PushAction::kLogNodeUp:
            logNode();
            break;
        case PushAction::kForceOffline:
            onForceOffline();
            break;
        case PushAction::kUnknownType:
            PLOG_ERROR("unknow push type:%u", static_cast<unsigned>(push->type()));
            break;
        case PushAction::kNone:
            break;
    }
}

void HopControlSession::onPushAck(std::span<const uint8_t> payload) {
    ControlChannelProtocol::PushAck ack;
    // Parsed just to log a malformed message; a valid one changes nothing.
    if (!ack.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        PLOG_ERROR("parse push ack message failed.");
    }
}

uint16_t HopControlSession::getUdpDataPort() {
    // Returns 0 while no port is known. The acknowledgement is tested as well as the list, because
    // releaseMembers drops the acknowledgement but leaves the port lists filled from the previous
    // connection.
    if (!m_connectAck || m_connectAck->config_info().udp_data_ports_size() == 0 || m_udpDataPorts.empty()) {
        return 0;
    }
    // A random pick spreads the callers over the ports.
    return m_udpDataPorts[randomIndex(m_udpDataPorts.size())];
}

// Fills the options of one flow and may rewrite its destination. Both rewrites, for DNS and for
// ICMP, must come before setDestination so that the option carries the new address. That call is
// left out for UDP, so a UDP caller has to use the changed destination object itself.
void HopControlSession::fillFlowOption(PbOptionInfo& option, EndPointAdapter& destination,
                                       const EndPointAdapter& source) {
    constexpr uint8_t kIcmp = 1;
    constexpr uint8_t kUdp = 17;
    constexpr uint16_t kDns = 53;
    const ClientConfigure& settings = *ClientConfigure::instance();
    // A DNS flow stays one for the KCP rule after its port moved to the node's
    // masquerade port.
    const bool dns = destination.getPort() == kDns;
    if (m_connectAck) {
        const auto& config = m_connectAck->config_info();
        option.setSessionData(config.tunnel_token());
        option.setConnectId(m_connectAck->connect_id());
        const uint32_t masq = config.dns_masq_port();
        if (destination.getPort() == kDns && masq != 0 && masq <= 0xFFFF) {
            PLOG_DEBUG("dns masq port:%u remote port:%u", masq, static_cast<unsigned>(destination.getPort()));
            destination.setAddress("127.0.0.1");
            destination.setPort(static_cast<uint16_t>(masq));
            option.setDnsMasqPort(static_cast<uint16_t>(masq));
        }
    }
    option.setMtu(m_mtu);
    // The destination's type doubles as the area name; "tunnel" stands for no particular area, and
    // the option's area is then not set.
    if (destination.getType() != "tunnel") {
        option.setArea(destination.getType());
    }
    if (settings.enableKcp && destination.getTransportProtocol() == kUdp && !dns) {
        option.setKcp(true);
    }
    // ICMP to this one address is sent on to loopback, which the setDestination call below then
    // passes along.
    if (destination.getTransportProtocol() == kIcmp && destination.getAddressString() == "10.10.10.1") {
        destination.setAddress("127.0.0.1");
    }
    if (destination.getTransportProtocol() != kUdp) {
        option.setDestination(destination.getAddressString(), destination.getPort());
    }
    // An empty address means the source is not known, so the option goes without one.
    if (!source.getAddressString().empty()) {
        option.setSource(source.getAddressString(), source.getPort());
    }
    // Only the lowest bit counts: settings of 1 and 3 add a key, 2 does not. The key is requested
    // anew for each call.
    if ((settings.confuse & 1u) != 0) {
        option.setScrambleKey(OptionInfo::newScrambleKey());
    }
}

void HopControlSession::onMtuResult(uint16_t mtu) {
    // A result of 0 is no measurement: the tunnels could not cut payloads by it.
    if (mtu != 0 && mtu < m_mtu) {
        m_mtu = mtu;
    }
    PLOG_DEBUG("hop mtu detection:%d, mtu:%d", m_mtu, mtu);
}

}  // namespace zvproxy
