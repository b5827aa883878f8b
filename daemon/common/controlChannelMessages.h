#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/proto/controlChannel.pb.h"

namespace zvproxy {

// What sets one multi-hop session's Connect apart from another's.
struct HopSessionKind {
    // Per-area and multi-link sessions send their area as the shunt
    // identifier and present the token the main session got; the main
    // multi-hop session sends neither.
    bool areaSession = false;
    std::string area;
    // A multi-link session joins the main session's connection.
    std::string connectId;
};

inline constexpr uint32_t kConnectParam = 1800;
inline constexpr const char* kConnectVersion = "1";

// The first path whose entry node is nodeAddress, or null.
const LinkPath* findHopPath(const std::vector<LinkPath>& paths, const std::string& nodeAddress);

// Builds a session's first Connect from the settings: the user record, an
// empty client record, the connect record and the hops of the path that
// starts at nodeAddress (none when no path does). lastHopIndex receives the
// number of hops sent.
std::shared_ptr<ControlChannelProtocol::Connect> makeConnect(const ClientConfigure& settings,
                                                             const HopSessionKind& kind,
                                                             const std::vector<LinkPath>& paths,
                                                             const std::string& nodeAddress,
                                                             bool reconnecting, uint32_t& lastHopIndex);

// A kept Connect is sent again with only its status and version renewed;
// everything an acknowledgement put into it stays.
void refreshConnect(ControlChannelProtocol::Connect& connect, bool reconnecting);

enum class ConnectAckOutcome {
    kAccepted,              // CONN_SUCCESS
    kRefused,               // CONN_FAILED with a reason: an authentication failure
    kRefusedWithoutReason,  // CONN_FAILED without error_message: only logged
    kIgnored,               // any other status
};
ConnectAckOutcome classifyConnectAck(const ControlChannelProtocol::ConnectAck& ack);

// Carries an accepted acknowledgement's connection id and session settings
// (unknown fields included) into the kept Connect.
void applyAcceptedAck(ControlChannelProtocol::Connect& connect,
                      const ControlChannelProtocol::ConnectAck& ack);

// Appends the data ports of an accepted acknowledgement to the session's
// lists: the ports of the hop at nodeAddress that the node also offers, in
// the hop's order; when a list is still empty, every offered port.
void chooseDataPorts(const std::vector<LinkPath>& paths, const std::string& nodeAddress,
                     const ControlChannelProtocol::ConfigInfo& config, std::vector<uint32_t>& tcpPorts,
                     std::vector<uint32_t>& udpPorts);

// Takes the node's heartbeat period and limit only when both are given;
// returns whether they were taken.
bool takeHeartbeat(const ControlChannelProtocol::ConfigInfo& config, uint32_t& intervalSeconds,
                   uint32_t& maxTimes);

}  // namespace zvproxy
