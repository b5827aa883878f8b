#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "daemon/proto/controlChannel.pb.h"
#include "daemon/proto/dataChannel.pb.h"
#include "daemon/proto/pushChannel.pb.h"

namespace zvproxy {

class EndPointAdapter;

// The option of one hop data connection: the DataOption sent to the node plus
// what the connection reads back but never sends.
class DataOptionRecord {
  public:
    // Fills the option for a flow. `destination` may be moved to 127.0.0.1 (the
    // node's DNS port for port 53, the local gateway for ICMP). `ack` is the
    // control session's last good acknowledgement, null when it has none.
    void fill(const ControlChannelProtocol::ConnectAck* ack, EndPointAdapter& destination,
              const EndPointAdapter* source);

    void setMtu(uint32_t mtu);
    void setKcp(bool kcp);
    void lock();
    void setScrambleKey(uint64_t key);

    const DataChannelProtocol::DataOption& option() const { return m_option; }
    DataChannelProtocol::DataOption& mutableOption() { return m_option; }
    bool isLocked() const { return m_locked; }
    bool hasScrambleKey() const { return m_hasScrambleKey; }
    uint64_t scrambleKey() const { return m_scrambleKey; }
    uint16_t dnsPort() const { return m_dnsPort; }

    std::string serialize() const { return m_option.SerializeAsString(); }

  private:
    DataChannelProtocol::DataOption m_option;
    bool m_locked = false;
    bool m_hasScrambleKey = false;
    uint64_t m_scrambleKey = 0;
    uint16_t m_dnsPort = 0;
};

// The node's answer to a DataOption. Accepted only when the whole payload
// parses and carries an error record with SEC_SUCCESS; a half-parsed answer
// must not open the data connection.
struct DataAckResult {
    bool accepted = false;
    std::optional<uint32_t> assignedValue;  // set when the ack carries an option
};
DataAckResult checkDataAck(std::span<const uint8_t> payload);

// Keeps the control session's acknowledgement: a new one replaces the kept one
// only when it parsed whole, so a garbled frame cannot wipe the connection id,
// token or DNS port that the data connections still need.
class ConnectAckHolder {
  public:
    // Returns the parsed acknowledgement, or nothing when the payload is
    // malformed (the kept one is then left as it was).
    std::shared_ptr<const ControlChannelProtocol::ConnectAck> accept(std::span<const uint8_t> payload);
    std::shared_ptr<const ControlChannelProtocol::ConnectAck> current() const { return m_current; }

  private:
    std::shared_ptr<const ControlChannelProtocol::ConnectAck> m_current;
};

// What the multi-hop control session does with a received Push.
enum class PushAction {
    kNone,
    kAuthSuccess,   // the whole chain is up
    kReconnected,   // an inner node is back while reconnecting
    kLogNodeUp,     // an inner node came up; only logged
    kForceOffline,  // the user was forced off line
    kUnknownType,   // logged as an error
};
// `lastHopIndex` is the number of hops sent in the Connect's node list.
PushAction classifyPush(const ControlChannelProtocol::Push& push, uint32_t lastHopIndex, bool reconnecting);
std::optional<ControlChannelProtocol::Push> parsePush(std::span<const uint8_t> payload);

}  // namespace zvproxy
