/*
 * Builds the Connect request of a multi-hop session and reads the node's answer to it. A Connect
 * is filled once from the settings; its status and version come from refreshConnect both then and
 * on later sends, and an accepted acknowledgement is folded back into the same message. The
 * session settings in that acknowledgement also supply the data ports and the heartbeat. Nothing
 * is remembered between calls: results go into the message or the reference arguments.
 */
#include "daemon/common/controlChannelMessages.h"

#include <algorithm>

namespace zvproxy {

namespace cc = ControlChannelProtocol;

namespace {

// Unlike findHopPath, this goes on to the next path with the same entry address when the first one
// does not list that node among its hops. The pointer refers into paths and is valid only as long
// as their contents are.
const cc::NodeInfo* findHop(const std::vector<LinkPath>& paths, const std::string& nodeAddress) {
    for (const LinkPath& path : paths) {
        if (path.entry.ip() != nodeAddress) {
            continue;
        }
        for (const cc::NodeInfo& hop : path.hops.nodes()) {
            if (hop.ip() == nodeAddress) {
                return &hop;
            }
        }
    }
    return nullptr;
}

template <typename Ports>
void appendChosen(const cc::NodeInfo* hop, const Ports& hopPorts, const Ports& offered,
                  std::vector<uint32_t>& list) {
    if (offered.empty()) {
        return;
    }
    if (hop != nullptr) {
        // Hop ports 80, 443, 8080 against offered 8080, 443 append 443, then 8080.
        for (uint32_t port : hopPorts) {
            if (std::find(offered.begin(), offered.end(), port) != offered.end()) {
                list.push_back(port);
            }
        }
    }
    // Tests the whole list, not just what this call added: a list that came in with ports gets no
    // fallback when nothing matches.
    if (list.empty()) {
        list.insert(list.end(), offered.begin(), offered.end());
    }
}

}  // namespace

const LinkPath* findHopPath(const std::vector<LinkPath>& paths, const std::string& nodeAddress) {
    for (const LinkPath& path : paths) {
        if (path.entry.ip() == nodeAddress) {
            return &path;
        }
    }
    return nullptr;
}

std::shared_ptr<cc::Connect> makeConnect(const ClientConfigure& settings, const HopSessionKind& kind,
                                         const std::vector<LinkPath>& paths, const std::string& nodeAddress,
                                         bool reconnecting, uint32_t& lastHopIndex) {
    auto connect = std::make_shared<cc::Connect>();
    refreshConnect(*connect, reconnecting);

    cc::UserInfo* user = connect->mutable_user_info();
    user->set_username(settings.username);
    user->set_password(settings.password);
    user->set_dev_type(std::to_string(settings.clientType));
    user->set_dev_sn(settings.sn);
    user->set_product_line(settings.productType);
    user->set_client_version(settings.productVersion);
    user->set_server_id(settings.serverId);
    user->set_game_id(std::to_string(settings.gameId));
    user->set_game_identifier(settings.selectZoneFlag);

    // The call itself creates the sub-message, so the empty client record counts as present in
    // what is sent.
    connect->mutable_client_info();

    cc::ConnectInfo* info = connect->mutable_connect_info();
    info->set_connect_id(kind.connectId);
    info->set_connect_flag(false);
    info->set_connect_param(kConnectParam);

    cc::NodeList* nodes = connect->mutable_node_list();
    // Reset first, so that a session without a matching path reports 0 and not the caller's old
    // value.
    lastHopIndex = 0;
    if (const LinkPath* path = findHopPath(paths, nodeAddress)) {
        *nodes = path->hops;
        lastHopIndex = static_cast<uint32_t>(nodes->nodes_size());
    }

    if (kind.areaSession) {
        user->set_shunt_identifier(kind.area);
        user->set_auth_token(settings.authToken);
    }
    return connect;
}

void refreshConnect(cc::Connect& connect, bool reconnecting) {
    connect.set_status(reconnecting ? cc::CONN_RECONNECT_REQUEST : cc::CONN_CLIENT_REQUEST);
    connect.set_version(kConnectVersion);
}

ConnectAckOutcome classifyConnectAck(const cc::ConnectAck& ack) {
    switch (ack.status()) {
        case cc::CONN_SUCCESS:
            return ConnectAckOutcome::kAccepted;
        case cc::CONN_FAILED:
            // Presence decides, not content: a reason that is set but empty still counts as
            // kRefused.
            return ack.has_error_message() ? ConnectAckOutcome::kRefused
                                           : ConnectAckOutcome::kRefusedWithoutReason;
        default:
            return ConnectAckOutcome::kIgnored;
    }
}

void applyAcceptedAck(cc::Connect& connect, const cc::ConnectAck& ack) {
    connect.mutable_connect_info()->set_connect_id(ack.connect_id());
    // An absent record reads as the empty one and is sent as such.
    *connect.mutable_config_info() = ack.config_info();
}

void chooseDataPorts(const std::vector<LinkPath>& paths, const std::string& nodeAddress,
                     const cc::ConfigInfo& config, std::vector<uint32_t>& tcpPorts,
                     std::vector<uint32_t>& udpPorts) {
    const cc::NodeInfo* hop = findHop(paths, nodeAddress);
    // Gives the two calls below port lists to refer to when no hop matches; the lists stay unread
    // because hop is null.
    static const cc::NodeInfo kNoHop;
    const cc::NodeInfo& ports = hop != nullptr ? *hop : kNoHop;
    appendChosen(hop, ports.tcp_ports(), config.tcp_data_ports(), tcpPorts);
    appendChosen(hop, ports.udp_ports(), config.udp_data_ports(), udpPorts);
}

// Both outputs keep their old values when either number is zero: an interval of 10 with a limit of
// 0 changes nothing.
bool takeHeartbeat(const cc::ConfigInfo& config, uint32_t& intervalSeconds, uint32_t& maxTimes) {
    if (config.heartbeat_interval() == 0 || config.heartbeat_max_times() == 0) {
        return false;
    }
    intervalSeconds = config.heartbeat_interval();
    maxTimes = config.heartbeat_max_times();
    return true;
}

}  // namespace zvproxy
