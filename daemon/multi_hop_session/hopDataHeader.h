#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "daemon/proto/dataChannel.pb.h"

namespace zvproxy {

struct HopDataHeaderParsed;

// The 6-byte header of a hop data connection's connect record and of the
// node's answer: 00 AE DB, type (1 = connect data), big-endian length of the
// protobuf message that follows.
struct HopDataHeader {
    static constexpr size_t kSize = 6;
    static constexpr uint8_t kConnectData = 1;

    uint8_t type = kConnectData;
    uint16_t length = 0;

    void write(uint8_t* out) const;
    // True when the bytes start with 00 AE DB (the type is not looked at).
    static bool looksLikeHeader(std::span<const uint8_t> bytes);

    enum class ParseStatus { kOk, kTooShort, kBadMagic, kLengthBeyondData };
    using Parsed = HopDataHeaderParsed;
    // Reads a header and checks that its message lies within bytes.
    static HopDataHeaderParsed parse(std::span<const uint8_t> bytes);
};

struct HopDataHeaderParsed {
    HopDataHeader::ParseStatus status = HopDataHeader::ParseStatus::kTooShort;
    HopDataHeader header;
    std::span<const uint8_t> body;  // the length bytes after the header, with kOk
    std::string error() const;
};

// The connect record of a flow: header and the serialised option.
std::vector<uint8_t> encodeHopConnectRecord(std::span<const uint8_t> message);

// True when the node's answer accepts the flow: its DataAck carries an error
// record whose code is 0.
bool hopDataAckAccepts(std::span<const uint8_t> body);

// The flow option of a hop data connection: one DataOption with a lock flag,
// a scramble-key flag and the DNS masquerade port (which is never encoded).
// A value; engine thread only.
class PbOptionInfo {
  public:
    PbOptionInfo() = default;
    PbOptionInfo(const PbOptionInfo&) = default;
    PbOptionInfo& operator=(const PbOptionInfo&) = default;
    virtual ~PbOptionInfo() = default;

    void setConnectId(const std::string& id) { m_option.set_connect_id(id); }
    void setSessionData(const std::string& bytes) { m_option.set_tunnel_token(bytes); }
    void setSource(const std::string& address, uint16_t port);
    void setDestination(const std::string& address, uint16_t port);
    // Field 8 = the key's 8 bytes, least significant first.
    void setScrambleKey(uint64_t key);
    void setMtu(uint16_t mtu);
    void setIcmp(bool icmp) { m_option.set_is_icmp(icmp); }
    void setArea(const std::string& area);
    void setKcp(bool kcp);
    void setLock();
    void setLinkFlowId(uint32_t id) { m_option.set_client_session_id(id); }
    void setDnsMasqPort(uint16_t port) { m_dnsMasqPort = port; }

    std::string serialize() const { return m_option.SerializeAsString(); }
    std::string getScrambleKey() const { return m_option.scramble_key(); }
    bool hasScrambleKey() const { return m_hasScrambleKey; }
    bool isKcp() const { return m_option.kcp(); }
    bool isLocked() const { return m_locked; }
    uint16_t getMtu() const { return static_cast<uint16_t>(m_option.mtu()); }
    uint16_t getDnsMasqPort() const { return m_dnsMasqPort; }
    const DataChannelProtocol::DataOption& option() const { return m_option; }

  private:
    DataChannelProtocol::DataOption m_option;
    bool m_locked = false;
    bool m_hasScrambleKey = false;
    uint16_t m_dnsMasqPort = 0;
};

}  // namespace zvproxy
