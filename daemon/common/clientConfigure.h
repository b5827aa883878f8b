#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/common/singleton.h"
#include "daemon/proto/controlChannel.pb.h"

namespace zvproxy {

// A relay reached as a high-availability proxy; its session is registered
// under outTag.
struct HaProxyNode {
    std::vector<std::string> addresses;
    std::vector<uint16_t> ports;
    std::string outTag;

    bool operator==(const HaProxyNode&) const = default;
};

// A relay serving one game area; the area name doubles as its route tag.
struct AreaServer {
    std::string address;
    std::string area;
    uint16_t port = 0;

    bool operator==(const AreaServer&) const = default;
};

// One candidate node of a multi-hop path: `entry` stands for the node itself
// (only its ip is meaningful), `hops` are the relays of its path in order, as
// they are copied into the connect message.
struct LinkPath {
    ControlChannelProtocol::NodeInfo entry;
    ControlChannelProtocol::NodeList hops;
};
using HopPathEntry = LinkPath;

// The multi-hop paths of one game area. `server` is the chosen candidate
// (empty when none could be chosen). Two records may carry the same area.
struct AreaLinks {
    std::string area;
    std::string server;
    std::vector<LinkPath> hopPath;
};
using AreaLink = AreaLinks;

// One extra window of a multi-window game: the relay end point and at most one
// extra port.
struct MultiWindowEntry {
    std::string address;
    uint16_t port = 0;
    std::vector<uint16_t> ports;

    bool operator==(const MultiWindowEntry&) const = default;
};

// Called on each socket opened toward a relay or probe target right after it
// was created (descriptor, flag); an empty function means no protection hook.
using ProtectSocketFunction = std::function<bool(int, bool)>;

// The engine's process-wide settings. Engine parts read the fields directly,
// at use, on the engine thread; nothing here is locked.
//
// Start-document keys and the fields they fill (where the document path and the
// field name differ): client.username username, client.password password,
// client.sn sn, client.client_type clientType, client.mode mode,
// client.eventId eventId, client.serverid serverId, client.select_zone_flag
// selectZoneFlag, client.product_line.type productType,
// client.product_line.version productVersion, client.tunId tunId (and
// handshakeTunId), client.tunName tunName, client.tunMask tunMask,
// client.tunIp tunIp, client.sessionSize sessionSize, gameinfo.game_id gameId,
// server.address serverAddress, the port list serverPorts, rpc.* rpcAddress /
// rpcPort, redirect.* redirectAddress / redirectPort,
// custom_profile.zvproxy_game_config.superProxy.{serviceAddress, servicePort,
// rpcAddress, rpcPort, domains} superProxyServiceAddress /
// superProxyServicePort / superProxyRpcAddress / superProxyRpcPort /
// httpInterceptDomains, multiLink hopPaths, multiAreaLinks areaLinks,
// multiNetLink networkDetectionConfig, multiWindows multiWindows,
// accprocess_limit_info accprocessLimitInfo, vip4Address.vip4 vip4,
// vip4Address.vip4Gw vip4Gw. tunIndex is the routing table index handed to the
// route adapter; no key fills it.
class ClientConfigure : public Singleton<ClientConfigure> {
  public:
    ClientConfigure() = default;
    ~ClientConfigure() override;

    // Puts every field back to its construction value except the ones that
    // carry over from one acceleration to the next (client mode and event id,
    // relay and dedicated-line addresses, product line, server id, zone flag,
    // tun id, local DNS servers, last relay port, mobile CDN text).
    // Credentials never carry over.
    void resetToDefaults();

    // Applies the "custom_profile" object of a start document. A document
    // without a usable profile changes nothing; nothing is reported.
    void loadCustomProfile(const std::string& startDocument);

    // Applies one section of the profile object; a missing or non-object
    // section changes nothing.
    void parseSection(const char* sectionName, const rapidjson::Value& customProfile);

    // Rate limits, KB/s; 0 means no limit.
    uint32_t tcpRateLimit = 2048;
    uint32_t udpRateLimit = 350;

    // Client identity and authentication.
    std::string username;
    std::string password;
    std::string sn;
    uint32_t clientType = 0;
    uint32_t gameId = 0;
    std::string handshakeTunId;
    std::string authToken;

    // Relay servers.
    std::string serverAddress;
    std::string cn2ServerAddress;
    std::string cn2DownloadServerAddress;

    std::string gameArea;
    uint32_t authType = 4;
    uint32_t logLevel = 2;
    uint32_t mode = 0;
    int32_t eventId = 0;
    bool natOpen = true;
    uint16_t mtu = 1400;
    ProtectSocketFunction protectSocket;

    // Divert, DNS and local path.
    std::vector<std::string> localDnsServers;
    std::string localAddress;

    // Loopback divert input.
    std::string rpcAddress;
    uint16_t rpcPort = 0;

    // HTTP interception of the game profile's super proxy group.
    std::string superProxyRpcAddress;
    std::string superProxyServiceAddress;
    uint16_t superProxyServicePort = 0;
    uint16_t superProxyRpcPort = 0;
    std::unordered_set<std::string> httpInterceptDomains;

    // Redirect listeners.
    std::string redirectAddress;
    uint16_t redirectPort = 0;

    // TUN device.
    std::string tunName;
    std::string tunId;
    std::string tunMask;
    uint32_t confuse = 7;
    int32_t tunIndex = -1;

    std::vector<AreaServer> areaServers;
    std::string networkDetectionConfig;
    std::string divertRpcAddress;
    uint32_t divertRpcPort = 0;
    std::string mmdbPath;
    std::string tunIp;
    bool cn2DownloadActive = false;

    // NAT-open UDP ports.
    std::set<uint32_t> natOpenSrcPorts;
    std::set<uint32_t> natOpenDstPorts;
    bool natOpenConfigured = false;

    // cn2 address sets.
    std::set<std::string> cn2Addrs;
    std::set<std::string> cn2DownloadAddrs;
    std::set<std::string> bgpAddrs;

    std::vector<uint16_t> serverPorts;
    uint16_t connectedServerPort = 0;
    std::vector<HaProxyNode> haProxyNodes;

    // Product line and zone.
    std::string productType;
    std::string productVersion;
    uint32_t serverId = 0;
    std::string selectZoneFlag;

    bool enableKcp = false;
    bool enableHostMonitor = true;
    bool isExclusiveNode = false;
    uint8_t kcpDup = 1;
    uint8_t fixedDup = 0;
    uint32_t sessionSize = 1000;
    std::string mobileCdn;

    // Multi-hop and multi-area paths.
    std::vector<HopPathEntry> hopPaths;
    std::vector<AreaLink> areaLinks;

    // Game-start detection.
    std::string gameStartMatchRule;
    std::string isGameMatchRule;
    std::set<uint32_t> gameStartPorts;

    // Multi-window games and per-process limits (process name in lower case).
    std::vector<MultiWindowEntry> multiWindows;
    std::unordered_map<std::string, uint16_t> accprocessLimitInfo;

    // Virtual IPv4 address and gateway given by the start document.
    std::string vip4;
    std::string vip4Gw;

  private:
    ClientConfigure& operator=(ClientConfigure&&) = default;
};

}  // namespace zvproxy
