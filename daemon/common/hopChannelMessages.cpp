/*
 * Builds the option that a hop data connection sends to its node and interprets the protobuf
 * messages that come back. Filling draws on the control session's acknowledgement, the
 * process-wide settings and the flow's end points, and may rewrite the destination before copying
 * it into the option. The receiving functions parse a payload first, and turn a failed parse into
 * a refusal, a null pointer or an empty optional instead of throwing.
 */
#include "daemon/common/hopChannelMessages.h"

#include <cstring>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/optionInfo.h"

namespace zvproxy {

namespace {
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kDnsPort = 53;
}  // namespace

void DataOptionRecord::setMtu(uint32_t mtu) {
    if (!m_locked) {
        m_option.set_mtu(mtu);
    }
}

// After lock() this call, like setMtu(), is silently ignored, so the values must be set first.
void DataOptionRecord::setKcp(bool kcp) {
    if (!m_locked) {
        m_option.set_kcp(kcp);
    }
}

// Freezes MTU and KCP on this side and also puts the lock flag in the message; the scramble key
// and the other fields stay writable.
void DataOptionRecord::lock() {
    m_locked = true;
    m_option.set_lock(true);
}

void DataOptionRecord::setScrambleKey(uint64_t key) {
    uint8_t bytes[8];
    OptionInfo::scrambleKeyBytes(key, bytes);
    m_option.set_scramble_key(std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
    m_scrambleKey = key;
    m_hasScrambleKey = true;
}

void DataOptionRecord::fill(const ControlChannelProtocol::ConnectAck* ack, EndPointAdapter& destination,
                            const EndPointAdapter* source) {
    const ClientConfigure& settings = *ClientConfigure::instance();
    // Without an acknowledgement the token and connection id stay unset and port 53 is not
    // redirected.
    if (ack != nullptr) {
        m_option.set_tunnel_token(ack->config_info().tunnel_token());
        m_option.set_connect_id(ack->connect_id());
        const uint32_t dnsMasqPort = ack->config_info().dns_masq_port();
        if (destination.getPort() == kDnsPort && dnsMasqPort != 0) {
            destination.setAddress("127.0.0.1");
            destination.setPort(static_cast<uint16_t>(dnsMasqPort));
            m_dnsPort = static_cast<uint16_t>(dnsMasqPort);
        }
    }
    setMtu(settings.mtu);
    const std::string type = destination.getType();
    if (!type.empty() && type != "tunnel") {
        m_option.set_area(type);
    }
    if (settings.enableKcp && destination.getTransportProtocol() == kUdp &&
        destination.getPort() != kDnsPort) {
        setKcp(true);
    }
    if (destination.getTransportProtocol() == kIcmp && destination.getAddressString() == "10.10.10.1") {
        destination.setAddress("127.0.0.1");
    }
    if (destination.getTransportProtocol() != kUdp) {
        m_option.set_dst_ip(destination.getAddressString());
        m_option.set_dst_port(destination.getPort());
    }
    if (source != nullptr && !source->getAddressString().empty()) {
        m_option.set_src_ip(source->getAddressString());
        m_option.set_src_port(source->getPort());
    }
    // Only bit 0 counts: a setting of 3 makes a key, 2 does not.
    if ((settings.confuse & 1u) != 0) {
        // From the random source, never from object identities: the key goes
        // out on the wire.
        setScrambleKey(OptionInfo::newScrambleKey());
    }
}

DataAckResult checkDataAck(std::span<const uint8_t> payload) {
    DataAckResult result;
    DataChannelProtocol::DataAck ack;
    if (!ack.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return result;
    }
    if (!ack.has_error() || ack.error().code() != DataChannelProtocol::SEC_SUCCESS) {
        return result;
    }
    result.accepted = true;
    // Keeps "no option" (empty) apart from an assigned value of 0.
    if (ack.has_option()) {
        result.assignedValue = ack.option().assigned_value();
    }
    return result;
}

std::shared_ptr<const ControlChannelProtocol::ConnectAck> ConnectAckHolder::accept(
    std::span<const uint8_t> payload) {
    auto parsed = std::make_shared<ControlChannelProtocol::ConnectAck>();
    if (!parsed->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return nullptr;
    }
    // Swaps the pointer and leaves the old message untouched, so whoever still holds the earlier
    // acknowledgement can go on reading it.
    m_current = parsed;
    return parsed;
}

PushAction classifyPush(const ControlChannelProtocol::Push& push, uint32_t lastHopIndex, bool reconnecting) {
    switch (push.type()) {
        case ControlChannelProtocol::PUSH_NOTICE:
            if (push.event() != ControlChannelProtocol::PE_CONNECT_SUCCESS) {
                return PushAction::kNone;
            }
            // Tested before the reconnecting flag: with three hops, success from node 3 is
            // kAuthSuccess even during a reconnect, while node 1 gives kReconnected or kLogNodeUp.
            if (push.src_node_id() == lastHopIndex) {
                return PushAction::kAuthSuccess;
            }
            return reconnecting ? PushAction::kReconnected : PushAction::kLogNodeUp;
        case ControlChannelProtocol::PUSH_CONTROL:
            return push.event() == ControlChannelProtocol::PE_FORCE_OFFLINE ? PushAction::kForceOffline
                                                                            : PushAction::kNone;
        // Listed so that an RPC push is ignored quietly and not reported as an unknown type.
        case ControlChannelProtocol::PUSH_RPC:
            return PushAction::kNone;
        default:
            return PushAction::kUnknownType;
    }
}

std::optional<ControlChannelProtocol::Push> parsePush(std::span<const uint8_t> payload) {
    ControlChannelProtocol::Push push;
    if (!push.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return std::nullopt;
    }
    return push;
}

}  // namespace zvproxy
